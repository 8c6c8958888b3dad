#pragma once
// A session manager's side of the worker relay: a worker's event typed into its crown, or
// told to the owner when no crown can hear it; the automatic close of finished hidden
// workers; and the notice of a crown's death. Main thread.

#include "Orchestration/OrchestratorNotify.h"

#include <QString>

#include <optional>

class Session;
class SessionManager;

namespace WorkerEventRelay {
void notifyOrchestrator(SessionManager &manager, Session *worker, const OrchestratorNotify::Event &event);
void handleAgentExited(SessionManager &manager, Session *session);
void announceCrownDeath(SessionManager &manager, Session *session, std::optional<qint32> code);
// "exited:<code>" ("exited:none" without one), "stalled:<reason>", "turn_finished".
QString diagEventName(const OrchestratorNotify::Event &event);
}
