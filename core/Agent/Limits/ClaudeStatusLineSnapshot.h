#pragma once
// One status document of a Claude Code session, parsed: model, effort, context use,
// cost and the account's limits as Claude Code reported them on a status-line tick.
// Every field stands alone; a member of the wrong type leaves only its field empty.

#include "Agent/Limits/AgentLimits.h"

#include <QByteArray>
#include <QString>

#include <optional>

struct ClaudeStatusLineSnapshot
{
    std::optional<QString> sessionID; // Claude Code's own conversation id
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

    bool operator==(const ClaudeStatusLineSnapshot &other) const = default;

    // Absent unless the bytes are JSON whose top level is an object.
    static std::optional<ClaudeStatusLineSnapshot> parse(const QByteArray &data);
};
