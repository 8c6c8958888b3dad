#include "SessionManager.h"

#include "Orchestration/OrchTrace.h"
#include "Platform/NotificationCenter.h"
#include "Session.h"

SessionManager::SessionManager(QObject *parent)
    : QObject(parent)
{
}

SessionManager::~SessionManager() = default;

void SessionManager::post(const QString &name)
{
    NotificationCenter::defaultCenter().post(name, this);
}

void SessionManager::registerSession(Session *session, bool activate, bool dismissed)
{
    if (dismissed)
        session->setDismissedAt(QDateTime::currentDateTimeUtc());
    session->setParent(this);
    m_sessions.append(session);
    session->resolveBranch();
    bool activeChanged = false;
    if (!dismissed && (activate || m_activeSessionIndex < 0)) {
        m_activeSessionIndex = m_sessions.size() - 1;
        activeChanged = true;
    }
    post(Session::sessionListDidChange);
    post(Session::sessionsDidChange);
    autosave(1.0);
    if (activeChanged)
        post(Session::activeSessionDidChange);
}

bool SessionManager::undismissSession(const QUuid &id)
{
    for (Session *session : std::as_const(m_sessions)) {
        if (session->id() != id)
            continue;
        if (!session->isDismissed())
            return false;
        session->setDismissedAt(std::nullopt);
        post(Session::sessionListDidChange);
        post(Session::sessionsDidChange);
        autosave(1.0);
        return true;
    }
    return false;
}

void SessionManager::reviewVisibility(Session *session)
{
    if (!session || !session->isDismissed())
        return;
    bool crownGone = true;
    if (const std::optional<QUuid> parent = session->parentOrchestratorId()) {
        for (const Session *candidate : std::as_const(m_sessions)) {
            if (candidate->id() == *parent && candidate->role() == SessionRole::orchestrator) {
                crownGone = candidate->state() == SessionState::exited;
                break;
            }
        }
    }
    const SessionState state = session->state();
    const bool comesBack = session->hasUnrelayedNotice() || session->isAuthStalled()
                           || state == SessionState::needsAttention || (state == SessionState::exited && crownGone);
    if (!comesBack)
        return;
    OrchTrace::log(QStringLiteral("bringing ") + session->name() + QStringLiteral(" back to the tab strip (")
                   + sessionStateRawValue(state) + QLatin1Char(')'));
    undismissSession(session->id());
}

void SessionManager::notifyOrchestrator(Session *, const OrchestratorNotify::Event &)
{
}

void SessionManager::autosave(double)
{
}
