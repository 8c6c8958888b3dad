/*
 * Prefixes each tool name with its server: "board" and "list" give "mcp__board__list".
 */
#include "Agent/Providers/CrownSpec.h"

QStringList CrownSpec::namespacedToolNames() const
{
    QStringList names;
    names.reserve(toolNames.size());
    for (const QString &tool : toolNames)
        names.append(QStringLiteral("mcp__") + serverName + QStringLiteral("__") + tool);
    return names;
}
