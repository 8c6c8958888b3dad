#pragma once
// The one entry point through which every part of the system records a diagnostics
// event. Calls never fail, never throw and never wait for the disk: any thread, any path.

#include "Diagnostics/DiagLevel.h"

#include <QDateTime>
#include <QMap>
#include <QString>

class DiagEvent;
class DiagStore;

namespace Diag {
using Details = QMap<QString, QString>;

// The process mode every event carries as detail "proc". Order matters: modes before
// `bridge` maintain the day files.
enum class Process { app, host, bridge, hostBridge, hostAttach, cli };
QString processRawValue(Process process);

void log(DiagLevel level, const QString &kind, const QString &subsystem,
         const QString &message, const Details &details = {});
// Per-key throttle: true when the key was never logged, last logged `every` seconds ago or
// more, or last logged at a stamp later than now (the clock went back).
bool shouldLog(const QString &key, double every, const QDateTime &now);
// Describes a text by its size ("chars" in grapheme clusters, "lines") instead of quoting it.
Details textStats(const QString &text);
// "unsafe_file_refused" naming the path: a link, FIFO or other non-regular file stood
// where one of our state files belongs (see RegularFile).
void logRefusedFile(const QString &path, const QString &subsystem);
// The line the system log gets for an event: "[kind] message — key=value ..." without "proc".
QString mirrorLine(const DiagEvent &event);

Process process();
void setProcess(Process process);

// The process's one store, created on first use.
DiagStore &store();
}
