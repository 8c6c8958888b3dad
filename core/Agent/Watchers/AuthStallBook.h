#pragma once
// The sessions stalled on an expired login, and when one may be revived: a new login shows
// as the agent's credential rewritten after the stall, or any session of the same agent
// answering again after it. Plain data; the coordinator drives it on the main thread.

#include "Agent/Watchers/StallAgent.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QSet>
#include <QUuid>

#include <map>
#include <optional>

struct AuthRecoveryEvidence
{
    std::optional<QDateTime> credentialsChangedAt;
    std::optional<QDateTime> lastLiveReplyAt;

    bool operator==(const AuthRecoveryEvidence &other) const = default;
};

class AuthStallBook
{
public:
    struct Entry
    {
        StallAgent agent = StallAgent::claude;
        QDateTime stalledAt; // the stall record's own time, not when it was reported
        std::optional<QDateTime> revivedAt;

        bool operator==(const Entry &other) const = default;
    };

    // False while the session still waits, or for a stall not later than its revival.
    bool markStalled(const QUuid &id, StallAgent agent, const QDateTime &at);
    // Whether the session had an entry.
    bool markAlive(const QUuid &id);
    void forget(const QUuid &id);
    void retain(const QSet<QUuid> &liveIDs);
    void setRevivedAt(const QUuid &id, const QDateTime &at);
    // Waiting entries with evidence later than their stall, ordered by UUID text.
    QList<QUuid> revivable(const std::map<StallAgent, AuthRecoveryEvidence> &evidence) const;

    bool isEmpty() const { return m_entries.isEmpty(); }
    std::optional<Entry> entry(const QUuid &id) const;
    // Ordered by UUID text, as notices and revivals list them.
    QList<QUuid> sessionIDs() const;
    const QMap<QUuid, Entry> &entries() const { return m_entries; }

    static QString uuidText(const QUuid &id);

private:
    QMap<QUuid, Entry> m_entries;
};
