#pragma once
// What the system knows of Codex's stalled logins: the turn-error line of its terminal
// log that names the thread whose access token could not be refreshed, and the rollout
// line that shows the session answering again. Keeps no state.

#include "Agent/Watchers/AgentStallDetector.h"

#include <QDateTime>
#include <QString>
#include <QStringView>

#include <optional>

namespace CodexStallDetector {

// A stall tied to the Codex session (thread) its log line names.
struct Hit
{
    QString sessionID;
    AgentStallDetector::Stall stall; // auth; uuid = the turn id

    bool operator==(const Hit &other) const = default;
};

// The time that begins a log line: its first word, a fraction cut to milliseconds.
std::optional<QDateTime> parseTimestamp(QStringView line);
// The auth hit one log line records, or nothing.
std::optional<Hit> hitInLogLine(QStringView line);
// Whether one rollout line is a message of the agent.
bool isAlive(QStringView rolloutLine);

}
