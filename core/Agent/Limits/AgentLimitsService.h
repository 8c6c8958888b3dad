#pragma once
// What the providers need of an account's limits source: the latest limits and a way to
// ask for a fresh reading. The sources themselves (fetching, throttling, broadcasting)
// build on this.

#include "Agent/Limits/AgentLimits.h"

#include <optional>

class AgentLimitsService
{
public:
    virtual ~AgentLimitsService() = default;
    // The latest limits, read synchronously on the service's own queue; absent before
    // the first reading. Must not be called from that queue.
    virtual std::optional<AgentLimits> currentLimits() const = 0;
    // Schedules a fetch and returns at once; the service's throttle still applies.
    virtual void refreshNow() = 0;
};
