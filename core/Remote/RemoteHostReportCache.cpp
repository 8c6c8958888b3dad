/*
 * Keeps one report per host id in a single process-wide object; storing again replaces the earlier
 * report, and readers get a copy.
 */
#include "Remote/RemoteHostReportCache.h"

RemoteHostReportCache &RemoteHostReportCache::shared()
{
    static RemoteHostReportCache cache;
    return cache;
}

std::optional<RemoteHostReport> RemoteHostReportCache::report(const QUuid &hostID) const
{
    const auto it = m_reports.constFind(hostID);
    if (it == m_reports.constEnd())
        return std::nullopt;
    return *it;
}

void RemoteHostReportCache::store(const QUuid &hostID, const RemoteHostReport &report)
{
    m_reports.insert(hostID, report);
}
