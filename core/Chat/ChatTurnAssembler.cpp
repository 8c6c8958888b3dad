/*
 * Turns each feed event into the row changes it causes, holding just the open tool group and the
 * start time of the turn. An owner message or a notice begins a turn and drops the group; tool
 * calls and results then build up a new one. Changes carry copies of the whole group, so a row can
 * be redrawn from the latest change alone. Events must come in transcript order, since a call
 * joins whichever group is open.
 */
#include "Chat/ChatTurnAssembler.h"

#include "Chat/ChatTimeFormat.h"

#include <algorithm>

void ChatToolGroup::add(const ToolCall &call, const std::optional<QDateTime> &at)
{
    calls << call;
    // A first call without a time leaves this open for the next call that has one.
    if (!firstCallAt)
        firstCallAt = at;
}

QString ChatToolGroup::title() const
{
    QString title = calls.size() == 1 ? QStringLiteral("1 tool call")
                                      : QString::number(calls.size()) + QStringLiteral(" tool calls");
    if (firstCallAt && lastResultAt) {
        title += QStringLiteral(" \u00B7 ")
                 + ChatTimeFormat::duration(std::max(0.0, ChatTimeFormat::secondsBetween(*firstCallAt, *lastResultAt)));
    }
    return title;
}

QString ChatTurnFooter::text(const QDateTime &now) const
{
    QStringList parts;
    if (startedAt && endedAt) {
        parts << QStringLiteral("Answered in ")
                     + ChatTimeFormat::duration(std::max(0.0, ChatTimeFormat::secondsBetween(*startedAt, *endedAt)));
    }
    if (endedAt)
        parts << ChatTimeFormat::relative(*endedAt, now);
    return parts.join(QStringLiteral(" \u00B7 "));
}

QList<ChatTurnAssembler::Change> ChatTurnAssembler::consume(const ChatFeedEvent &event)
{
    if (event.kind == ChatFeedEvent::Kind::message && event.message)
        return consume(*event.message);
    // A result with no group open has no row to update and is dropped.
    if (event.kind != ChatFeedEvent::Kind::toolResult || !m_group)
        return {};
    // Keeps the latest time, so results arriving out of order cannot shorten the group's duration.
    if (!m_group->lastResultAt || *m_group->lastResultAt < event.at)
        m_group->lastResultAt = event.at;
    return {{Change::Kind::toolGroupUpdated, std::nullopt, m_group, std::nullopt}};
}

QList<ChatTurnAssembler::Change> ChatTurnAssembler::consume(const ChatMessage &message)
{
    using K = Change::Kind;
    switch (message.kind) {
    case ChatMessage::Kind::owner:
    case ChatMessage::Kind::notice:
        m_group.reset();
        // Taken even when absent, so an earlier turn's start never leaks into this footer, which
        // then omits "Answered in".
        m_turnStartedAt = message.timestamp;
        return {{message.kind == ChatMessage::Kind::owner ? K::owner : K::notice, message, std::nullopt, std::nullopt}};
    case ChatMessage::Kind::crown:
        // The group stays open, so calls after this text still join it. Each footer counts from
        // the turn's start: texts 5 and 12 seconds in give "5.0s", then "12s".
        return {{K::crown, message, std::nullopt, std::nullopt},
                {K::footer, std::nullopt, std::nullopt, ChatTurnFooter{m_turnStartedAt, message.timestamp}}};
    case ChatMessage::Kind::tool: {
        // A tool message without its call still counts as one, with empty fields.
        const ToolCall call = message.toolCall.value_or(ToolCall{});
        if (!m_group) {
            m_group = ChatToolGroup{};
            m_group->add(call, message.timestamp);
            return {{K::toolGroupOpened, std::nullopt, m_group, std::nullopt}};
        }
        m_group->add(call, message.timestamp);
        return {{K::toolGroupUpdated, std::nullopt, m_group, std::nullopt}};
    }
    }
    return {};
}
