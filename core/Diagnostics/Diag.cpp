#include "Diag.h"

#include "Diagnostics/DiagEvent.h"
#include "Diagnostics/DiagRedactor.h"
#include "Diagnostics/DiagStore.h"
#include "Platform/PlatformReport.h"
#include "Platform/SystemLog.h"

#include <mutex>

namespace {
// Guards the mode and the store slot; never held across file work, mirroring or
// encoding, and never taken twice by one thread.
std::mutex g_stateLock;
Diag::Process g_process = Diag::Process::app;
DiagStore *g_store = nullptr; // lives to the end of the process, as its last writes must

// Line feeds plus one, where a CR LF pair is one character and no break: only a line
// feed standing on its own splits the text.
qsizetype lineCount(const QString &text)
{
    qsizetype breaks = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) == QLatin1Char('\n') && (i == 0 || text.at(i - 1) != QLatin1Char('\r')))
            ++breaks;
    }
    return breaks + 1;
}

void mirror(const DiagEvent &event)
{
    SystemLog::write(event.level() == DiagLevel::info ? SystemLog::Level::Info : SystemLog::Level::Error,
                     event.subsystem(), Diag::mirrorLine(event));
}
void logPlatformFailure(const PlatformReport::Failure &failure)
{
    Diag::log(DiagLevel::error, failure.kind, failure.subsystem, failure.message, failure.details);
}

// The platform layer below cannot call up into this log; it reports through a sink,
// installed here as the process starts, before any code of ours runs. A program that
// links this file at all (everything that logs) has it in place.
const bool g_platformSinkInstalled = (PlatformReport::installSink(&logPlatformFailure), true);
} // namespace

QString Diag::processRawValue(Process process)
{
    switch (process) {
    case Process::app: return QStringLiteral("app");
    case Process::host: return QStringLiteral("host");
    case Process::bridge: return QStringLiteral("bridge");
    case Process::hostBridge: return QStringLiteral("host-bridge");
    case Process::hostAttach: return QStringLiteral("host-attach");
    case Process::cli: break;
    }
    return QStringLiteral("cli");
}

void Diag::log(DiagLevel level, const QString &kind, const QString &subsystem,
               const QString &message, const Details &details)
{
    const Process mode = process();
    Details stamped = details;
    stamped.insert(QStringLiteral("proc"), processRawValue(mode));
    const DiagEvent event(QDateTime::currentDateTimeUtc(), level, kind, subsystem, message, stamped);
    mirror(event);
    store().append(event);
}

void Diag::logRefusedFile(const QString &path, const QString &subsystem)
{
    PlatformReport::refusedFile(path, subsystem);
}

QString Diag::mirrorLine(const DiagEvent &event)
{
    QString detailText;
    const DiagDetails details = event.details();
    for (auto it = details.cbegin(); it != details.cend(); ++it) {
        if (it.key() == QLatin1String("proc"))
            continue;
        if (!detailText.isEmpty())
            detailText += QLatin1Char(' ');
        detailText += it.key() + QLatin1Char('=') + it.value();
    }
    QString line = QLatin1Char('[') + event.kind() + QStringLiteral("] ") + event.message();
    if (!detailText.isEmpty())
        line += QStringLiteral(" \u2014 ") + detailText;
    return line;
}

bool Diag::shouldLog(const QString &key, double every, const QDateTime &now)
{
    // One throttle table for the whole process, kept where the ground floor reaches it.
    return PlatformReport::shouldReport(key, every, now);
}

Diag::Details Diag::textStats(const QString &text)
{
    return {{QStringLiteral("chars"), QString::number(DiagRedactor::characterCount(text))},
            {QStringLiteral("lines"), QString::number(lineCount(text))}};
}

Diag::Process Diag::process()
{
    std::lock_guard lock(g_stateLock);
    return g_process;
}

void Diag::setProcess(Process process)
{
    std::lock_guard lock(g_stateLock);
    g_process = process;
}

DiagStore &Diag::store()
{
    std::lock_guard lock(g_stateLock);
    if (!g_store) {
        // The flag is passed: the store's own default would take this same lock.
        g_store = new DiagStore(DiagStore::defaultDirectory(), DiagStore::defaultDailyCapBytes,
                                g_process < Process::bridge);
    }
    return *g_store;
}
