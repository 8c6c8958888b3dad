#pragma once
// One metered agent account for the usage meters and popover: its name, id, colour and
// the limits service that feeds it. A host mirror builds specs of the same shape.

#include <QColor>
#include <QList>
#include <QString>

#include <memory>

class AgentLimitsService;

struct QRVNUsageAgentSpec
{
    QString title;   // "Claude", "Codex"
    QString agentID; // "claude", "codex"
    QColor color;
    std::shared_ptr<AgentLimitsService> service;

    // Registered providers with a limits service that count as installed, in registry
    // order; read anew on every call.
    static QList<QRVNUsageAgentSpec> all();
};
