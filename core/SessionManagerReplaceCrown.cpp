// The crown replacement of SessionManager, kept apart from the tab-list core: the new
// crown takes the old one's UUID, so everything addressed to the crown by it (workers'
// parent links, the bridge's session argument, turn-finish notices) follows unchanged.

#include "SessionManager.h"

#include "Agent/Providers/AgentProvider.h"
#include "Diagnostics/Diag.h"
#include "Host/HostMode.h"
#include "RestartCrown.h"
#include "Session.h"

#include <algorithm>

Session *SessionManager::replaceCrown(const RestartCrown::Plan &plan, const std::optional<QString> &brief,
                                      std::shared_ptr<const AgentProvider> agent)
{
    auto indexOfCrown = [this, &plan]() -> qint64 {
        for (qsizetype i = 0; i < m_sessions.size(); ++i) {
            if (m_sessions.at(i)->id() == plan.crownID)
                return i;
        }
        return -1;
    };
    const qint64 oldIndex = indexOfCrown();

    QList<RestartCrown::InheritedWorker> workers;
    bool hasDutyWatcher = false;
    for (Session *session : std::as_const(m_sessions)) {
        const bool exited = session->state() == SessionState::exited;
        if (session->parentOrchestratorId() == plan.crownID && !exited)
            workers << RestartCrown::InheritedWorker{session->name(),
                                                     session->id().toString(QUuid::WithoutBraces).toUpper()};
        if (session->role() == SessionRole::duty && !exited)
            hasDutyWatcher = true;
    }

    const Diag::Details details{{QStringLiteral("session"), plan.crownID.toString(QUuid::WithoutBraces).toUpper()},
                                {QStringLiteral("agent"), agent->id()},
                                {QStringLiteral("workers"), QString::number(workers.size())},
                                {QStringLiteral("brief"), brief ? QStringLiteral("1") : QStringLiteral("0")}};
    Diag::log(DiagLevel::info, QStringLiteral("crown_restart"), QStringLiteral("Orchestration"),
              QStringLiteral("crown restarted"), details);

    // The old session leaves the list before the new one exists: two tabs never share the UUID.
    const qint64 closing = indexOfCrown();
    if (closing >= 0)
        closeSession(closing);

    CreateOptions options;
    options.name = plan.name;
    options.worktreePath = plan.worktreePath;
    options.initialPrompt = RestartCrown::startupPrompt(brief, workers, hasDutyWatcher);
    options.role = SessionRole::orchestrator;
    options.activate = !HostMode::isActive();
    options.id = plan.crownID;
    Session *crown = createSession(std::move(agent), options);
    if (!crown)
        return nullptr;

    const qint64 target = oldIndex >= 0 ? oldIndex : plan.tabIndex;
    moveSession(crown->id(), std::clamp<qint64>(target, 0, std::max<qint64>(0, m_sessions.size() - 1)));
    return crown;
}
