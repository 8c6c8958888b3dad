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

bool WorktreeManager::isMerged(const QString &branch, const QString &repoRoot)
{
    const ProcessRunner::Result result = ProcessRunner::runAndWait(
        QStringLiteral("/usr/bin/git"),
        {QStringLiteral("branch"), QStringLiteral("--merged"), QStringLiteral("HEAD"), QStringLiteral("--list"), branch},
        repoRoot);
    return !result.stdOut.trimmed().isEmpty();
}

std::optional<QString> WorktreeManager::resolveRepoRoot(const QString &folder)
{
    const ProcessRunner::Result result = ProcessRunner::runAndWait(
        QStringLiteral("/usr/bin/git"),
        {QStringLiteral("-C"), folder, QStringLiteral("rev-parse"), QStringLiteral("--show-toplevel")}, std::nullopt,
        std::nullopt, 5.0);
    if (result.exitCode != 0 || result.timedOut)
        return std::nullopt;
    const QString root = result.stdOut.trimmed();
    if (root.isEmpty())
        return std::nullopt;
    return root;
}
