#pragma once
// What the chat view reads a crown's conversation through: batches of feed events and
// "start over" signals, both on the main thread. The local file feed and the host feed
// implement it.

#include "Chat/ChatMessage.h"

#include <QList>
#include <QObject>

#include <functional>

class Session;

class ChatEventFeed : public QObject
{
public:
    using EventsHandler = std::function<void(const QList<ChatFeedEvent> &events)>;
    using ResetHandler = std::function<void()>;

    explicit ChatEventFeed(QObject *parent = nullptr) : QObject(parent) {}

    void setOnEvents(EventsHandler handler) { m_onEvents = std::move(handler); }
    void setOnReset(ResetHandler handler) { m_onReset = std::move(handler); }

    // Follow that session's conversation; none means follow nothing.
    virtual void follow(Session *session) = 0;
    virtual void stop() = 0;

protected:
    // Safe from any thread: the handler runs later on the main thread, and not at all
    // once this feed is gone.
    void deliverReset();
    void deliverEvents(const QList<ChatFeedEvent> &events);

private:
    EventsHandler m_onEvents;
    ResetHandler m_onReset;
};
