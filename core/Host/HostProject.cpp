#include "Host/HostProject.h"

#include "Diagnostics/Diag.h"
#include "Host/FileLock.h"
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

void HostProject::presentAgentMergeReview(const QString &, const QString &branch, const QString &,
                                          std::function<void(const ReviewOutcome &)> completion)
{
    Diag::log(DiagLevel::warning, QStringLiteral("host_merge_declined"), QStringLiteral("Host"),
              QStringLiteral("a merge request was declined: this host cannot ask its owner yet"),
              {{QStringLiteral("project"), m_path}, {QStringLiteral("branch"), branch}});
    completion(ReviewOutcome::declined());
}

bool HostProject::confirmOrchestratorAction(const QString &title, const QString &, const QString &)
{
    Diag::log(DiagLevel::warning, QStringLiteral("host_confirm_declined"), QStringLiteral("Host"),
              QStringLiteral("a confirmation was answered no: this host cannot ask its owner yet"),
              {{QStringLiteral("project"), m_path}, {QStringLiteral("title"), title}});
    return false;
}

void HostProject::releaseLock()
{
    m_lock.reset();
}
