/*
 * Keeps sent messages in a list in sending order, from record until resolve or remove takes them
 * out. In between, the mark and note methods move the flags: queued and pickedUp each keep an
 * entry from going stale, and undelivered says that the wait ran out or the send failed. Callers
 * get copies of the entries, so a change must come back in by id or ticket.
 */
#include "Chat/ChatPendingEcho.h"

QString ChatPendingEcho::trimmed(const QString &text)
{
    // QString::trimmed() counts exactly white space and line breaks.
    return text.trimmed();
}

// The pointer leads into entries and holds only until the list is next changed.
ChatPendingEcho::Entry *ChatPendingEcho::find(qint64 id)
{
    for (Entry &e : entries) {
        if (e.id == id)
            return &e;
    }
    return nullptr;
}

std::optional<ChatPendingEcho::Entry> ChatPendingEcho::record(const QString &text, const QDateTime &sentAt,
                                                              bool queued, std::optional<qint64> ticket,
                                                              bool agentBusy)
{
    const QString body = trimmed(text);
    if (body.isEmpty())
        return std::nullopt;
    Entry e;
    e.id = nextID;
    e.text = body;
    e.sentAt = sentAt;
    e.queued = queued;
    e.ticket = ticket;
    // Lets noteAgentWorking take the next work as a sign of receipt; work already running, or a
    // text still queued, would prove nothing.
    e.sentWhileIdle = !queued && !agentBusy;
    entries.append(e);
    ++nextID;
    return e;
}

QString ChatPendingEcho::echoForm(const QString &text)
{
    // The agent composes accents (NFC) and writes each tab as four blanks before it
    // writes the text back; without this a message with either never met its echo and
    // stood as not delivered, offering to send it twice.
    return trimmed(text.normalized(QString::NormalizationForm_C).replace(u'\t', QLatin1String("    ")));
}

std::optional<ChatPendingEcho::Entry> ChatPendingEcho::resolve(const QString &text)
{
    const QString body = echoForm(text);
    // Flags are not looked at, so a queued or undelivered entry can match too. With "yes" sent
    // twice, the first echo takes the older entry and the second the newer.
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (echoForm(entries[i].text) == body)
            return entries.takeAt(i);
    }
    return std::nullopt;
}

QList<ChatPendingEcho::Entry> ChatPendingEcho::queuedEntries() const
{
    QList<Entry> out;
    for (const Entry &e : entries) {
        if (e.queued)
            out.append(e);
    }
    return out;
}

std::optional<ChatPendingEcho::Entry> ChatPendingEcho::markSent(qint64 id, const QDateTime &sentAt, bool agentBusy)
{
    Entry *e = find(id);
    if (!e)
        return std::nullopt;
    // Unlike markResent, this leaves ticket, undelivered and pickedUp as they were.
    e->queued = false;
    e->sentAt = sentAt;
    e->sentWhileIdle = !agentBusy;
    return *e;
}

std::optional<ChatPendingEcho::Entry> ChatPendingEcho::markResent(qint64 id, const QDateTime &sentAt, bool queued,
                                                                  std::optional<qint64> ticket, bool agentBusy)
{
    Entry *e = find(id);
    if (!e)
        return std::nullopt;
    e->sentAt = sentAt;
    e->undelivered = false;
    e->pickedUp = false;
    e->queued = queued;
    e->ticket = ticket;
    e->sentWhileIdle = !queued && !agentBusy;
    return *e;
}

QList<ChatPendingEcho::Entry> ChatPendingEcho::markStale(const QDateTime &now, double timeoutSeconds, bool agentBusy)
{
    QList<Entry> changed;
    // Waiting time still adds up while the agent is busy: with a timeout of 30, an entry sent 60
    // seconds ago goes stale at the first call that finds the agent idle.
    if (agentBusy)
        return changed;
    for (Entry &e : entries) {
        if (e.undelivered || e.queued || e.pickedUp)
            continue;
        if (double(e.sentAt.msecsTo(now)) / 1000.0 >= timeoutSeconds) {
            e.undelivered = true;
            changed.append(e);
        }
    }
    return changed;
}

std::optional<ChatPendingEcho::Entry> ChatPendingEcho::markUndelivered(qint64 ticket)
{
    for (Entry &e : entries) {
        if (!e.ticket || *e.ticket != ticket || e.queued)
            continue;
        // Already marked gives the same answer as an unknown ticket, so the caller sees a change
        // only once.
        if (e.undelivered)
            return std::nullopt;
        e.undelivered = true;
        e.pickedUp = false;
        // Keeps noteAgentWorking from withdrawing this mark, as it may withdraw one that markStale
        // set from elapsed time alone.
        e.sentWhileIdle = false;
        return e;
    }
    return std::nullopt;
}

QList<ChatPendingEcho::Entry> ChatPendingEcho::noteAgentWorking()
{
    QList<Entry> withdrawn;
    for (Entry &e : entries) {
        if (!e.sentWhileIdle || e.queued || e.pickedUp)
            continue;
        e.pickedUp = true;
        // The agent started after all, so the mark set by the timeout no longer holds.
        if (e.undelivered) {
            e.undelivered = false;
            withdrawn.append(e);
        }
    }
    return withdrawn;
}

void ChatPendingEcho::noteForeignTurn()
{
    // Clearing pickedUp opens the entries to markStale again; an undelivered mark already set
    // stays.
    for (Entry &e : entries) {
        e.pickedUp = false;
        e.sentWhileIdle = false;
    }
}

std::optional<ChatPendingEcho::Entry> ChatPendingEcho::entry(qint64 id) const
{
    for (const Entry &e : entries) {
        if (e.id == id)
            return e;
    }
    return std::nullopt;
}

bool ChatPendingEcho::remove(qint64 id)
{
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (entries[i].id == id) {
            entries.removeAt(i);
            return true;
        }
    }
    return false;
}
