#pragma once
// One status-line document of a Claude Code session as the relay delivered it: model,
// effort, context, cost and limits. Plain values; absent fields were not in the document.

#include "Agent/Limits/AgentLimits.h"

#include <QString>

#include <optional>

struct ClaudeStatusLineSnapshot
{
    std::optional<QString> sessionID;
    std::optional<QString> transcriptPath;
    std::optional<QString> modelID;
    std::optional<QString> modelDisplayName;
    std::optional<QString> version;
    std::optional<QString> effort;
    std::optional<double> contextUsedPercent;
    std::optional<qint64> contextTokens;
    std::optional<qint64> contextWindowSize;
    std::optional<AgentLimits> limits;
    std::optional<double> costUSD;
    std::optional<qint64> durationMS;
    std::optional<qint64> linesAdded;
    std::optional<qint64> linesRemoved;
};
