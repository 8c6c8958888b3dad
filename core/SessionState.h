#pragma once
// What an agent in one tab is doing, as its state monitor reads it. The raw values are
// the case names; they appear in traces, notifications and host messages.

#include <QString>

#include <optional>

enum class SessionState { generating, thinking, userInput, idle, needsAttention, exited };

QString sessionStateRawValue(SessionState state);
std::optional<SessionState> sessionStateFromRawValue(const QString &raw);

// generating and thinking: the agent is working.
inline bool sessionStateIsBusy(SessionState state)
{
    return state == SessionState::generating || state == SessionState::thinking;
}
