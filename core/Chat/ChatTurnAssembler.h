#pragma once
// Folds a chat feed's events into row changes: all tool calls of one turn become one
// collapsible group with its timing, and every crown text gives the turn's footer anew.
// Holds no views. One per chat view, main thread.

#include "Chat/ChatMessage.h"

#include <QDateTime>
#include <QList>

#include <optional>

struct ChatToolGroup
{
    QList<ToolCall> calls;
    std::optional<QDateTime> firstCallAt;
    std::optional<QDateTime> lastResultAt;

    void add(const ToolCall &call, const std::optional<QDateTime> &at);
    // "3 tool calls · 4.2s"
    QString title() const;
    bool operator==(const ChatToolGroup &other) const = default;
};

struct ChatTurnFooter
{
    std::optional<QDateTime> startedAt;
    std::optional<QDateTime> endedAt;

    // "Answered in 12s · just now"
    QString text(const QDateTime &now) const;
    bool operator==(const ChatTurnFooter &other) const = default;
};

class ChatTurnAssembler
{
public:
    struct Change
    {
        enum class Kind { owner, notice, crown, toolGroupOpened, toolGroupUpdated, footer };
        Kind kind;
        std::optional<ChatMessage> message;
        std::optional<ChatToolGroup> group;
        std::optional<ChatTurnFooter> footer;
        bool operator==(const Change &other) const = default;
    };

    QList<Change> consume(const ChatFeedEvent &event);
    QList<Change> consume(const ChatMessage &message);

    const std::optional<ChatToolGroup> &group() const { return m_group; }

private:
    std::optional<ChatToolGroup> m_group;
    std::optional<QDateTime> m_turnStartedAt;
};
