#pragma once
// How a crown's agent reaches the orchestration bridge: the server name its tools appear
// under, the command, arguments and environment that start the bridge, the crown's system
// prompt, its tools and its session. Each provider turns it into its own arguments.

#include <QMap>
#include <QString>
#include <QStringList>
#include <QUuid>

struct CrownSpec
{
    QString serverName;
    QString bridgeCommand;
    QStringList bridgeArgs;
    QMap<QString, QString> bridgeEnv; // ordered by key, code point order
    QString systemPrompt;
    QStringList toolNames;
    QUuid sessionID; // the crown's tab; names its scratch files

    // "mcp__<serverName>__<tool>" per tool, in order: how agents name MCP tools in
    // their permission settings.
    QStringList namespacedToolNames() const;
};
