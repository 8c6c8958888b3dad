#pragma once
// Git operations on the project's folders through the git command line. Blocking: run
// them off the main thread.

#include <QString>

#include <optional>

class WorktreeManager
{
public:
    static WorktreeManager &shared();

    // The folder's current branch; none when git cannot run, its output is not UTF-8 or
    // it is empty (detached HEAD, not a repository).
    std::optional<QString> detectDefaultBranch(const QString &folder) const;

    // Whether the branch is merged into the repository's HEAD.
    static bool isMerged(const QString &branch, const QString &repoRoot);
    // The top folder of the repository holding the folder; none when git fails, runs out
    // of its 5 s or prints nothing.
    static std::optional<QString> resolveRepoRoot(const QString &folder);
};
