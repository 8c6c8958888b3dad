// The coordinator's inputs that only the windowed application has: its windows' agents,
// the desktop's idle time and the restart question. Kept apart so that host mode, which
// brackets its merges through the coordinator too, links no widget code.

#include "Updates/QRVNUpdateCoordinator.h"

#include "Agent/Providers/AgentProvider.h"
#include "Platform/DialogPresenter.h"
#include "Platform/UserIdleTime.h"
#include "QRVNAppDelegate.h"
#include "QRVNWindowController.h"
#include "Session.h"
#include "SessionManager.h"

namespace {
// A text for the agent counts as queued while the send queue holds it or awaits the
// effect of one it sent.
bool hasQueuedInput(const Session &session)
{
    const SessionSendQueue &queue = session.sendQueue();
    return !queue.held.isEmpty() || queue.awaited.has_value();
}

QList<AgentActivity> windowAgents()
{
    QList<AgentActivity> agents;
    QRVNAppDelegate *app = QRVNAppDelegate::shared();
    if (!app)
        return agents;
    for (const QRVNWindowController *controller : app->windowControllers()) {
        const SessionManager *manager = controller ? controller->sessionManager() : nullptr;
        if (!manager)
            continue;
        for (const Session *session : manager->sessions()) {
            if (session->agent().id() == QLatin1String("shell"))
                continue;
            agents << AgentActivity{session->name(),     session->state(),      session->isAuthStalled(),
                                    session->lastOutputAt(), session->lastBusyAt(), hasQueuedInput(*session)};
        }
    }
    return agents;
}
}

void QRVNUpdateCoordinator::installWindowedProviders()
{
    agentsProvider = &windowAgents;
    UserIdleTime::install();
    userIdleProvider = &UserIdleTime::seconds;
    askToWait = [](const QString &version, const UpdateHoldReason &reason) {
        DialogPresenter::Alert alert;
        alert.style = DialogPresenter::Style::warning;
        alert.message = QStringLiteral("Restart now?");
        alert.informativeText = restartAlertText(version, reason);
        alert.buttons = {QStringLiteral("Wait for a Pause"), QStringLiteral("Restart Now")};
        alert.cancelButton = 0;
        return DialogPresenter::shared().runAlert(alert) != 1;
    };
}
