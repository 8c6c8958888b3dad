#pragma once
// The last probe report of each saved host, kept in memory for this run only. This
// build has no host probe yet, so the cache stays empty unless a test fills it.

#include <QHash>
#include <QSet>
#include <QStringList>
#include <QUuid>

#include <optional>

// What one probe found on a host.
struct RemoteHostReport
{
    QSet<QString> agentsFound; // ids of the agents whose command the probe found

    // Of the given agent ids, those found on the host, in the given order.
    QStringList installedAgentIDs(const QStringList &registry) const;
};

class RemoteHostReportCache
{
public:
    static RemoteHostReportCache &shared();

    // None when the host was not probed in this run.
    std::optional<RemoteHostReport> report(const QUuid &hostID) const;
    void store(const QUuid &hostID, const RemoteHostReport &report);
    void clear() { m_reports.clear(); }

private:
    QHash<QUuid, RemoteHostReport> m_reports;
};
