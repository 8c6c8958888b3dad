#pragma once
// One accepted client of the host socket. Its descriptor is non-blocking and served by the
// server's one I/O thread: what arrives is cut and checked there (HostRequestGate) and
// greetings and requests go to the owner; what is sent (from any thread) waits in the
// connection's own buffer until the socket takes it. A client that reads slowly is never
// dropped: past a bound its terminal output is held back (the runtime sends it a fresh
// snapshot once it has caught up), and past a larger one its requests are not read.

#include "Host/HostPeer.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class HostRequestGate;

class HostConnection : public HostPeer, public std::enable_shared_from_this<HostConnection>
{
public:
    // What a connection needs of the server that accepted it; held weakly.
    class Owner
    {
    public:
        virtual ~Owner() = default;
        virtual QString token() const = 0;
        // Called on the I/O thread; the owner hops to the main thread itself.
        virtual void greet(const QJsonObject &hello, const std::shared_ptr<HostConnection> &connection) = 0;
        virtual void dispatch(const QJsonObject &request, const std::shared_ptr<HostConnection> &connection) = 0;
        // The connection has data to write, or is to be closed once written: the I/O
        // thread should look at it. Any thread.
        virtual void wake(const std::shared_ptr<HostConnection> &connection) = 0;
        // Main thread; after the descriptor is closed, for a greeted connection only.
        virtual void connectionClosed(const std::shared_ptr<HostConnection> &connection) = 0;
    };

    // Unsent bytes past which terminal output is held back from the client.
    static constexpr qint64 outputHoldBytes = qint64(4) << 20;
    // Unsent bytes past which the client's requests are left unread until it catches up.
    static constexpr qint64 readPauseBytes = qint64(16) << 20;
    // Unsent bytes at or below which a held-back client counts as caught up.
    static constexpr qint64 caughtUpBytes = qint64(512) << 10;

    HostConnection(int fd, std::weak_ptr<Owner> owner, qint64 nowMs);
    ~HostConnection() override;
    HostConnection(const HostConnection &) = delete;
    HostConnection &operator=(const HostConnection &) = delete;

    int fd() const { return m_fd; }
    void send(const QJsonObject &message) override;
    bool isBacklogged() const override;
    void whenCaughtUp(std::function<void()> resume) override;
    // The host is closing: shut the socket down unless that happened already.
    void shutdownSocket();

    // ---- The I/O thread's own
    enum class Step
    {
        keep,
        close, // close at once: the peer is gone, or everything to say has been written
    };
    // Reads what the socket has; hands complete lines to the gate.
    Step readAvailable(qint64 nowMs);
    // Writes what the socket takes. Runs the caught-up hooks when the backlog drains.
    Step writePending(qint64 nowMs);
    // Whether the I/O thread should wait for the socket to become writable / readable.
    bool wantsWrite() const;
    bool wantsRead() const;
    bool isAuthenticated() const;
    bool isGreeted() const { return m_greeted; }
    qint64 acceptedAtMs() const { return m_acceptedAt; }
    qint64 lastActivityMs() const { return m_lastActivity; }
    // Closes the descriptor (once); later sends are dropped.
    void closeDescriptor();
    bool isDescriptorClosed() const { return m_fdClosed; }
    // Stop reading; close as soon as everything queued so far has been written.
    void closeWhenWritten();
    bool closingWhenWritten() const;
    qint64 closingSinceMs() const { return m_closingSince; }
    void markClosingSince(qint64 nowMs) { m_closingSince = nowMs; }

private:
    void makeGate();
    void stopAfterReplies();
    std::shared_ptr<Owner> owner() const { return m_owner.lock(); }

    const int m_fd;
    const std::weak_ptr<Owner> m_owner;
    const qint64 m_acceptedAt;
    qint64 m_lastActivity;
    qint64 m_closingSince = 0;
    bool m_fdClosed = false;
    bool m_greeted = false;
    std::unique_ptr<HostRequestGate> m_gate;

    mutable std::mutex m_lock; // guards the fields below; never held while calling out
    std::deque<QByteArray> m_out;
    qsizetype m_outOffset = 0; // of the front block
    qint64 m_pending = 0;
    bool m_closed = false;
    bool m_closeWhenWritten = false;
    bool m_readStopped = false;
    std::vector<std::function<void()>> m_caughtUp;
};
