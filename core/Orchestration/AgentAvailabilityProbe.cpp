#include "Orchestration/AgentAvailabilityProbe.h"

#include "Agent/Limits/AgentLimitsService.h"
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Orchestration/InstalledAgentsCache.h"

QMap<QString, SpawnAgentChoice::Availability> AgentAvailabilityProbe::all()
{
    return all(AgentRegistry::all(),
               [](const AgentProvider &agent) { return InstalledAgentsCache::shared().isInstalled(agent); });
}

QMap<QString, SpawnAgentChoice::Availability> AgentAvailabilityProbe::all(const Providers &providers,
                                                                         const InstalledCheck &installed)
{
    QMap<QString, SpawnAgentChoice::Availability> out;
    for (const auto &provider : providers) {
        if (!provider)
            continue;
        SpawnAgentChoice::Availability a;
        a.installed = installed ? installed(*provider) : true;
        a.loggedIn = provider->isLoggedIn();
        if (AgentLimitsService *service = provider->limitsService())
            a.limits = service->currentLimits();
        out.insert(provider->id(), a);
    }
    return out;
}
