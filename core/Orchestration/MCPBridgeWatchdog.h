#pragma once
// Ends a bridge that nobody needs any more: its parent (the crown's agent) is gone, or no
// control socket of its kind has accepted a connection for the grace period. Ticks on a
// thread of its own; a restart of the application within the grace does not end it,
// because the socket probe also finds the new instance's socket.

#include <QDateTime>
#include <QString>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

struct MCPBridgeLiveness
{
    double grace = 300;
    std::optional<QDateTime> socketDeadSince;

    // The reason to give up, or none. The parent's death wins over dead sockets.
    std::optional<QString> observe(bool socketAlive, bool parentAlive, const QDateTime &now);
};

class MCPBridgeWatchdog
{
public:
    using Probe = std::function<bool()>;

    MCPBridgeWatchdog(Probe socketAlive, Probe parentAlive, std::function<void(const QString &)> onGiveUp,
                      int intervalMs = 15000, double grace = 300);
    ~MCPBridgeWatchdog();
    MCPBridgeWatchdog(const MCPBridgeWatchdog &) = delete;
    MCPBridgeWatchdog &operator=(const MCPBridgeWatchdog &) = delete;

    void start();
    // No tick runs after it returns.
    void stop();

    // Alive when the launch socket or a socket of its kind in the discovery folder
    // accepts a connection.
    static Probe socketProbe(const std::optional<QString> &envSocket, const QString &discoveryDirectory);
    // Remembers the parent now; alive while it is still the parent. A parent of 1 at the
    // start (started by init, or orphaned already) is always alive.
    static Probe parentProbe();

private:
    void run();

    Probe m_socketAlive;
    Probe m_parentAlive;
    std::function<void(const QString &)> m_onGiveUp;
    int m_intervalMs;
    MCPBridgeLiveness m_liveness;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
};
