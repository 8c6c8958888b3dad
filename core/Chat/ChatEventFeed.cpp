#include "Chat/ChatEventFeed.h"

#include <QMetaObject>

void ChatEventFeed::deliverReset()
{
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_onReset)
                m_onReset();
        },
        Qt::QueuedConnection);
}

void ChatEventFeed::deliverEvents(const QList<ChatFeedEvent> &events)
{
    if (events.isEmpty())
        return;
    QMetaObject::invokeMethod(
        this,
        [this, events] {
            if (m_onEvents)
                m_onEvents(events);
        },
        Qt::QueuedConnection);
}
