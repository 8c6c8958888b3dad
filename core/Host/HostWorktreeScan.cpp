// How the host reads a folder's git status and scans a project's worktrees. Kept apart
// from the records, whose wire forms and decoders need nothing but QtCore.

#include "GitRunner.h"
#include "Host/GitStatusSummary.h"
#include "WorktreeManager.h"

GitStatusSummary GitStatusSummary::read(const QString &dir)
{
    // The host reads the repository the folder names, never one the environment points at,
    // and takes no optional lock a client's own git could then trip over.
    GitRunner::Options options;
    options.environment = GitRunner::environmentWithoutGitVariables();
    const ProcessRunner::Result result =
        GitRunner::run({QStringLiteral("--no-optional-locks"), QStringLiteral("-C"), dir, QStringLiteral("status"),
                        QStringLiteral("--porcelain=v2"), QStringLiteral("--branch")},
                       GitRunner::Limit::status, options);
    // The runner has recorded a launch failure itself.
    if (result.exitCode != 0 || result.timedOut)
        return notARepo();
    return parse(result.stdOut);
}

HostWorktreeInfo::Scan HostWorktreeInfo::scan(const QString &project)
{
    const WorktreeManager &git = WorktreeManager::shared();
    QList<WorktreeManager::Worktree> list = git.runWorktreeList(project);
    list.removeIf([](const WorktreeManager::Worktree &entry) { return entry.isBare; });
    if (list.isEmpty())
        return {git.isGitRepo(project), {}};

    Scan result{true, {}};
    QStringList paths;
    for (const WorktreeManager::Worktree &entry : std::as_const(list))
        paths << entry.path;
    const QHash<QString, QString> bases = git.recordedBaseBranches(list.first().path, paths);
    for (qsizetype i = 0; i < list.size(); ++i) {
        const WorktreeManager::Worktree &entry = list.at(i);
        HostWorktreeInfo info;
        info.path = entry.path;
        info.branch = entry.branch;
        info.head = entry.head;
        if (const auto known = bases.constFind(entry.path); known != bases.cend())
            info.base = *known;
        info.isMain = i == 0;
        info.isManaged = entry.branch.startsWith(managedPrefix);
        if (const std::optional<WorktreeManager::BranchStat> stat = git.branchStat(entry.path, info.base)) {
            info.insertions = stat->total.insertions;
            info.deletions = stat->total.deletions;
            info.uncommittedInsertions = stat->uncommitted.insertions;
            info.uncommittedDeletions = stat->uncommitted.deletions;
        }
        info.changes = GitStatusSummary::read(entry.path).changedEntries();
        result.worktrees << info;
    }
    return result;
}
