#include "Diag.h"

#include "Diagnostics/DiagEvent.h"
#include "Diagnostics/DiagRedactor.h"
#include "Diagnostics/DiagStore.h"
#include "Platform/SystemLog.h"

#include <QHash>

#include <mutex>

namespace {
// Guards the mode, the throttle stamps and the store slot; never held across file work,
// mirroring or encoding, and never taken twice by one thread.
std::mutex g_stateLock;
Diag::Process g_process = Diag::Process::app;
QHash<QString, QDateTime> g_lastLogged;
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
    log(DiagLevel::error, QStringLiteral("unsafe_file_refused"), subsystem,
        QStringLiteral("not a regular file; refused to open it"), {{QStringLiteral("path"), path}});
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
    std::lock_guard lock(g_stateLock);
    const auto it = g_lastLogged.constFind(key);
    if (it != g_lastLogged.constEnd()) {
        const qint64 sinceLast = it->msecsTo(now);
        // A stamp in the future means the clock went back: that is due, not a reason to
        // stay silent until the clock catches up again.
        if (sinceLast >= 0 && double(sinceLast) < every * 1000.0)
            return false;
    }
    g_lastLogged.insert(key, now);
    return true;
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
