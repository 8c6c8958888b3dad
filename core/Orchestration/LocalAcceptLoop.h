#pragma once
// The accept loop of our local sockets (the control socket, the host socket): every
// connection of this user goes to a detached thread of its own; a peer of another user is
// closed before anything it sent is read. Failures that pass (no descriptors or buffers
// left, an aborted handshake) are waited out instead of ending the loop for good.

#include <QString>

#include <atomic>
#include <functional>

namespace LocalAcceptLoop {
struct Names
{
    QString subsystem;  // of the diagnostics events
    QString kindPrefix; // "orch" gives "orch_accept_failed", "orch_peer_rejected", ...
    QString socketName; // "control socket", in the events' messages
};

// A cap on live connections: past `max`, a connection is closed as soon as it is
// accepted. The loop counts a connection in before its thread starts; `serve` counts it
// out when it ends.
struct Limit
{
    std::atomic<int> *live = nullptr;
    int max = 0;
};

// Runs on the calling thread until `stopping` answers true after an accept returns (a
// shutdown() of the listening descriptor wakes it). `serve` runs on the connection's
// thread and owns the descriptor.
void run(int listenFd, const std::function<bool()> &stopping, const Names &names,
         const std::function<void(int fd)> &serve, Limit limit = {});

// Whether the process at the other end of a Unix socket runs as this user.
bool peerIsThisUser(int fd);
}
