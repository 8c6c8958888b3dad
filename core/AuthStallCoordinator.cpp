#include "AuthStallCoordinator.h"

#include "Agent/Providers/AgentProvider.h"
#include "Agent/Watchers/AuthRevival.h"
#include "Agent/Watchers/StallReporting.h"
#include "Agent/Watchers/UsageWatching.h"
#include "Diagnostics/Diag.h"
#include "NotificationManager.h"
#include "Orchestration/OrchTrace.h"
#include "Orchestration/OrchestrationHosts.h"
#include "Platform/NotificationCenter.h"
#include "Platform/ReplaceableShared.h"
#include "Platform/UserDefaults.h"
#include "Session.h"
#include "SessionManager.h"

#include <QPointer>
#include <QSet>

#include <set>

namespace {
using Shared = ReplaceableShared<AuthStallCoordinator>;

std::optional<StallAgent> agentOf(const Session *session)
{
    return stallAgentFromRawValue(session->agent().id());
}
}

AuthStallCoordinator::Dependencies AuthStallCoordinator::defaultDependencies()
{
    Dependencies d;
    d.stampers = {
        {StallAgent::claude, std::make_shared<ClaudeCredentialsFileStamper>(ClaudeCredentialsFileStamper::defaultPath())},
        {StallAgent::codex, std::make_shared<CodexAuthFileStamper>(CodexAuthFileStamper::defaultPath())},
        {StallAgent::grok, std::make_shared<GrokAuthFileStamper>(GrokAuthFileStamper::defaultPath())},
    };
    d.now = &QDateTime::currentDateTimeUtc;
    d.scheduler = PTYStreamAnalyzer::mainQueueScheduler();
    d.notify = [](const QString &title, const QString &body, const QString &identifier) {
        NotificationManager::shared().sendNotification(title, body, identifier);
    };
    d.sessions = &OrchestrationHosts::allSessions;
    return d;
}

AuthStallCoordinator &AuthStallCoordinator::shared()
{
    return Shared::get();
}

void AuthStallCoordinator::setShared(AuthStallCoordinator *replacement)
{
    Shared::set(replacement);
}

AuthStallCoordinator::AuthStallCoordinator()
    : AuthStallCoordinator(defaultDependencies())
{
}

AuthStallCoordinator::AuthStallCoordinator(Dependencies dependencies)
    : m_deps(std::move(dependencies))
{
    NotificationCenter::defaultCenter().addObserver(Session::sessionListDidChange, nullptr, &m_observerContext,
                                                    [this](const Notification &) { sessionListChanged(); });
}

AuthStallCoordinator::~AuthStallCoordinator()
{
    NotificationCenter::defaultCenter().removeObservers(&m_observerContext);
    endEpisode();
}

void AuthStallCoordinator::report(const AgentStallDetector::Stall &stall, Session *session)
{
    const std::optional<StallAgent> agent = agentOf(session);
    if (!agent)
        return;
    if (!m_book.markStalled(session->id(), *agent, stall.timestamp))
        return;
    Diag::Details details = session->diagDetails();
    details.insert(QStringLiteral("reason"), AgentStallDetector::reasonWord(stall.reason));
    details.insert(QStringLiteral("error_line"), stall.text.left(200));
    Diag::log(DiagLevel::error, QStringLiteral("auth_stall"), QStringLiteral("Auth"),
              QStringLiteral("agent stalled on authentication"), details);
    session->setAuthStalledAt(stall.timestamp);
    QPointer<Session> guard(session);
    if (SessionOwner *manager = session->manager())
        manager->reviewVisibility(session);
    if (!guard)
        return;
    session->postChange(Session::sessionStateDidChange);
    if (!m_episodeNoticeID)
        m_episodeNoticeID = QStringLiteral("authStall-") + AuthStallBook::uuidText(session->id());
    scheduleNotice();
    startPolling();
    if (guard)
        notifyDutyIfCrownStalled(session, *agent);
    evaluate();
}

