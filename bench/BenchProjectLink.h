#pragma once
// A host project as a window's link reaches it, without the window: a session manager
// and its link to `project` on the host `hostID`, through the application's client pool.
// Waits for the first sync; stopped and the client given back when it goes.

#include "BenchEvents.h"

#include "Remote/HostClientPool.h"
#include "Remote/HostProjectLink.h"
#include "SessionManager.h"

struct BenchProjectLink
{
    SessionManager manager;
    HostProjectLink link;
    QUuid hostID;

    BenchProjectLink(const QUuid &host, const QString &project, const QString &hostName) : hostID(host)
    {
        link.setClient(HostClientPool::shared().acquire(hostID));
        link.setRemote(RemoteProject{hostID, project});
        link.setHostName(hostName);
        link.setManager(&manager);
        manager.setHostLink(&link);
        link.start();
    }
    ~BenchProjectLink()
    {
        link.stop();
        manager.setHostLink(nullptr);
        HostClientPool::shared().release(hostID);
    }
    BenchProjectLink(const BenchProjectLink &) = delete;
    BenchProjectLink &operator=(const BenchProjectLink &) = delete;

    bool synced(int timeoutMs = 30000) { return waitFor([this] { return link.synced(); }, timeoutMs); }
};
