#pragma once
// The rule behind the tray item: a list of session states in, the symbol, number and
// tooltip the item shows out. Working agents outrank waiting ones; idle and finished
// ones count for neither.

#include "SessionState.h"

#include <QList>
#include <QString>

namespace MenuBarStatusModel {
struct Summary
{
    QString symbolName;
    int count = 0; // 0 shows no number
    QString tooltip;
    bool operator==(const Summary &other) const = default;
};

Summary summary(const QList<SessionState> &states);
}
