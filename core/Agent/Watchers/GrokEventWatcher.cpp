/*
 * Turns words read from a session's event file into stall and alive reports. The constructor
 * queues the opening of a tailer on the stall channel's queue; the tailer hands its lines to
 * consume(), which switches the channel's gate and reports at each switch. Queued steps hold the
 * state weakly, so they do nothing once it is gone. Handlers and re-arming go straight to the
 * channel.
 */
#include "Agent/Watchers/GrokEventWatcher.h"

#include "Agent/Terminal/GrokStateMonitor.h"
#include "Agent/Watchers/JSONLTailer.h"
#include "Agent/Watchers/StallChannel.h"
#include "Platform/SerialQueue.h"

struct GrokEventWatcher::State
{
    State(const QUuid &id, Now clock)
        : eventPath(GrokStateMonitor::eventPath(id))
        , now(clock ? std::move(clock) : Now(&QDateTime::currentDateTimeUtc))
        , stall(StallChannel::make(QStringLiteral("com.quorvane.grok-events"), QDateTime(),
                                  StallChannel::AfterStop::delivered))
    {
    }

    const QString eventPath;
    const Now now;
    const std::shared_ptr<StallChannel> stall;
    // Queue only.
    std::unique_ptr<JSONLTailer> tailer;

    void consume(const QStringList &lines)
    {
        AgentStallGate &gate = stall->gate();
        for (const QString &line : lines) {
            const QString word = line.trimmed();
            // The gate makes repeats silent: from an armed gate, the lines authfail, authfail,
            // tool, tool give one stall and one sign of life. A tool line while the gate is armed
            // reports nothing.
            if (word == QLatin1String("authfail") && gate.isArmed()) {
                gate.setArmed(false);
                AgentStallDetector::Stall found;
                found.reason = AgentStallDetector::Reason::auth;
                found.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
                found.timestamp = now();
                found.text = QLatin1String(stallText);
                stall->deliverStall(found);
            } else if (word == QLatin1String("tool") && !gate.isArmed()) {
                gate.setArmed(true);
                stall->deliverAlive();
            }
        }
    }
};

GrokEventWatcher::GrokEventWatcher(const QUuid &sessionID, Now now)
    : d(std::make_shared<State>(sessionID, std::move(now)))
{
    d->stall->queue()->async([weak = std::weak_ptr<State>(d)] {
        const auto me = weak.lock();
        if (!me || me->tailer)
            return;
        // The state owns the tailer, which keeps this callback; a strong capture here would be a
        // cycle that keeps both alive.
        me->tailer = GrokStateMonitor::followEventFile(me->eventPath, me->stall->queue()->context(),
                                                       [weak](const QStringList &lines) {
                                                           if (const auto inner = weak.lock())
                                                               inner->consume(lines);
                                                       });
    });
}

GrokEventWatcher::~GrokEventWatcher()
{
    stop();
    // d is still held here, so the step that stop() handed over can lock its weak reference while
    // finish() runs.
    d->stall->finish();
}

void GrokEventWatcher::stop()
{
    // The tailer's timers and notifier belong to the queue's thread, so its end is handed to the
    // channel instead of being done here.
    d->stall->stop([weak = std::weak_ptr<State>(d)] {
        if (const auto me = weak.lock()) {
            if (me->tailer)
                me->tailer->stop();
            me->tailer.reset();
        }
    });
}

StallReporting::StallHandler GrokEventWatcher::onStall() const
{
    return d->stall->onStall();
}

void GrokEventWatcher::setOnStall(StallHandler handler)
{
    d->stall->setOnStall(std::move(handler));
}

StallReporting::AliveHandler GrokEventWatcher::onAlive() const
{
    return d->stall->onAlive();
}

void GrokEventWatcher::setOnAlive(AliveHandler handler)
{
    d->stall->setOnAlive(std::move(handler));
}

void GrokEventWatcher::rearmStallGate()
{
    d->stall->rearm();
}

QString GrokEventWatcher::eventPath() const
{
    return d->eventPath;
}