void AuthStallCoordinator::reportAlive(Session *session)
{
    if (const std::optional<StallAgent> agent = agentOf(session))
        m_lastLiveReplyAt[*agent] = m_deps.now();
    const bool removed = m_book.markAlive(session->id());
    if (session->isAuthStalled()) {
        session->setAuthStalledAt(std::nullopt);
        session->postChange(Session::sessionStateDidChange);
    }
    if (removed && m_book.isEmpty())
        endEpisode();
    evaluate();
}

void AuthStallCoordinator::scheduleNotice()
{
    if (m_noticeCancel)
        m_noticeCancel();
    m_noticeCancel = m_deps.scheduler(noticeDebounce, [this, alive = std::weak_ptr<bool>(m_alive)] {
        if (alive.expired())
            return;
        m_noticeCancel = nullptr;
        deliverNotice();
    });
}

void AuthStallCoordinator::startPolling()
{
    if (!m_pollCancel)
        schedulePoll();
}

void AuthStallCoordinator::schedulePoll()
{
    m_pollCancel = m_deps.scheduler(pollInterval, [this, alive = std::weak_ptr<bool>(m_alive)] {
        if (alive.expired())
            return;
        // The next round first, so that an evaluation finding nothing to wait for stops it.
        schedulePoll();
        evaluate();
    });
}

void AuthStallCoordinator::stopPolling()
{
    if (m_pollCancel)
        m_pollCancel();
    m_pollCancel = nullptr;
}

void AuthStallCoordinator::evaluate()
{
    if (m_book.isEmpty()) {
        stopPolling();
        return;
    }
    const bool autoRevive =
        UserDefaults::standard().boolValue(QStringLiteral("quorvane.orch.autoRevive")).value_or(true);

    std::map<StallAgent, AuthRecoveryEvidence> evidence;
    for (const AuthStallBook::Entry &entry : m_book.entries()) {
        if (evidence.count(entry.agent))
            continue;
        AuthRecoveryEvidence e;
        const auto stamper = m_deps.stampers.find(entry.agent);
        if (stamper != m_deps.stampers.end() && stamper->second) {
            if (const std::optional<AuthTokenStamp> stamp = stamper->second->stamp())
                e.credentialsChangedAt = stamp->modified;
        }
        const auto live = m_lastLiveReplyAt.find(entry.agent);
        if (live != m_lastLiveReplyAt.end())
            e.lastLiveReplyAt = live->second;
        evidence[entry.agent] = e;
    }

    for (const QUuid &id : m_book.revivable(evidence)) {
        const std::optional<AuthStallBook::Entry> entry = m_book.entry(id);
        if (!entry)
            continue;
        QPointer<Session> target(session(id));
        const std::optional<SessionState> state = target ? std::optional<SessionState>(target->state()) : std::nullopt;
        const bool spawnedWorker = target && target->parentOrchestratorId().has_value();
        const RevivalDelivery plan = AuthRevivalDelivery::plan(state, spawnedWorker, autoRevive);
        switch (plan.kind) {
        case RevivalDelivery::Kind::hold:
            break;
        case RevivalDelivery::Kind::drop:
            OrchTrace::log(QStringLiteral("auto-revive skipped for ") + AuthStallBook::uuidText(id)
                           + QStringLiteral(" (") + plan.reason + QStringLiteral(")"));
            m_book.forget(id);
            if (target) {
                target->setAuthStalledAt(std::nullopt);
                target->postChange(Session::sessionStateDidChange);
            }
            break;
        case RevivalDelivery::Kind::deliver:
            OrchTrace::log(QStringLiteral("auto-revive ") + target->name() + QStringLiteral(" after auth recovery"));
            Diag::log(DiagLevel::info, QStringLiteral("auth_stall_revived"), QStringLiteral("Auth"),
                      QStringLiteral("stalled agent revived after auth recovery"), target->diagDetails());
            target->sendText(AuthRevivalMessage::text(entry->agent), true);
            m_book.setRevivedAt(id, m_deps.now());
            if (target) {
                if (auto *reporter = dynamic_cast<StallReporting *>(target->usageWatcher()))
                    reporter->rearmStallGate();
            }
            break;
        }
    }

    if (m_book.isEmpty()) {
        endEpisode();
        return;
    }
    bool waiting = false;
    for (const AuthStallBook::Entry &entry : m_book.entries())
        waiting = waiting || !entry.revivedAt;
    if (!waiting)
        stopPolling();
}

