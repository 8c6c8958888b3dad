#pragma once
// Adopted by usage watchers that can tell an agent stalled on a failed login, and when it
// answers again. Callbacks are set on the main thread and called there.

#include "Agent/Watchers/AgentStallDetector.h"

#include <functional>

class StallReporting
{
public:
    using StallHandler = std::function<void(const AgentStallDetector::Stall &stall)>;
    using AliveHandler = std::function<void()>;

    virtual ~StallReporting() = default;
    virtual StallHandler onStall() const = 0;
    virtual void setOnStall(StallHandler handler) = 0;
    virtual AliveHandler onAlive() const = 0;
    virtual void setOnAlive(AliveHandler handler) = 0;
    // Lets the next new stall through; the one reported last stays blocked.
    virtual void rearmStallGate() = 0;
    // The agent's screen as its state monitor read it, for agents that show a stall there
    // before they record it. Main thread.
    virtual void observeScreen(const QString &) {}
};
