#pragma once
// Chooses which lines of an oversized day file survive: oldest info lines go first, then
// warnings, then errors, until the rest fits the target. Pure; no file work.

#include "Diagnostics/DiagLevel.h"

#include <QByteArray>
#include <QList>
#include <QMap>

struct DiagCompactionResult
{
    QList<QByteArray> kept;          // surviving lines, in their previous order
    QMap<DiagLevel, int> dropped;    // only levels with at least one dropped line
};

namespace DiagLogCompaction {
// lines carry no line feed; each counts its length plus one. A line that is not a valid
// event counts as info.
DiagCompactionResult compact(const QList<QByteArray> &lines, qint64 targetBytes);
}
