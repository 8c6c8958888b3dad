#include "Agent/Watchers/GrokEventWatcher.h"

#include "Agent/Terminal/GrokStateMonitor.h"
#include "Agent/Watchers/JSONLTailer.h"
#include "Platform/MainQueue.h"
#include "Platform/SerialQueue.h"

struct GrokEventWatcher::State
{
    State(const QUuid &id, Now clock)
        : eventPath(GrokStateMonitor::eventPath(id))
        , now(clock ? std::move(clock) : Now(&QDateTime::currentDateTimeUtc))
        , queue(std::make_unique<SerialQueue>(QStringLiteral("com.quorvane.grok-events")))
    {
    }

    const QString eventPath;
    const Now now;
    StallHandler onStall; // main thread only
    AliveHandler onAlive; // main thread only
    // Queue only.
    bool stallGateOpen = true;
    std::unique_ptr<JSONLTailer> tailer;
    std::unique_ptr<SerialQueue> queue;

    void consume(const std::shared_ptr<State> &self, const QStringList &lines)
    {
        const std::weak_ptr<State> weak = self;
        for (const QString &line : lines) {
            const QString word = line.trimmed();
            if (word == QLatin1String("authfail") && stallGateOpen) {
                stallGateOpen = false;
                AgentStallDetector::Stall stall;
                stall.reason = AgentStallDetector::Reason::auth;
                stall.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
                stall.timestamp = now();
                stall.text = QLatin1String(stallText);
                MainQueue::async([weak, stall] {
                    const auto me = weak.lock();
                    if (me && me->onStall)
                        me->onStall(stall);
                });
            } else if (word == QLatin1String("tool") && !stallGateOpen) {
                stallGateOpen = true;
                MainQueue::async([weak] {
                    const auto me = weak.lock();
                    if (me && me->onAlive)
                        me->onAlive();
                });
            }
        }
    }
};

GrokEventWatcher::GrokEventWatcher(const QUuid &sessionID, Now now)
    : d(std::make_shared<State>(sessionID, std::move(now)))
{
    d->queue->async([weak = std::weak_ptr<State>(d)] {
        const auto me = weak.lock();
        if (!me || me->tailer)
            return;
        me->tailer = GrokStateMonitor::followEventFile(me->eventPath, me->queue->context(),
                                                       [weak](const QStringList &lines) {
                                                           if (const auto inner = weak.lock())
                                                               inner->consume(inner, lines);
                                                       });
    });
}

GrokEventWatcher::~GrokEventWatcher()
{
    stop();
    d->queue->sync([] {});
    d->queue.reset();
}

void GrokEventWatcher::stop()
{
    d->queue->async([weak = std::weak_ptr<State>(d)] {
        if (const auto me = weak.lock()) {
            if (me->tailer)
                me->tailer->stop();
            me->tailer.reset();
        }
    });
}

StallReporting::StallHandler GrokEventWatcher::onStall() const
{
    return d->onStall;
}

void GrokEventWatcher::setOnStall(StallHandler handler)
{
    d->onStall = std::move(handler);
}

StallReporting::AliveHandler GrokEventWatcher::onAlive() const
{
    return d->onAlive;
}

void GrokEventWatcher::setOnAlive(AliveHandler handler)
{
    d->onAlive = std::move(handler);
}

void GrokEventWatcher::rearmStallGate()
{
    d->queue->async([weak = std::weak_ptr<State>(d)] {
        if (const auto me = weak.lock())
            me->stallGateOpen = true;
    });
}

QString GrokEventWatcher::eventPath() const
{
    return d->eventPath;
}
