/*
 * Keeps a map entry for a stalled session and decides from dates alone when it may be revived. An
 * entry waits while revivedAt is unset; setRevivedAt ends the wait but leaves the entry, so that
 * markStalled can refuse a stall record from before the revival. revivable only selects and
 * changes nothing: the caller records a revival with setRevivedAt, or the same id is offered
 * again.
 */
#include "Agent/Watchers/AuthStallBook.h"

#include <algorithm>

namespace {
// An unset or invalid date counts as not later, so missing evidence revives nothing.
bool later(const std::optional<QDateTime> &t, const QDateTime &than)
{
    return t && t->isValid() && *t > than;
}
}

QString AuthStallBook::uuidText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

bool AuthStallBook::markStalled(const QUuid &id, StallAgent agent, const QDateTime &at)
{
    const auto it = m_entries.constFind(id);
    // With a revival at 10:05, a stall dated 10:04 or 10:05 is refused; one dated 10:06 replaces
    // the entry and clears revivedAt, so the session waits again.
    if (it != m_entries.cend() && (!it->revivedAt || !(at > *it->revivedAt)))
        return false;
    m_entries.insert(id, Entry{agent, at, std::nullopt});
    return true;
}

bool AuthStallBook::markAlive(const QUuid &id)
{
    return m_entries.remove(id) > 0;
}

void AuthStallBook::forget(const QUuid &id)
{
    m_entries.remove(id);
}

void AuthStallBook::retain(const QSet<QUuid> &liveIDs)
{
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        // erase returns the next position, so only the branch that keeps an entry advances.
        if (liveIDs.contains(it.key()))
            ++it;
        else
            it = m_entries.erase(it);
    }
}

void AuthStallBook::setRevivedAt(const QUuid &id, const QDateTime &at)
{
    const auto it = m_entries.find(id);
    if (it != m_entries.end())
        it->revivedAt = at;
}

std::optional<AuthStallBook::Entry> AuthStallBook::entry(const QUuid &id) const
{
    const auto it = m_entries.constFind(id);
    if (it == m_entries.cend())
        return std::nullopt;
    return *it;
}

QList<QUuid> AuthStallBook::sessionIDs() const
{
    QList<QUuid> ids = m_entries.keys();
    // The map is ordered by QUuid's own comparison, which need not match the order of the text.
    std::sort(ids.begin(), ids.end(), [](const QUuid &a, const QUuid &b) { return uuidText(a) < uuidText(b); });
    return ids;
}

QList<QUuid> AuthStallBook::revivable(const std::map<StallAgent, AuthRecoveryEvidence> &evidence) const
{
    QList<QUuid> ids;
    for (const QUuid &id : sessionIDs()) {
        const Entry e = m_entries.value(id);
        if (e.revivedAt)
            continue;
        const auto found = evidence.find(e.agent);
        if (found == evidence.end())
            continue;
        // Equal times are no evidence: the credential may be the one that just failed.
        if (later(found->second.credentialsChangedAt, e.stalledAt) || later(found->second.lastLiveReplyAt, e.stalledAt))
            ids << id;
    }
    return ids;
}
