#pragma once
// The shared Remote Hosts window: the saved ssh hosts, their probes, and installing or
// updating host mode on them. This build has no such window yet: presenting and
// updating log that once; reloading has nothing to reload.

#include <QString>
#include <QUuid>

#include <optional>

class QWidget;

class QRVNRemoteHostsWindow
{
public:
    virtual ~QRVNRemoteHostsWindow();
    virtual void present(const std::optional<QUuid> &selecting, const std::optional<QString> &intro);
    virtual void reloadHosts(const std::optional<QUuid> &select);
    // Asks over `over`, then installs or updates host mode on the host and restarts it.
    virtual void updateHost(const QUuid &hostID, QWidget *over, const QString &hostName);

    // The instance in use: a replacement a test set, else the one this build has.
    static QRVNRemoteHostsWindow &shared();
    static void setShared(QRVNRemoteHostsWindow *replacement);
};
