#pragma once
// The worker events that are relayed to a worker's crown: it exited, it stalled, or it
// finished a turn.

#include "Agent/Watchers/AgentStallDetector.h"

#include <QtGlobal>

#include <optional>

namespace OrchestratorNotify {
struct Event
{
    enum class Kind { exited, stalled, turnFinished };
    Kind kind = Kind::turnFinished;
    std::optional<qint32> exitCode;            // exited
    AgentStallDetector::Reason reason{};       // stalled

    static Event exited(std::optional<qint32> code) { return {Kind::exited, code, {}}; }
    static Event stalled(AgentStallDetector::Reason reason) { return {Kind::stalled, std::nullopt, reason}; }
    static Event turnFinished() { return {Kind::turnFinished, std::nullopt, {}}; }
    bool operator==(const Event &other) const = default;
};
}
