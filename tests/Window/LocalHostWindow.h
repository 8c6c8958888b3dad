#pragma once
// A shown window of a host project on this computer's own host (a real `quorvane host`
// the test started), opened as the owner opens one.

#include "QRVNWindowController.h"
#include "Remote/HostProjectLink.h"
#include "Remote/RemoteHost.h"
#include "SessionManager.h"

#include <QString>

struct LocalHostWindow
{
    static inline const QString hostName = QStringLiteral("This computer (host mode)");
    QRVNWindowController controller;

    explicit LocalHostWindow(const QString &project, QSize size = QSize(1000, 640))
    {
        controller.window()->resize(size);
        controller.window()->show();
        controller.openRemoteProject(RemoteProject{RemoteHost::localHostID(), project}, hostName);
    }
    ~LocalHostWindow() { controller.windowWillClose(); }
    LocalHostWindow(const LocalHostWindow &) = delete;
    LocalHostWindow &operator=(const LocalHostWindow &) = delete;
    SessionManager &manager() { return *controller.sessionManager(); }
    HostProjectLink &link() { return *manager().hostLink(); }
};
