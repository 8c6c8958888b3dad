#pragma once
// What the diagnostics log recorded during a test: the events of one kind, read back
// from the store after a flush, or from the store of a child process's home.

#include "Diagnostics/DiagEvent.h"

#include <QList>
#include <QString>

namespace DiagProbe {
QList<DiagEvent> eventsOfKind(const QString &kind);
// The events of one kind that processes run with HOME=home stored.
QList<DiagEvent> eventsInHome(const QString &home, const QString &kind);
}
