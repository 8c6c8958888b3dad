#include "SessionSendQueue.h"

bool SessionSendQueue::Item::isSlashCommand() const
{
    return submit && text.startsWith(QLatin1Char('/')) && !text.contains(QLatin1Char('\n'));
}

SessionSendQueue::Verdict SessionSendQueue::enqueue(const QString &text, bool submit, const QDateTime &now,
                                                    bool atPrompt)
{
    const Item item{nextTicket++, text, submit};
    if (startupSince || awaited) {
        held.append(item);
        return {Verdict::Kind::hold, item};
    }
    if (item.isSlashCommand())
        awaited = Awaited{item, now, atPrompt};
    return {Verdict::Kind::write, item};
}

QList<SessionSendQueue::Item> SessionSendQueue::release(const QDateTime &now, bool atPrompt)
{
    awaited.reset();
    QList<Item> out;
    while (!held.isEmpty()) {
        const Item item = held.takeFirst();
        out.append(item);
        if (item.isSlashCommand()) {
            awaited = Awaited{item, now, atPrompt};
            break;
        }
    }
    return out;
}

QList<SessionSendQueue::Item> SessionSendQueue::startupFinished(const QDateTime &now, bool atPrompt)
{
    if (!startupSince)
        return {};
    startupSince.reset();
    return release(now, atPrompt);
}

QList<SessionSendQueue::Item> SessionSendQueue::promptReturned(const QDateTime &now)
{
    if (!awaited || !awaited->sentAtPrompt)
        return {};
    return release(now, true);
}

QList<SessionSendQueue::Item> SessionSendQueue::localCommandOutput(const std::optional<QDateTime> &recordedAt,
                                                                   const QDateTime &now, bool atPrompt)
{
    if (!awaited)
        return {};
    if (recordedAt && *recordedAt < awaited->sentAt.addSecs(-staleOutputToleranceSeconds))
        return {};
    return release(now, atPrompt);
}

QList<SessionSendQueue::Item> SessionSendQueue::expire(const QDateTime &now, bool atPrompt)
{
    const std::optional<QDateTime> limit = deadline();
    if (!limit || now < *limit)
        return {};
    startupSince.reset();
    return release(now, atPrompt);
}

QList<SessionSendQueue::Item> SessionSendQueue::sendFailed(qint64 ticket, const QDateTime &now, bool atPrompt)
{
    if (!awaited || awaited->item.ticket != ticket)
        return {};
    return release(now, atPrompt);
}

QSet<qint64> SessionSendQueue::heldTickets() const
{
    QSet<qint64> tickets;
    for (const Item &item : held)
        tickets.insert(item.ticket);
    return tickets;
}

bool SessionSendQueue::withdraw(qint64 ticket)
{
    return held.removeIf([ticket](const Item &item) { return item.ticket == ticket; }) > 0;
}

std::optional<QDateTime> SessionSendQueue::deadline() const
{
    if (startupSince)
        return startupSince->addSecs(waitLimitSeconds);
    if (awaited)
        return awaited->sentAt.addSecs(waitLimitSeconds);
    return std::nullopt;
}

void SessionSendQueue::clear()
{
    awaited.reset();
    startupSince.reset();
    held.clear();
}
