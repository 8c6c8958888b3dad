#pragma once
// The per-session rule book for text typed into an agent: every text gets a ticket and is
// either written now or held while the agent starts or while a slash command just typed
// has not shown its effect; held texts go out when the agent is ready, when that command
// could not be sent, or when the wait has lasted 30 s. A plain value: the session passes in the time and whether its agent is at
// its prompt, and arms the time-out itself.

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

struct SessionSendQueue
{
    struct Item
    {
        qint64 ticket = 0;
        QString text;
        bool submit = false;
        bool operator==(const Item &other) const = default;
        // Submitted, begins with "/", no line feed. Only these are ever awaited.
        bool isSlashCommand() const;
    };

    struct Awaited
    {
        Item item;
        QDateTime sentAt;
        bool sentAtPrompt = false;
        bool operator==(const Awaited &other) const = default;
    };

    struct Verdict
    {
        enum class Kind { write, hold };
        Kind kind;
        Item item;
        bool operator==(const Verdict &other) const = default;
    };

    static constexpr qint64 waitLimitSeconds = 30;
    static constexpr qint64 staleOutputToleranceSeconds = 5;

    std::optional<Awaited> awaited;
    std::optional<QDateTime> startupSince;
    QList<Item> held;
    qint64 nextTicket = 1;

    Verdict enqueue(const QString &text, bool submit, const QDateTime &now, bool atPrompt);
    QList<Item> startupFinished(const QDateTime &now, bool atPrompt);
    QList<Item> promptReturned(const QDateTime &now);
    QList<Item> localCommandOutput(const std::optional<QDateTime> &recordedAt, const QDateTime &now,
                                   bool atPrompt);
    QList<Item> expire(const QDateTime &now, bool atPrompt);
    // The text with `ticket` never reached the agent: when it is the awaited command, its
    // effect will not come and the held texts are released as after it.
    QList<Item> sendFailed(qint64 ticket, const QDateTime &now, bool atPrompt);
    QSet<qint64> heldTickets() const;
    // Takes a held text back before it went out: true when `ticket` was still waiting.
    bool withdraw(qint64 ticket);
    // When the current wait ends: startupSince + 30 s, else awaited.sentAt + 30 s.
    std::optional<QDateTime> deadline() const;
    // The agent ended: nothing awaited, not starting, nothing held; tickets go on.
    void clear();

private:
    QList<Item> release(const QDateTime &now, bool atPrompt);
};
