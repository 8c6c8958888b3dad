#include "Host/HostProject.h"

#include "Host/FileLock.h"
#include "Host/HostDecisions.h"
#include "Host/HostRuntime.h"
#include "Orchestration/ReviewOutcome.h"
#include "SessionManager.h"

HostProject::HostProject(const QString &path, std::unique_ptr<FileLock> lock, HostRuntime *runtime)
    : m_path(path)
    , m_manager(std::make_unique<SessionManager>())
    , m_lock(std::move(lock))
    , m_runtime(runtime)
{
    m_manager->setProjectDir(path);
}

HostProject::~HostProject() = default;

void HostProject::presentAgentMergeReview(const QString &worktreePath, const QString &branch,
                                          const QString &repoRoot,
                                          std::function<void(const ReviewOutcome &)> completion)
{
    if (!m_runtime) {
        completion(ReviewOutcome::declined());
        return;
    }
    m_runtime->decisions().proposeMerge(m_path, worktreePath, branch, repoRoot, std::move(completion));
}

bool HostProject::confirmOrchestratorAction(const QString &title, const QString &message, const QString &confirmTitle)
{
    return orchestratorConfirmation(title, message, confirmTitle)();
}

std::function<bool()> HostProject::orchestratorConfirmation(const QString &title, const QString &message,
                                                            const QString &)
{
    return [runtime = m_runtime, path = m_path, title, message] {
        // Read on the caller's thread: the runtime lives as long as the host process does.
        HostRuntime *alive = runtime.data();
        if (!alive)
            return false;
        return alive->decisions().confirm(path, title, message);
    };
}

void HostProject::releaseLock()
{
    m_lock.reset();
}
