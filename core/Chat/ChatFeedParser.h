#pragma once
// Turns one line of a Claude Code transcript into chat content: the owner's messages
// (slash commands included), the crown's texts and tool calls, notices, and the moments
// tool results arrived. Delivers each message once within the last 2000 ids. One owner,
// one thread; a new parser is the reset.

#include "Chat/ChatMessage.h"

#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

#include <deque>
#include <optional>

class ChatFeedParser
{
public:
    static constexpr qsizetype rememberedIDs = 2000;
    static constexpr qsizetype summaryLimit = 160;

    QList<ChatMessage> consume(const QString &line);
    QList<ChatFeedEvent> consumeEvents(const QString &line);

    // The cheap textual test every line passes before it is parsed as JSON.
    static bool couldBeConversation(const QString &line);
    static std::optional<QDateTime> toolResultTimestamp(const QString &line);
    static std::optional<QString> userText(const QJsonObject &message);
    static std::optional<ChatMessage> ownerRow(const QString &id, const QString &text,
                                               const std::optional<QDateTime> &timestamp);
    static std::optional<QString> tagContent(const QString &name, const QString &text);
    static std::optional<QDateTime> timestamp(const QJsonObject &line);

    qsizetype rememberedCount() const { return qsizetype(m_seenOrder.size()); }

private:
    QList<ChatMessage> emitOnce(const QList<ChatMessage> &messages);

    QSet<QString> m_seenIDs;
    std::deque<QString> m_seenOrder;
    qint64 m_anonymousCounter = 0;
};
