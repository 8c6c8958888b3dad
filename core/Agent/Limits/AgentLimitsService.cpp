#include "Agent/Limits/AgentLimitsService.h"

#include "Agent/Limits/LimitsHttpSession.h"
#include "Diagnostics/Diag.h"
#include "Platform/MainQueue.h"
#include "Platform/SerialQueue.h"
#include "Platform/SystemLog.h"

namespace {
std::optional<QByteArray> authorizationOf(const QNetworkRequest &request)
{
    if (!request.hasRawHeader("Authorization"))
        return std::nullopt;
    return request.rawHeader("Authorization");
}
}

AgentLimitsService::AgentLimitsService(const QString &logLabel, const QString &queueLabel,
                                       std::shared_ptr<LimitsHttpSession> session,
                                       double minRefreshInterval, LimitsClock::Now now)
    : m_logLabel(logLabel)
    , m_session(session ? std::move(session) : LimitsHttpSession::shared())
    , m_queue(std::make_unique<SerialQueue>(queueLabel))
    , m_minRefreshInterval(minRefreshInterval)
    , m_now(now ? std::move(now) : LimitsClock::Now(&LimitsClock::systemNow))
{
}

AgentLimitsService::~AgentLimitsService()
{
    // The last owner can be a block running on the service's own queue; that thread
    // cannot join itself, so the main thread ends it once the block has returned.
    if (m_queue->isCurrent()) {
        SerialQueue *queue = m_queue.release();
        MainQueue::async([queue] { delete queue; });
    }
}

std::optional<AgentLimits> AgentLimitsService::currentLimits() const
{
    std::optional<AgentLimits> limits;
    m_queue->sync([&] { limits = m_latestLimits; });
    return limits;
}

std::optional<LimitsTime> AgentLimitsService::lastSuccessfulFetch() const
{
    std::optional<LimitsTime> time;
    m_queue->sync([&] { time = m_lastFetchSucceededAt; });
    return time;
}

void AgentLimitsService::enqueue(std::function<void(AgentLimitsService &)> work)
{
    std::weak_ptr<AgentLimitsService> weak = weak_from_this();
    m_queue->async([weak, work = std::move(work)] {
        if (const std::shared_ptr<AgentLimitsService> self = weak.lock())
            work(*self);
    });
}

QUuid AgentLimitsService::subscribe(Observer handler)
{
    const QUuid token = QUuid::createUuid();
    enqueue([token, handler = std::move(handler)](AgentLimitsService &self) {
        self.m_observers.insert(token, handler);
        if (self.m_latestLimits) {
            const AgentLimits limits = *self.m_latestLimits;
            MainQueue::async([handler, limits] { handler(limits); });
        }
        if (self.m_observers.size() == 1)
            self.fetchIfNeeded();
    });
    return token;
}

void AgentLimitsService::unsubscribe(const QUuid &token)
{
    enqueue([token](AgentLimitsService &self) { self.m_observers.remove(token); });
}

void AgentLimitsService::refreshNow()
{
    enqueue([](AgentLimitsService &self) { self.fetchIfNeeded(); });
}

void AgentLimitsService::publish(const AgentLimits &limits)
{
    enqueue([limits](AgentLimitsService &self) {
        self.m_lastFetchSucceededAt = self.now();
        self.applyAndBroadcast(limits);
    });
}

void AgentLimitsService::adoptExternalLimits(const AgentLimits &limits,
                                             std::optional<LimitsTime> observedAt, bool stale)
{
    enqueue([limits, observedAt, stale](AgentLimitsService &self) {
        if (limits.isEmpty())
            return;
        // A last success stamped ahead of the clock means the clock went back since: it
        // orders nothing, and waiting for the clock to pass it would hold the limits still
        // for as long as the clock was off.
        const bool accepted = !self.m_latestLimits || !self.m_lastFetchSucceededAt
                              || (observedAt
                                  && (*observedAt > *self.m_lastFetchSucceededAt
                                      || *self.m_lastFetchSucceededAt > self.now()));
        if (!accepted)
            return;
        AgentLimits adopted = limits;
        adopted.stale = stale;
        if (observedAt)
            self.m_lastFetchSucceededAt = observedAt;
        self.applyAndBroadcast(adopted);
    });
}

