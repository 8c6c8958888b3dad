#include "Remote/QRVNRemoteHostsWindow.h"

#include "Platform/NotInThisBuild.h"
#include "Platform/ReplaceableShared.h"

QRVNRemoteHostsWindow::~QRVNRemoteHostsWindow() = default;

void QRVNRemoteHostsWindow::present(const std::optional<QUuid> &, const std::optional<QString> &)
{
    NotInThisBuild::logOnce(QStringLiteral("QRVNRemoteHostsWindow"));
}

void QRVNRemoteHostsWindow::reloadHosts(const std::optional<QUuid> &) {}

void QRVNRemoteHostsWindow::updateHost(const QUuid &, QWidget *, const QString &)
{
    NotInThisBuild::logOnce(QStringLiteral("QRVNRemoteHostsWindow"));
}

QRVNRemoteHostsWindow &QRVNRemoteHostsWindow::shared()
{
    return ReplaceableShared<QRVNRemoteHostsWindow>::get();
}

void QRVNRemoteHostsWindow::setShared(QRVNRemoteHostsWindow *replacement)
{
    ReplaceableShared<QRVNRemoteHostsWindow>::set(replacement);
}
