#include "Host/HostSocketPath.h"

#include "Orchestration/MCPBridgeRunner.h"
#include "Platform/RuntimeDir.h"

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

namespace {
// The client path, connected when a process of this user serves it. Without waiting, a
// full queue of connections the listener has not taken (a stopped or hung host) gives
// busy at once.
HostSocketPath::Attempt connectToHost(bool wait)
{
    HostSocketPath::Attempt attempt;
    const std::optional<QString> path = HostSocketPath::clientPath();
    if (!path)
        return attempt;
    // Refuses a socket served by another user.
    const MCPBridgeRunner::SocketAttempt socket = MCPBridgeRunner::tryConnectSocket(*path, wait);
    attempt.busy = socket.busy;
    if (socket.fd)
        attempt.connection = HostSocketPath::Connection{*socket.fd, *path};
    return attempt;
}
}

std::optional<HostSocketPath::Connection> HostSocketPath::connect()
{
    return connectToHost(true).connection;
}

HostSocketPath::Attempt HostSocketPath::connectWithoutWaiting()
{
    return connectToHost(false);
}

QString HostSocketPath::expectedPath()
{
    if (const std::optional<QString> path = clientPath())
        return *path;
    return RuntimeDir::xdgPath().value_or(RuntimeDir::fallbackPath()) + kFileName;
}
