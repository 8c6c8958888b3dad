#pragma once
// The chat's ledger of the owner's messages between sending and their echo in the
// transcript: whether the send queue still holds each, when it was last handed to the
// session, whether the agent visibly started on it, and whether it must show as not
// delivered. A plain value with no timers or views; the chat view calls it on the main
// thread and turns the entries it gets back into its pending rows.

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

class ChatPendingEcho
{
public:
    struct Entry
    {
        qint64 id = 0;
        QString text;
        QDateTime sentAt;
        bool undelivered = false;
        bool queued = false;
        std::optional<qint64> ticket;
        bool sentWhileIdle = false;
        bool pickedUp = false;

        bool operator==(const Entry &other) const = default;
    };

    // The owner may empty this outright (a feed that starts over); ids keep rising.
    QList<Entry> entries;
    qint64 nextID = 1;

    // Nothing for a text that is blank once trimmed; no id is used up then.
    std::optional<Entry> record(const QString &text, const QDateTime &sentAt, bool queued,
                                std::optional<qint64> ticket, bool agentBusy);
    // Removes and returns the oldest entry whose text the echo equals, both in their
    // echo form.
    std::optional<Entry> resolve(const QString &text);
    // A text as its echo is compared: composed accents, tabs as four blanks, trimmed.
    static QString echoForm(const QString &text);
    QList<Entry> queuedEntries() const;
    std::optional<Entry> markSent(qint64 id, const QDateTime &sentAt, bool agentBusy);
    std::optional<Entry> markResent(qint64 id, const QDateTime &sentAt, bool queued, std::optional<qint64> ticket,
                                    bool agentBusy);
    // The written entries sent at least `timeoutSeconds` before `now` and neither picked
    // up nor marked yet; nothing while the agent is busy.
    QList<Entry> markStale(const QDateTime &now, double timeoutSeconds, bool agentBusy);
    std::optional<Entry> markUndelivered(qint64 ticket);
    // Picks up what was sent while idle; returns those whose not-delivered mark went.
    QList<Entry> noteAgentWorking();
    // An owner message the ledger did not send: later work is no answer to its entries.
    void noteForeignTurn();
    std::optional<Entry> entry(qint64 id) const;
    bool remove(qint64 id);

    static QString trimmed(const QString &text);

private:
    Entry *find(qint64 id);
};
