/*
 * Maps each stall agent to its text id and back; the switch is the one table that both directions
 * read.
 */
#include "Agent/Watchers/StallAgent.h"

QString stallAgentRawValue(StallAgent agent)
{
    switch (agent) {
    case StallAgent::claude:
        return QStringLiteral("claude");
    case StallAgent::codex:
        return QStringLiteral("codex");
    case StallAgent::grok:
        return QStringLiteral("grok");
    }
    // Reached only by a value outside the three enumerators.
    return {};
}

std::optional<StallAgent> stallAgentFromRawValue(const QString &providerId)
{
    for (StallAgent agent : {StallAgent::claude, StallAgent::codex, StallAgent::grok}) {
        if (stallAgentRawValue(agent) == providerId)
            return agent;
    }
    return std::nullopt;
}
