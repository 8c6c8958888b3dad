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
};
