#pragma once
// One usage reading of one agent session, made by its usage watcher. Token counts are
// running totals that replace earlier ones; an absent field leaves the reader's value.

#include "Agent/Limits/AgentLimits.h"

#include <QString>

#include <optional>

struct UsageSnapshot
{
    qint64 tokensIn = 0;
    qint64 tokensOut = 0;
    std::optional<QString> model;
    std::optional<AgentLimits> limits;
    std::optional<double> contextPercent;
    std::optional<QString> sessionID;      // the agent's own conversation id
    std::optional<QString> transcriptPath; // transcript or rollout file of the reading
};
