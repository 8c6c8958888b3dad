#pragma once
// Reads Claude Code's usage screen (text meant for people, possibly with terminal escapes
// and box frames) into account limits: per window a line naming it, "N% used" and an
// optional "resets <date> (<zone>)". Pure functions; any thread.

#include "Agent/Limits/AgentLimits.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace ClaudeUsageCLI {
enum class Row { fiveHour, weekly, weeklyOpus, weeklySonnet, other };

// Absent when the screen reports "Failed to load usage data" or holds no window.
std::optional<AgentLimits> parse(const QString &text, const QDateTime &now);
// The reset time given after "resets" on the line, in the zone it names (else the
// system's); fields the text does not give are zero, the year comes from `now`.
std::optional<QDateTime> resetDate(const QString &line, const QDateTime &now);
QString stripDecoration(const QString &text);
Row classify(const QString &line);
}
