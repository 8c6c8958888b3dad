#pragma once
// What the providers need of an account's limits source: the latest limits and a way to
// ask for a fresh reading. The sources themselves (fetching, throttling, broadcasting)
// build on this.

#include "Agent/Limits/AgentLimits.h"

#include <QDateTime>
#include <QUuid>

#include <functional>
#include <optional>

class AgentLimitsService
{
public:
    using LimitsHandler = std::function<void(const AgentLimits &)>;

    virtual ~AgentLimitsService() = default;
    // The latest limits, read synchronously on the service's own queue; absent before
    // the first reading. Must not be called from that queue.
    virtual std::optional<AgentLimits> currentLimits() const = 0;
    // Schedules a fetch and returns at once; the service's throttle still applies.
    virtual void refreshNow() = 0;

    // Returns a new token at once; the handler is then called on the main thread with the
    // limits held (if any) and with every later broadcast.
    virtual QUuid subscribe(LimitsHandler handler) = 0;
    // Returns at once; a broadcast already on its way may still reach the handler once.
    virtual void unsubscribe(const QUuid &token) = 0;
    // Limits read elsewhere (a status line, a rollout); returns at once and decides on the
    // service's queue whether they replace the ones held.
    virtual void adoptExternalLimits(const AgentLimits &limits, const std::optional<QDateTime> &observedAt,
                                     bool stale) = 0;
};
