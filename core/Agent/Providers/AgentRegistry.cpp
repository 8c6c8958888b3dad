/*
 * Builds the providers once, on first use, and hands them out as shared pointers to const objects.
 * Lookups walk that list in order and compare ids; a miss ends at the default provider, so callers
 * of provider() need no null test.
 */
#include "Agent/Providers/AgentRegistry.h"

#include "Agent/Providers/ClaudeProvider.h"
#include "Agent/Providers/CodexProvider.h"
#include "Agent/Providers/GrokProvider.h"

const QList<AgentRegistry::ProviderRef> &AgentRegistry::all()
{
    // Function-local statics are initialised once even when two threads race to them.
    static const QList<ProviderRef> providers{std::make_shared<const ClaudeProvider>(),
                                              std::make_shared<const CodexProvider>(),
                                              std::make_shared<const GrokProvider>()};
    return providers;
}

// This is a separate object from the Claude Code entry in all(), so compare providers by id and
// not by pointer.
const AgentRegistry::ProviderRef &AgentRegistry::defaultProvider()
{
    static const ProviderRef provider = std::make_shared<const ClaudeProvider>();
    return provider;
}

AgentRegistry::ProviderRef AgentRegistry::provider(const QString &id)
{
    for (const ProviderRef &candidate : all()) {
        if (candidate->id() == id)
            return candidate;
    }
    return defaultProvider();
}

QList<AgentRegistry::ProviderRef> AgentRegistry::crownable()
{
    QList<ProviderRef> result;
    for (const ProviderRef &candidate : all()) {
        if (candidate->canBeCrowned())
            result.append(candidate);
    }
    return result;
}
