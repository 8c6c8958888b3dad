#pragma once
// The values that travel from a transcript reader to the chat rows: one tool use of the
// agent, one row's worth of transcript content, and what a feed delivers (a message, or
// the moment a tool result arrived). Plain values, copied freely between threads.

#include <QDateTime>
#include <QString>

#include <optional>

struct ToolCall
{
    QString name;        // as the transcript gives it ("Bash", "mcp__server__tool")
    QString displayName; // the name to show
    QString summary;     // one line, at most 160 characters and "…"
    QString detail;      // the input, pretty JSON cut at 4000 characters and "…"

    // displayName, or displayName, two blanks and the summary.
    QString foldedLine() const;
    bool operator==(const ToolCall &other) const = default;
};

struct ChatMessage
{
    enum class Kind { tool, owner, crown, notice };

    QString id;
    Kind kind = Kind::owner;
    std::optional<ToolCall> toolCall; // present exactly for Kind::tool
    QString text;
    std::optional<QDateTime> timestamp;

    static ChatMessage tool(const QString &id, const ToolCall &call, const std::optional<QDateTime> &timestamp);
    static ChatMessage make(const QString &id, Kind kind, const QString &text,
                            const std::optional<QDateTime> &timestamp);
    bool operator==(const ChatMessage &other) const = default;
};

struct ChatFeedEvent
{
    enum class Kind { message, toolResult };

    Kind kind = Kind::message;
    std::optional<ChatMessage> message; // Kind::message
    QDateTime at;                       // Kind::toolResult

    static ChatFeedEvent fromMessage(const ChatMessage &message) { return {Kind::message, message, {}}; }
    static ChatFeedEvent toolResult(const QDateTime &at) { return {Kind::toolResult, std::nullopt, at}; }
    bool operator==(const ChatFeedEvent &other) const = default;
};
