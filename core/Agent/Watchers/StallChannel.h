#pragma once
// What every usage watcher that reports login stalls keeps the same way: the serial queue
// it works on, its stall gate (used on that queue only), the stall and alive handlers (set
// and called on the main thread) and the stop that silences them. Held through a
// shared_ptr, so that a report still on its way to the main thread finds the channel gone
// rather than a dangling watcher.

#include "Agent/Watchers/AgentStallGate.h"
#include "Agent/Watchers/StallReporting.h"

#include <QDateTime>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class SerialQueue;

class StallChannel final : public std::enable_shared_from_this<StallChannel>
{
public:
    // Whether reports still on their way are dropped once the watcher is stopped, or only
    // once it is gone.
    enum class AfterStop { silent, delivered };
    // notBefore: the gate's start; stalls recorded earlier are history.
    static std::shared_ptr<StallChannel> make(const QString &queueLabel, const QDateTime &notBefore,
                                              AfterStop afterStop = AfterStop::silent);
    ~StallChannel();
    StallChannel(const StallChannel &) = delete;
    StallChannel &operator=(const StallChannel &) = delete;

    // Null once finished.
    SerialQueue *queue() const { return m_queue.get(); }
    // Queue only.
    AgentStallGate &gate() { return m_gate; }
    bool isStopped() const { return m_stopped; }

    // Main thread.
    StallReporting::StallHandler onStall() const { return m_onStall; }
    void setOnStall(StallReporting::StallHandler handler) { m_onStall = std::move(handler); }
    StallReporting::AliveHandler onAlive() const { return m_onAlive; }
    void setOnAlive(StallReporting::AliveHandler handler) { m_onAlive = std::move(handler); }

    // From the queue: calls the handler on the main thread unless gone (or, when silent
    // after a stop, stopped) by then.
    void deliverStall(const AgentStallDetector::Stall &stall);
    void deliverAlive();

    // Arms the gate on the queue.
    void rearm();
    // shutDown runs on the queue, where the watcher's tailers and timers live.
    void stop(std::function<void()> shutDown);
    // Waits for what is queued (the shut-down included) and ends the queue's thread.
    void finish();

private:
    StallChannel(const QString &queueLabel, const QDateTime &notBefore, AfterStop afterStop);
    bool delivers() const { return !(m_stopped && m_afterStop == AfterStop::silent); }

    std::unique_ptr<SerialQueue> m_queue;
    AgentStallGate m_gate;
    const AfterStop m_afterStop;
    StallReporting::StallHandler m_onStall;
    StallReporting::AliveHandler m_onAlive;
    std::atomic<bool> m_stopped{false};
};
