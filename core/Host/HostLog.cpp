#include "Host/HostLog.h"

#include <QDateTime>

#include <mutex>

#include <unistd.h>

void HostLog::write(const QString &message)
{
    static std::mutex lock;
    const std::lock_guard<std::mutex> guard(lock);
    const QByteArray line = (QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
                             + QStringLiteral(" [Host pid ") + QString::number(::getpid()) + QStringLiteral("] ")
                             + message + QLatin1Char('\n'))
                                .toUtf8();
    // One write keeps the line whole; a pipe or terminal refuses fsync (EINVAL), a file
    // or journal stream takes it.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.constData(), size_t(line.size()));
    (void)::fsync(STDERR_FILENO);
}
