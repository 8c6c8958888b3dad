#pragma once
// What a chat feed hands its view, as text in delivery order: "reset", "m:<message text>"
// and "result" (a tool result), with the number of event batches.

#include "Chat/ChatEventFeed.h"

#include <QStringList>

struct ChatFeedRecorder
{
    QStringList log;
    int batches = 0;

    void wire(ChatEventFeed &feed)
    {
        feed.setOnReset([this] { log << QStringLiteral("reset"); });
        feed.setOnEvents([this](const QList<ChatFeedEvent> &events) {
            ++batches;
            for (const ChatFeedEvent &e : events)
                log << (e.kind == ChatFeedEvent::Kind::message ? QStringLiteral("m:") + e.message->text
                                                               : QStringLiteral("result"));
        });
    }
    qsizetype messages() const { return log.filter(QStringLiteral("m:")).size(); }
};
