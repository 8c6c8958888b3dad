#pragma once
// Where the host socket lives: "host.sock" in the private runtime folder. The server binds
// the one RuntimeDir gives; a client computes that same folder by the same rule (checking
// owner and mode as the server does) and looks nowhere else, so no other listener of a
// list of places is ever asked. Whoever answers there must still prove that it knows the
// host token (HostAuth) before the client proves anything itself.

#include <QString>

#include <optional>

namespace HostSocketPath {
// "<runtime folder>/host.sock"; none without a private runtime folder. Makes the folder.
std::optional<QString> serverPath();
// The socket a server of this user would have bound; none when that folder does not
// exist or is not this user's private folder. Makes nothing.
std::optional<QString> clientPath();
// The client path, connected, when a process of this user serves it; a socket served by
// anyone else is closed unused.
struct Connection
{
    int fd = -1;
    QString path;
};
std::optional<Connection> connect();
// As connect(), but never waits: a host that takes no connections (stopped, or its queue
// of connections not yet taken full) answers `busy` at once, where connect() would wait
// for it as long as it stays so.
struct Attempt
{
    std::optional<Connection> connection;
    bool busy = false;
};
Attempt connectWithoutWaiting();
// The path a "not running" message names: the client path, else where the server would
// bind by the same rule.
QString expectedPath();
}
