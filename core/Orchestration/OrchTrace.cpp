#include "Orchestration/OrchTrace.h"

#include <QFile>

#include <mutex>

void OrchTrace::log(const QString &message)
{
    const QString path = qEnvironmentVariable("QRVN_ORCH_TRACE");
    if (path.isEmpty())
        return;
    static std::mutex mutex;
    const std::lock_guard<std::mutex> lock(mutex);
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write((QStringLiteral("[orch-notify] ") + message + QLatin1Char('\n')).toUtf8());
}
