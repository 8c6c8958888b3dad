/*
 * Reads, stores and removes a per-agent executable path in the user defaults, trimming it in both
 * directions.
 */
#include "Agent/Providers/AgentBinaryOverride.h"

#include "Platform/UserDefaults.h"

QString AgentBinaryOverride::key(const QString &agentID)
{
    return QStringLiteral("Quorvane.binaryPath.") + agentID;
}

std::optional<QString> AgentBinaryOverride::path(const QString &agentID)
{
    const std::optional<QString> stored = UserDefaults::standard().stringValue(key(agentID));
    if (!stored)
        return std::nullopt;
    // Trimmed again on reading, so a blank value stored by other means than set() also counts as
    // absent.
    const QString trimmed = stored->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

void AgentBinaryOverride::set(const std::optional<QString> &path, const QString &agentID)
{
    // An absent path becomes an empty string, so it shares the removal branch with blank text.
    const QString trimmed = path ? path->trimmed() : QString();
    if (trimmed.isEmpty())
        UserDefaults::standard().remove(key(agentID));
    else
        UserDefaults::standard().setValue(key(agentID), trimmed);
}
