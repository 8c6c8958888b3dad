#pragma once
// The last successful check report of each saved host, kept in memory for this run only.
// Written by the host check; read by the hosts window, the session dialog and the pane.

#include "Remote/RemoteHostReport.h"

#include <QHash>
#include <QUuid>

#include <optional>

class RemoteHostReportCache
{
public:
    static RemoteHostReportCache &shared();

    // None when the host was not checked successfully in this run.
    std::optional<RemoteHostReport> report(const QUuid &hostID) const;
    void store(const QUuid &hostID, const RemoteHostReport &report);
    void clear() { m_reports.clear(); }

private:
    QHash<QUuid, RemoteHostReport> m_reports;
};
