#include "WorktreeManager.h"

#include "ProcessRunner.h"
#include "Utf8.h"

WorktreeManager &WorktreeManager::shared()
{
    static WorktreeManager instance;
    return instance;
}

std::optional<QString> WorktreeManager::detectDefaultBranch(const QString &folder) const
{
    const ProcessRunner::Result result = ProcessRunner::runAndWait(
        QStringLiteral("/usr/bin/git"),
        {QStringLiteral("-C"), folder, QStringLiteral("branch"), QStringLiteral("--show-current")});
    if (result.exitCode < 0)
        return std::nullopt;
    return Utf8::trimmedLine(result.rawStdOut);
}
