#include "Host/HostSocketPath.h"

#include "Platform/RuntimeDir.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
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

namespace {
// The client path, connected when a process of this user serves it. Without waiting, a
// full queue of connections the listener has not taken (a stopped or hung host) gives
// busy at once: a local stream socket connects at once or says EAGAIN.
HostSocketPath::Attempt connectToHost(bool wait)
{
    HostSocketPath::Attempt attempt;
    const std::optional<QString> path = HostSocketPath::clientPath();
    if (!path)
        return attempt;
    const QByteArray encoded = QFile::encodeName(*path);
    // The limit the server binds within on every platform.
    if (encoded.size() > 103)
        return attempt;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0)
        return attempt;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        attempt.busy = !wait && errno == EAGAIN;
        ::close(fd);
        return attempt;
    }
    if (!wait)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (!HostSocketPath::isServedByThisUser(fd)) {
        ::close(fd);
        return attempt;
    }
    attempt.connection = HostSocketPath::Connection{fd, *path};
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
