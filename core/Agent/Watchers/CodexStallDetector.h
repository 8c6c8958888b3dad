#pragma once
// What the system knows of Codex's stalled logins: the turn-error line of its terminal
// log (or record of its log database) that names the thread whose access token could
// not be refreshed or whose request was refused with 401, and the rollout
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

// One record of the log database later releases keep instead of the text log.
struct LogRecord
{
    QDateTime time;
    QString target;   // the module that logged, e.g. "codex_core::session::turn"
    QString body;     // the spans, ": " and the message
    QString threadID; // may be empty
};
// The auth hit one record holds, by the same rules as a text line's.
std::optional<Hit> hitInLogRecord(const LogRecord &record);
// The hit of a failed-login message: the thread (knownThread, else the first "thread_id="
// or "thread.id=" of text) and the turn ("turn.id=") it names.
std::optional<Hit> hitIn(QStringView text, const QString &knownThread, const QDateTime &at, QStringView message);
// Whether one rollout line is a message of the agent.
bool isAlive(QStringView rolloutLine);

}
