// Interim facade: mirrors events to the system log until the day-file store lands.
#include "Diag.h"

#include "Platform/SystemLog.h"

#include <mutex>

namespace {
std::mutex g_lock;
Diag::Process g_process = Diag::Process::app;
QMap<QString, QDateTime> g_lastLogged;
}

QString diagLevelRawValue(DiagLevel level)
{
    switch (level) {
    case DiagLevel::info: return QStringLiteral("info");
    case DiagLevel::warning: return QStringLiteral("warning");
    case DiagLevel::error: break;
    }
    return QStringLiteral("error");
}

std::optional<DiagLevel> diagLevelFromRawValue(const QString &raw)
{
    for (DiagLevel l : {DiagLevel::info, DiagLevel::warning, DiagLevel::error}) {
        if (diagLevelRawValue(l) == raw)
            return l;
    }
    return std::nullopt;
}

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
    QString text = kind + QStringLiteral(": ") + message;
    for (auto it = details.begin(); it != details.end(); ++it)
        text += QLatin1Char(' ') + it.key() + QLatin1Char('=') + it.value();
    SystemLog::write(level == DiagLevel::error     ? SystemLog::Level::Error
                     : level == DiagLevel::warning ? SystemLog::Level::Warning
                                                   : SystemLog::Level::Info,
                     subsystem, text);
}

bool Diag::shouldLog(const QString &key, double every, const QDateTime &now)
{
    std::lock_guard lock(g_lock);
    const auto it = g_lastLogged.constFind(key);
    if (it != g_lastLogged.constEnd() && it->msecsTo(now) < qint64(every * 1000))
        return false;
    g_lastLogged[key] = now;
    return true;
}

Diag::Details Diag::textStats(const QString &text)
{
    return {{QStringLiteral("chars"), QString::number(text.size())},
            {QStringLiteral("lines"), QString::number(text.count(QLatin1Char('\n')) + 1)}};
}

Diag::Process Diag::process()
{
    std::lock_guard lock(g_lock);
    return g_process;
}

void Diag::setProcess(Process process)
{
    std::lock_guard lock(g_lock);
    g_process = process;
}
