#include "QRVNUsageAgentSpec.h"

#include "Agent/Limits/AgentLimitsService.h"
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Orchestration/InstalledAgentsCache.h"

QList<QRVNUsageAgentSpec> QRVNUsageAgentSpec::all()
{
    QList<QRVNUsageAgentSpec> specs;
    for (const AgentRegistry::ProviderRef &provider : AgentRegistry::all()) {
        AgentLimitsService *service = provider->limitsService();
        if (!service || !InstalledAgentsCache::shared().isInstalled(*provider))
            continue;
        specs.append({provider->shortName(), provider->id(), provider->accentColor(), service->shared_from_this()});
    }
    return specs;
}
