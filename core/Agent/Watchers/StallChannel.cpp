/*
 * Carries stall and alive reports from a watcher's serial queue to handlers on the main thread,
 * and re-arming of the gate the other way. Stopping raises a flag and queues the shut-down;
 * finishing drains the queue and destroys it.
 */
#include "Agent/Watchers/StallChannel.h"

#include "Platform/MainQueue.h"
#include "Platform/SerialQueue.h"

std::shared_ptr<StallChannel> StallChannel::make(const QString &queueLabel, const QDateTime &notBefore,
                                                 AfterStop afterStop)
{
    return std::shared_ptr<StallChannel>(new StallChannel(queueLabel, notBefore, afterStop));
}

StallChannel::StallChannel(const QString &queueLabel, const QDateTime &notBefore, AfterStop afterStop)
    : m_queue(std::make_unique<SerialQueue>(queueLabel))
    , m_gate(notBefore)
    , m_afterStop(afterStop)
{
}

StallChannel::~StallChannel() = default;

void StallChannel::deliverStall(const AgentStallDetector::Stall &stall)
{
    MainQueue::async([weak = weak_from_this(), stall] {
        const auto me = weak.lock();
        // Checked at delivery, not at posting, so a stop made in between still silences a silent
        // channel.
        if (me && me->delivers() && me->m_onStall)
            me->m_onStall(stall);
    });
}

void StallChannel::deliverAlive()
{
    MainQueue::async([weak = weak_from_this()] {
        const auto me = weak.lock();
        if (me && me->delivers() && me->m_onAlive)
            me->m_onAlive();
    });
}

void StallChannel::rearm()
{
    if (!m_queue)
        return;
    m_queue->async([weak = weak_from_this()] {
        if (const auto me = weak.lock())
            me->m_gate.setArmed(true);
    });
}

void StallChannel::stop(std::function<void()> shutDown)
{
    // Set before the shut-down is queued, so blocks already waiting ahead of it can see the stop.
    m_stopped = true;
    if (m_queue && shutDown)
        m_queue->async(std::move(shutDown));
}

void StallChannel::finish()
{
    if (!m_queue)
        return;
    // On a serial queue this empty block runs after everything queued earlier.
    m_queue->sync([] {});
    m_queue.reset();
}
