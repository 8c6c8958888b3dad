#pragma once
// Stalls of an agent read from its transcript, rollout or hook events: what one stall is,
// and how a Claude Code transcript line shows a failed login or a normal model reply.
// Keeps no state; the per-session debouncing is AgentStallGate's.

#include <QDateTime>
#include <QString>
#include <QStringView>

#include <optional>

struct AgentStallDetector
{
    // auth: the login expired; sessionStart: the agent never started a conversation.
    enum class Reason { auth, sessionStart };

    struct Stall
    {
        Reason reason = Reason::auth;
        QString uuid; // the failed event's identity; never empty
        QDateTime timestamp;
        QString text; // the agent's error text, trimmed; may be empty

        bool operator==(const Stall &other) const = default;
    };

    // "sessionStart" for a session-start stall, "auth" for every other reason.
    static QString reasonWord(Reason reason);

    // The auth stall one transcript line records, or nothing: a failed reply marked as a
    // login failure, or a system line of a request refused with HTTP 401.
    static std::optional<Stall> parse(QStringView line);
    // The auth stall an interactive Claude Code screen shows while it retries a request
    // refused with HTTP 401 ("401 … · retrying in 16s · attempt 8/10"), which the
    // interactive tool records nowhere until it gives up; `at` is when it was seen.
    static std::optional<Stall> parseScreen(QStringView screen, const QDateTime &at);
    // Whether one transcript line is a normal reply of a real model (sub-agents count).
    static bool isAlive(QStringView line);
};
