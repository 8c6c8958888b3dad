#pragma once
// The crown's operations on workers and their worktrees. This build has none yet: a
// removal answers that nothing was removed, with the reason.

#include <QJsonObject>
#include <QString>

class OrchestrationService
{
public:
    virtual ~OrchestrationService();
    // {"removed", "worktree_removed", "branch_deleted"}, or {"removed": false, "error"}.
    virtual QJsonObject removeMergedWorktree(const QString &root, const QString &path, const QString &branch);

    // The instance in use: a replacement a test set, else the one this build has.
    static OrchestrationService &shared();
    static void setShared(OrchestrationService *replacement);
};
