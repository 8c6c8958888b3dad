#include "Platform/PlatformReport.h"

#include <QHash>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {
// A plain function pointer: constant-initialised, so a sink installed while the process
// starts can never be overwritten by this file's own start-up.
std::atomic<PlatformReport::Sink> g_sink{nullptr};

std::mutex g_throttleLock;
QHash<QString, QDateTime> g_lastReported;

void toStderr(const PlatformReport::Failure &failure)
{
    QString line = QLatin1Char('[') + failure.kind + QStringLiteral("] ") + failure.message;
    for (auto it = failure.details.cbegin(); it != failure.details.cend(); ++it)
        line += QLatin1Char(' ') + it.key() + QLatin1Char('=') + it.value();
    std::fprintf(stderr, "%s: %s\n", qUtf8Printable(failure.subsystem), qUtf8Printable(line));
}
}

void PlatformReport::installSink(Sink sink)
{
    g_sink.store(sink);
}

void PlatformReport::failure(const QString &kind, const QString &subsystem, const QString &message,
                             const Details &details)
{
    const Failure report{kind, subsystem, message, details};
    if (const Sink sink = g_sink.load())
        sink(report);
    else
        toStderr(report);
}

void PlatformReport::refusedFile(const QString &path, const QString &subsystem)
{
    failure(QStringLiteral("unsafe_file_refused"), subsystem,
            QStringLiteral("not a regular file; refused to open it"), {{QStringLiteral("path"), path}});
}

bool PlatformReport::shouldReport(const QString &key, double every, const QDateTime &now)
{
    std::lock_guard lock(g_throttleLock);
    const auto it = g_lastReported.constFind(key);
    if (it != g_lastReported.constEnd()) {
        const qint64 sinceLast = it->msecsTo(now);
        // A stamp in the future means the clock went back: that is due, not a reason to
        // stay silent until the clock catches up again.
        if (sinceLast >= 0 && double(sinceLast) < every * 1000.0)
            return false;
    }
    g_lastReported.insert(key, now);
    return true;
}
