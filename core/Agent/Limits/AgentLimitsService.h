#pragma once
// One agent account's subscription limits: keeps the latest limits, fetches them through
// a request its subclass builds (throttled, one at a time, one retry on rejected
// credentials), accepts limits from the account's other sources, and broadcasts every
// change to its subscribers on the main thread. Subclasses name the endpoint and decode
// its answer; a host mirror never fetches at all.
//
// Services are owned by std::shared_ptr (make them with std::make_shared): queued work
// and HTTP completions hold the service weakly, so a released service drops them.

#include "Agent/Limits/AgentLimits.h"
#include "Agent/Limits/LimitsClock.h"
#include "Agent/Limits/LimitsFetchPlan.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

class LimitsHttpSession;
class SerialQueue;

class AgentLimitsService : public std::enable_shared_from_this<AgentLimitsService>
{
public:
    using Observer = std::function<void(const AgentLimits &)>;

    virtual ~AgentLimitsService();
    AgentLimitsService(const AgentLimitsService &) = delete;
    AgentLimitsService &operator=(const AgentLimitsService &) = delete;

    // Both wait for the service's queue: never call them from it (so never from the
    // overridable operations below).
    virtual std::optional<AgentLimits> currentLimits() const;
    std::optional<LimitsTime> lastSuccessfulFetch() const;

    // Every operation below returns at once and does its work on the service's queue.
    // Registers the handler; it gets the latest limits (when any) and every later change,
    // always on the main thread. The first subscriber also triggers a fetch decision.
    virtual QUuid subscribe(Observer handler);
    virtual void unsubscribe(const QUuid &token);
    // Schedules a fetch decision; the throttle and mayFetch() still apply.
    virtual void refreshNow();
    // Limits read by another source of the same account, taken as fresh and current.
    void publish(const AgentLimits &limits);
    // Limits observed elsewhere at a known time (or a start-up seed); taken only when
    // nothing newer is known. `stale` replaces the limits' own flag.
    virtual void adoptExternalLimits(const AgentLimits &limits, std::optional<LimitsTime> observedAt,
                                     bool stale);

    QString logLabel() const { return m_logLabel; }

protected:
    // session null: the process's shared session. now null: the system clock.
    AgentLimitsService(const QString &logLabel, const QString &queueLabel,
                       std::shared_ptr<LimitsHttpSession> session, double minRefreshInterval,
                       LimitsClock::Now now = {});

    // Called on the service's queue. A request carrying credentials puts them in its
    // "Authorization" header: a rejected fetch compares that value to decide on a retry.
    virtual LimitsFetchPlan buildRequest() = 0;
    virtual std::optional<AgentLimits> decodeLimits(const QByteArray &body) = 0;
    virtual bool mayFetch() { return true; }
    // True before the credentials are re-read for a possible retry, false on giving up.
    virtual void authorizationRejected(bool willRetry) { Q_UNUSED(willRetry); }
    // A fetch ended without limits for any reason other than rejected credentials.
    virtual void httpFetchFailed() {}

    LimitsTime now() const { return m_now(); }

private:
    void enqueue(std::function<void(AgentLimitsService &)> work);
    void fetchIfNeeded();
    void perform(const QNetworkRequest &request, bool isRetry);
    void handleResponse(const std::optional<QByteArray> &data, std::optional<int> status,
                        const std::optional<QString> &error,
                        const std::optional<QByteArray> &sentAuthorization, bool isRetry);
    void handleUnauthorized(int status, const std::optional<QByteArray> &sentAuthorization,
                            bool isRetry);
    void logLimitsFailure(const QString &message);
    void logLine(const QString &text) const;
    void markStale();
    void applyAndBroadcast(const AgentLimits &limits);

    const QString m_logLabel;
    const std::shared_ptr<LimitsHttpSession> m_session;
    std::unique_ptr<SerialQueue> m_queue;
    const double m_minRefreshInterval;
    const LimitsClock::Now m_now;

    // Read and written only on m_queue.
    QMap<QUuid, Observer> m_observers;
    std::optional<AgentLimits> m_latestLimits;
    bool m_fetchInFlight = false;
    std::optional<LimitsTime> m_lastFetchStartedAt;
    std::optional<LimitsTime> m_lastFetchSucceededAt;
};
