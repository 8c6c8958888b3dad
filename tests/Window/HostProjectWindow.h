#pragma once
// A shown window of a host project, opened as the owner opens one: by default a project
// of this computer's own host (a real `quorvane host` the test started).

#include "QRVNWindowController.h"
#include "Remote/HostProjectLink.h"
#include "Remote/RemoteHost.h"
#include "SessionManager.h"

#include <QSize>
#include <QString>

struct HostProjectWindow
{
    static inline const QString localHostName = QStringLiteral("This computer (host mode)");
    QRVNWindowController controller;

    HostProjectWindow(const RemoteProject &project, const QString &hostName, QSize size = QSize(1000, 640))
    {
        controller.window()->resize(size);
        controller.window()->show();
        controller.openRemoteProject(project, hostName);
    }
    explicit HostProjectWindow(const QString &localProject, QSize size = QSize(1000, 640))
        : HostProjectWindow(RemoteProject{RemoteHost::localHostID(), localProject}, localHostName, size)
    {
    }
    ~HostProjectWindow() { controller.windowWillClose(); }
    HostProjectWindow(const HostProjectWindow &) = delete;
    HostProjectWindow &operator=(const HostProjectWindow &) = delete;
    SessionManager &manager() { return *controller.sessionManager(); }
    HostProjectLink &link() { return *manager().hostLink(); }
};
