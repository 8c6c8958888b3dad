#include "Platform/NotInThisBuild.h"

#include "Platform/SystemLog.h"

#include <QSet>

#include <mutex>

void NotInThisBuild::logOnce(const QString &name)
{
    static std::mutex mutex;
    static QSet<QString> logged;
    {
        std::lock_guard lock(mutex);
        if (logged.contains(name))
            return;
        logged.insert(name);
    }
    SystemLog::write(SystemLog::Level::Info, QStringLiteral("services"),
                     name + QStringLiteral(" is not available in this build"));
}
