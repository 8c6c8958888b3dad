#pragma once
// How the ground floor reports a failure it cannot hand back to its caller (a settings
// file that cannot be read or was kept aside). The diagnostics log stands above this
// layer, so it installs itself as the sink when the process starts; without it (a bare
// QCoreApplication built on this layer alone) a report goes to stderr.

#include <QDateTime>
#include <QMap>
#include <QString>

namespace PlatformReport {
using Details = QMap<QString, QString>;

struct Failure
{
    QString kind;
    QString subsystem;
    QString message;
    Details details;
};
using Sink = void (*)(const Failure &failure);

// Any thread; a null sink puts stderr back.
void installSink(Sink sink);
void failure(const QString &kind, const QString &subsystem, const QString &message,
             const Details &details = {});
// "unsafe_file_refused" naming the path: a link, FIFO or other non-regular file stood
// where one of our state files belongs (see RegularFile).
void refusedFile(const QString &path, const QString &subsystem);

// Per-key throttle: true when the key was never reported, last reported `every` seconds
// ago or more, or last reported at a stamp later than now (the clock went back).
bool shouldReport(const QString &key, double every, const QDateTime &now);
}
