#pragma once
// One project the host keeps open: its own session manager and its project lock, held
// for as long as it is open. The orchestration service reaches it as it reaches a window.

#include "Orchestration/OrchestrationHost.h"

#include <QPointer>
#include <QString>

#include <memory>

class FileLock;
class HostRuntime;
class SessionManager;

class HostProject : public OrchestrationHost
{
public:
    HostProject(const QString &path, std::unique_ptr<FileLock> lock, HostRuntime *runtime);
    ~HostProject() override;

    QString path() const { return m_path; }
    SessionManager *sessionManager() const override { return m_manager.get(); }
    // The host's clients decide, through the runtime's decisions; once the runtime is gone
    // a merge is declined and a confirmation answered no.
    void presentAgentMergeReview(const QString &worktreePath, const QString &branch, const QString &repoRoot,
                                 std::function<void(const ReviewOutcome &)> completion) override;
    bool confirmOrchestratorAction(const QString &title, const QString &message, const QString &confirmTitle) override;
    // Keeps the project's path, never the project: closing it on the host destroys it.
    std::function<bool()> orchestratorConfirmation(const QString &title, const QString &message,
                                                   const QString &confirmTitle) override;

    // Unlocks and closes the lock file.
    void releaseLock();

private:
    const QString m_path;
    std::unique_ptr<SessionManager> m_manager;
    std::unique_ptr<FileLock> m_lock;
    QPointer<HostRuntime> m_runtime;
};