void AuthStallCoordinator::endEpisode()
{
    m_episodeNoticeID.reset();
    if (m_noticeCancel)
        m_noticeCancel();
    m_noticeCancel = nullptr;
    stopPolling();
}

void AuthStallCoordinator::deliverNotice()
{
    m_noticeCancel = nullptr;
    if (!m_episodeNoticeID)
        return;
    QStringList names;
    std::set<StallAgent> agents;
    // A crown, a duty watcher or a plain tab is the owner's own: no sub-agent.
    bool subAgents = true;
    for (const QUuid &id : m_book.sessionIDs()) {
        if (const Session *s = session(id)) {
            names << s->name();
            subAgents = subAgents && s->parentOrchestratorId().has_value();
        }
    }
    if (names.isEmpty())
        return;
    for (const AuthStallBook::Entry &entry : m_book.entries())
        agents.insert(entry.agent);
    m_deps.notify(StallNotice::title(subAgents), StallNotice::body(names, agents, subAgents), *m_episodeNoticeID);
}

void AuthStallCoordinator::sessionListChanged()
{
    QSet<QUuid> live;
    for (const Session *s : m_deps.sessions())
        live.insert(s->id());
    m_book.retain(live);
    if (m_book.isEmpty())
        endEpisode();
}

void AuthStallCoordinator::notifyDutyIfCrownStalled(Session *session, StallAgent agent)
{
    if (session->role() != SessionRole::orchestrator)
        return;
    const auto *manager = qobject_cast<const SessionManager *>(session->manager());
    if (!manager)
        return;
    Session *duty = nullptr;
    for (Session *candidate : manager->sessions()) {
        if (candidate->role() == SessionRole::duty && candidate->state() != SessionState::exited) {
            duty = candidate;
            break;
        }
    }
    if (!duty)
        return;
    OrchTrace::log(QStringLiteral("notify duty ") + duty->name() + QStringLiteral(": crown ") + session->name()
                   + QStringLiteral(" stalled on auth"));
    duty->sendText(dutyNotice(session->name(), session->id(), agent), true);
}

QString AuthStallCoordinator::dutyNotice(const QString &crownName, const QUuid &crownID, StallAgent agent)
{
    // Names the crown's own agent and sign-in step: a Codex crown waits for "codex login".
    const QString step = StallNotice::signInStep(agent);
    return QStringLiteral("[quorvane] Корона \"") + crownName + QStringLiteral("\" (session_id: ")
           + AuthStallBook::uuidText(crownID) + QStringLiteral(") встала на ") + QStringLiteral("авторизации — ")
           + StallNotice::agentName(agent) + QStringLiteral(" потребовал ") + step
           + QStringLiteral(" посреди задачи. Сообщить об этом ")
           + QStringLiteral("обычным путём некому: у короны нет родителя, который получил бы уведомление о ")
           + QStringLiteral("сбое, поэтому оно пришло тебе. Ты не можешь её починить — нет MCP-инструментов, ")
           + QStringLiteral("нет доступа к её ветке. Единственное, что нужно: скажи владельцу, что корона ")
           + QStringLiteral("\"") + crownName + QStringLiteral("\" стоит на ") + step
           + QStringLiteral(" и ждёт его. Больше ничего не делай.");
}

Session *AuthStallCoordinator::session(const QUuid &id) const
{
    for (Session *s : m_deps.sessions()) {
        if (s->id() == id)
            return s;
    }
    return nullptr;
}
