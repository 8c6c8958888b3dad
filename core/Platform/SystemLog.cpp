#include "SystemLog.h"

#include <QByteArray>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <syslog.h>

void SystemLog::write(Level level, const QString &category, const QString &text)
{
    static std::once_flag once;
    // One system-log identity for both build flavours.
    std::call_once(once, [] { ::openlog("com.quorvane.app", LOG_PID | LOG_NDELAY, LOG_USER); });
    const int priority = level == Level::Error ? LOG_ERR
                         : level == Level::Warning ? LOG_WARNING
                                                   : LOG_INFO;
    const QByteArray line = (QStringLiteral("[") + category + QStringLiteral("] ") + text).toUtf8();
    ::syslog(priority, "%s", line.constData());
    static const bool toStderr = qgetenv("QRVN_LOG_STDERR") == "1";
    if (toStderr)
        std::fprintf(stderr, "%s\n", line.constData());
}