void AgentLimitsService::fetchIfNeeded()
{
    if (m_fetchInFlight)
        return;
    if (m_lastFetchStartedAt) {
        const double elapsed = LimitsClock::secondsBetween(*m_lastFetchStartedAt, now());
        // A start stamp in the future means the clock went back: due, not "too soon",
        // or the service would stay silent until the clock caught up again.
        if (elapsed >= 0 && elapsed < m_minRefreshInterval)
            return;
    }
    if (!mayFetch()) {
        logLine(QStringLiteral("fetch suppressed: another source is authoritative"));
        return;
    }
    const LimitsFetchPlan plan = buildRequest();
    switch (plan.kind) {
    case LimitsFetchPlan::Kind::request:
        m_fetchInFlight = true;
        m_lastFetchStartedAt = now();
        perform(plan.request, false);
        return;
    case LimitsFetchPlan::Kind::staleCredentials:
        logLine(QStringLiteral("access token expired; marking cached limits stale"));
        markStale();
        return;
    case LimitsFetchPlan::Kind::unavailable:
        logLine(QStringLiteral("no credentials; skipping usage fetch"));
        return;
    }
}

void AgentLimitsService::perform(const QNetworkRequest &request, bool isRetry)
{
    const std::optional<QByteArray> sent = authorizationOf(request);
    std::weak_ptr<AgentLimitsService> weak = weak_from_this();
    m_session->get(request, [weak, sent, isRetry](const LimitsHttpSession::Response &response) {
        if (const std::shared_ptr<AgentLimitsService> self = weak.lock()) {
            self->enqueue([response, sent, isRetry](AgentLimitsService &service) {
                service.handleResponse(response.body, response.status, response.error, sent, isRetry);
            });
        }
    });
}

void AgentLimitsService::handleResponse(const std::optional<QByteArray> &data, std::optional<int> status,
                                        const std::optional<QString> &error,
                                        const std::optional<QByteArray> &sentAuthorization, bool isRetry)
{
    if (error) {
        m_fetchInFlight = false;
        logLine(QStringLiteral("usage fetch failed: ") + *error);
        logLimitsFailure(QStringLiteral("usage fetch failed: ") + *error);
        httpFetchFailed();
        return;
    }
    if (status && (*status < 200 || *status > 299)) {
        if (*status == 401 || *status == 403) {
            handleUnauthorized(*status, sentAuthorization, isRetry);
            return;
        }
        m_fetchInFlight = false;
        logLine(QStringLiteral("usage fetch HTTP %1; skipping").arg(*status));
        logLimitsFailure(QStringLiteral("usage fetch HTTP %1").arg(*status));
        httpFetchFailed();
        return;
    }
    m_fetchInFlight = false;
    const std::optional<AgentLimits> limits = data ? decodeLimits(*data) : std::nullopt;
    if (!limits) {
        logLine(QStringLiteral("failed to decode usage response"));
        logLimitsFailure(QStringLiteral("could not decode the usage response"));
        httpFetchFailed();
        return;
    }
    m_lastFetchSucceededAt = now();
    applyAndBroadcast(*limits);
}

void AgentLimitsService::handleUnauthorized(int status, const std::optional<QByteArray> &sentAuthorization,
                                            bool isRetry)
{
    if (!isRetry) {
        authorizationRejected(true);
        const LimitsFetchPlan plan = buildRequest();
        if (plan.kind == LimitsFetchPlan::Kind::request && authorizationOf(plan.request) != sentAuthorization) {
            logLine(QStringLiteral("usage fetch HTTP %1; retrying with re-read credentials").arg(status));
            perform(plan.request, true);
            return;
        }
    }
    m_fetchInFlight = false;
    logLine(QStringLiteral("usage fetch HTTP %1; marking cached limits stale").arg(status));
    logLimitsFailure(QStringLiteral("usage fetch HTTP %1 after re-reading credentials").arg(status));
    markStale();
    authorizationRejected(false);
}

void AgentLimitsService::logLimitsFailure(const QString &message)
{
    if (!Diag::shouldLog(QStringLiteral("limits:") + m_logLabel, 3600, QDateTime::currentDateTimeUtc()))
        return;
    Diag::log(DiagLevel::warning, QStringLiteral("limits_fetch_failed"), QStringLiteral("Limits"), message,
              {{QStringLiteral("source"), m_logLabel}});
}

void AgentLimitsService::logLine(const QString &text) const
{
    SystemLog::write(SystemLog::Level::Info, m_logLabel, text);
}

void AgentLimitsService::markStale()
{
    if (!m_latestLimits || m_latestLimits->stale)
        return;
    AgentLimits stale = *m_latestLimits;
    stale.stale = true;
    applyAndBroadcast(stale);
}

void AgentLimitsService::applyAndBroadcast(const AgentLimits &limits)
{
    if (m_latestLimits && *m_latestLimits == limits)
        return;
    m_latestLimits = limits;
    const QList<Observer> observers = m_observers.values();
    MainQueue::async([observers, limits] {
        for (const Observer &observer : observers)
            observer(limits);
    });
}
