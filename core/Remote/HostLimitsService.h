#pragma once
// One agent account's limits as a host measures them: a limits service that never fetches
// and only takes what the host sends ("limits.get" answers and "limits.updated" events).
// The meters and popovers read it exactly as they read this computer's own services; a
// refresh asks the host again through onRefresh.

#include "Agent/Limits/AgentLimitsService.h"

#include <functional>

class HostLimitsService final : public AgentLimitsService
{
public:
    // Logged as "HostLimits <label>"; make it with std::make_shared.
    explicit HostLimitsService(const QString &label);

    // Set by the project link: what a refresh of the meter does (ask the host again).
    // Main thread only.
    std::function<void()> onRefresh;

    // Runs onRefresh on the main thread, later; nothing once the service is gone.
    void refreshNow() override;

protected:
    LimitsFetchPlan buildRequest() override;
    std::optional<AgentLimits> decodeLimits(const QByteArray &body) override;
    bool mayFetch() override { return false; }
};
