/*
 * Asks at a fixed interval whether the control socket and the parent process are still there and
 * calls the give-up action once when they are not. The watchdog's thread runs the two probes and
 * passes their answers to observe(), which holds the only state kept between ticks, the time since
 * when the socket has been dead.
 */
#include "Orchestration/MCPBridgeWatchdog.h"

#include "Orchestration/MCPBridgeRunner.h"

#include <QFileInfo>

#include <unistd.h>

// With a grace of 300, a socket first found dead at 12:00:00 gives no reason at 12:04:45 (285 s)
// and one at 12:05:00. A single live answer starts the count afresh.
std::optional<QString> MCPBridgeLiveness::observe(bool socketAlive, bool parentAlive, const QDateTime &now)
{
    if (!parentAlive)
        return QStringLiteral("its parent process is gone");
    if (socketAlive) {
        socketDeadSince.reset();
        return std::nullopt;
    }
    const QDateTime start = socketDeadSince.value_or(now);
    socketDeadSince = start;
    if (double(start.msecsTo(now)) / 1000.0 >= grace)
        return QStringLiteral("no Quorvane control socket has answered for ") + QString::number(qint64(grace))
               + QStringLiteral(" s");
    return std::nullopt;
}

MCPBridgeWatchdog::MCPBridgeWatchdog(Probe socketAlive, Probe parentAlive,
                                     std::function<void(const QString &)> onGiveUp, int intervalMs, double grace)
    : m_socketAlive(std::move(socketAlive)),
      m_parentAlive(std::move(parentAlive)),
      m_onGiveUp(std::move(onGiveUp)),
      m_intervalMs(intervalMs)
{
    m_liveness.grace = grace;
}

MCPBridgeWatchdog::~MCPBridgeWatchdog()
{
    stop();
}

void MCPBridgeWatchdog::start()
{
    if (m_thread.joinable())
        return;
    m_stopping = false;
    m_thread = std::thread([this] { run(); });
}

// The flag is set under the lock so that run() cannot miss it between its check and its wait. A
// tick in progress is waited for, and the id check keeps a give-up action that calls stop() from
// joining its own thread.
void MCPBridgeWatchdog::stop()
{
    {
        std::lock_guard lock(m_lock);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

void MCPBridgeWatchdog::run()
{
    for (;;) {
        {
            std::unique_lock lock(m_lock);
            // Waiting comes first, so the first probe runs one interval after the start.
            if (m_wake.wait_for(lock, std::chrono::milliseconds(m_intervalMs), [this] { return m_stopping; }))
                return;
        }
        // Probes can block for seconds, so they run without the lock and stop() can set its flag
        // meanwhile.
        const bool socket = m_socketAlive();
        const bool parent = m_parentAlive();
        if (const auto reason = m_liveness.observe(socket, parent, QDateTime::currentDateTimeUtc())) {
            m_onGiveUp(*reason);
            return;
        }
    }
}

MCPBridgeWatchdog::Probe MCPBridgeWatchdog::socketProbe(const std::optional<QString> &envSocket,
                                                        const QString &discoveryDirectory)
{
    return [envSocket, discoveryDirectory] {
        if (!envSocket)
            return false;
        if (const auto fd = MCPBridgeRunner::connectSocket(*envSocket)) {
            ::close(*fd);
            return true;
        }
        const bool host = QFileInfo(*envSocket).fileName().startsWith(QLatin1String("orchestrator-host-"));
        return MCPBridgeRunner::discoverLiveSocket(discoveryDirectory, host).has_value();
    };
}

// Compares with the remembered id rather than with 1, because an orphan may be adopted by a
// subreaper with another id.
MCPBridgeWatchdog::Probe MCPBridgeWatchdog::parentProbe()
{
    const pid_t parent = ::getppid();
    return [parent] { return parent == 1 || ::getppid() == parent; };
}
