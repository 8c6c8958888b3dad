/*
 * Builds message values; a tool message's text is its call's folded line, computed once, so later
 * edits to the call do not reach it.
 */
#include "Chat/ChatMessage.h"

QString ToolCall::foldedLine() const
{
    return summary.isEmpty() ? displayName : displayName + QStringLiteral("  ") + summary;
}

ChatMessage ChatMessage::tool(const QString &id, const ToolCall &call, const std::optional<QDateTime> &timestamp)
{
    return {id, Kind::tool, call, call.foldedLine(), timestamp};
}

// Leaves toolCall empty, so a message of Kind::tool must come from tool() instead.
ChatMessage ChatMessage::make(const QString &id, Kind kind, const QString &text,
                              const std::optional<QDateTime> &timestamp)
{
    return {id, kind, std::nullopt, text, timestamp};
}
