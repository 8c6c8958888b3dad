#pragma once
// What the diagnostics log recorded during a test: the events of one kind, read back
// from the store after a flush.

#include "Diagnostics/DiagEvent.h"

#include <QList>
#include <QString>

namespace DiagProbe {
QList<DiagEvent> eventsOfKind(const QString &kind);
}
