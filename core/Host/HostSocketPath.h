#pragma once
// Where the host socket lives: "host.sock" in the private runtime folder. The server binds
// the one RuntimeDir gives; a client (host-attach, host-stop, the local link) tries the
// places a host may have used, so an ssh session without XDG_RUNTIME_DIR still finds a
// host that the user's service manager started.

#include <QString>
#include <QStringList>

#include <optional>

namespace HostSocketPath {
// "<runtime folder>/host.sock"; none without a private runtime folder.
std::optional<QString> serverPath();
// In order: $XDG_RUNTIME_DIR/quorvane, /run/user/<uid>/quorvane, the runtime folder's
// fallback; each only when it is a private folder of this user, without repeats.
QStringList clientPaths();
// True when the process serving the connected socket runs as this user (SO_PEERCRED).
bool isServedByThisUser(int fd);
// The first client path that accepts a connection from a host of this user; a socket
// served by anyone else is closed unused, as the token goes out next.
struct Connection
{
    int fd = -1;
    QString path;
};
std::optional<Connection> connect();
// The path a "not running" message names: the first client path, else where the server
// would bind.
QString expectedPath();
}
