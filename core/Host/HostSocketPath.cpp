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

std::optional<QString> HostSocketPath::clientPath()
{
    const std::optional<QString> folder = RuntimeDir::existingPath();
    if (!folder)
        return std::nullopt;
    return *folder + kFileName;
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
    const std::optional<QString> path = clientPath();
    if (!path)
        return std::nullopt;
    const std::optional<int> fd = MCPBridgeRunner::connectSocket(*path);
    if (!fd)
        return std::nullopt;
    if (!isServedByThisUser(*fd)) {
        ::close(*fd);
        return std::nullopt;
    }
    return Connection{*fd, *path};
}

QString HostSocketPath::expectedPath()
{
    if (const std::optional<QString> path = clientPath())
        return *path;
    return RuntimeDir::xdgPath().value_or(RuntimeDir::fallbackPath()) + kFileName;
}
