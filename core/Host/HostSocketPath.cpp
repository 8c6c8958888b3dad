#include "Host/HostSocketPath.h"

#include "Orchestration/MCPBridgeRunner.h"
#include "Platform/RuntimeDir.h"

#include <sys/socket.h>
#include <unistd.h>

namespace {
const QString kFileName = QStringLiteral("/host.sock");
}

std::optional<QString> HostSocketPath::serverPath()
{
    const std::optional<QString> folder = RuntimeDir::path();
    if (!folder)
        return std::nullopt;
    return *folder + kFileName;
}

QStringList HostSocketPath::clientPaths()
{
    QStringList folders;
    const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty())
        folders << xdg + QStringLiteral("/quorvane");
    folders << QStringLiteral("/run/user/%1/quorvane").arg(::geteuid()) << RuntimeDir::fallbackPath();
    QStringList paths;
    for (const QString &folder : folders) {
        const QString path = folder + kFileName;
        if (!paths.contains(path) && RuntimeDir::isPrivateFolder(folder))
            paths << path;
    }
    return paths;
}

bool HostSocketPath::isServedByThisUser(int fd)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer
           && peer.uid == ::geteuid();
}

std::optional<HostSocketPath::Connection> HostSocketPath::connect()
{
    for (const QString &path : clientPaths()) {
        const std::optional<int> fd = MCPBridgeRunner::connectSocket(path);
        if (!fd)
            continue;
        // Whoever connects next sends the token: only to a host of this very user.
        if (isServedByThisUser(*fd))
            return Connection{*fd, path};
        ::close(*fd);
    }
    return std::nullopt;
}

QString HostSocketPath::expectedPath()
{
    const QStringList paths = clientPaths();
    if (!paths.isEmpty())
        return paths.first();
    const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return (xdg.isEmpty() ? RuntimeDir::fallbackPath() : xdg + QStringLiteral("/quorvane")) + kFileName;
}
