#include "Host/HostConnection.h"

#include "Diagnostics/Diag.h"
#include "Host/HostProtocol.h"
#include "Host/HostRequestGate.h"
#include "Platform/MainQueue.h"
#include "Platform/SerialQueue.h"

#include <cerrno>
#include <mutex>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

// The socket and what guards it. Write blocks hold this, never the connection: the last
// reference to a connection must not go on its own write queue, whose thread cannot join
// itself.
struct HostConnection::Wire
{
    explicit Wire(int descriptor) : fd(descriptor) {}

    const int fd;
    std::mutex stateLock; // guards pendingBytes and closed; never held while writing
    qint64 pendingBytes = 0;
    bool closed = false;
    bool fdClosed = false; // the write queue's own

    // Under stateLock.
    void shutDownLocked()
    {
        if (!closed) {
            closed = true;
            ::shutdown(fd, SHUT_RDWR);
        }
    }

    void writeAll(const QByteArray &bytes) const
    {
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return; // the reader notices the closed peer and ends the connection
            done += n;
        }
    }
};

HostConnection::HostConnection(int fd, std::weak_ptr<Owner> owner)
    : m_wire(std::make_shared<Wire>(fd)),
      m_writeQueue(std::make_unique<SerialQueue>(QStringLiteral("quorvane.host.conn.write"))),
      m_owner(std::move(owner))
{
}

HostConnection::~HostConnection()
{
    m_writeQueue.reset(); // runs what was queued
    // A connection whose server went first never got its close block.
    if (!m_wire->fdClosed) {
        ::shutdown(m_wire->fd, SHUT_RDWR);
        ::close(m_wire->fd);
    }
}

void HostConnection::send(const QJsonObject &message)
{
    const QByteArray bytes = HostProtocol::encode(message);
    const qint64 size = bytes.size();
    bool dropped = false;
    {
        std::lock_guard guard(m_wire->stateLock);
        if (m_wire->closed)
            return;
        if (m_wire->pendingBytes + size <= maxPendingBytes) {
            m_wire->pendingBytes += size;
        } else {
            m_wire->shutDownLocked(); // the reader sees the end and finishes the connection
            dropped = true;
        }
    }
    if (dropped) {
        Diag::log(DiagLevel::warning, QStringLiteral("host_client_dropped"), QStringLiteral("Host"),
                  QStringLiteral("client is not reading \u2014 dropping it (it will reattach with a snapshot)"));
        return;
    }
    m_writeQueue->async([wire = m_wire, bytes, size] {
        if (!wire->fdClosed)
            wire->writeAll(bytes);
        std::lock_guard guard(wire->stateLock);
        wire->pendingBytes -= size;
    });
}

void HostConnection::shutdownSocket()
{
    std::lock_guard guard(m_wire->stateLock);
    m_wire->shutDownLocked();
}

void HostConnection::readLoop()
{
    const std::shared_ptr<HostConnection> self = shared_from_this();
    HostRequestGate::Hooks hooks;
    hooks.tokenMatches = [this](const std::optional<QString> &token) {
        const std::shared_ptr<Owner> owner = m_owner.lock();
        return owner && owner->tokenMatches(token);
    };
    // Protocol errors take the same way as replies, through the main thread, so a client
    // reads them after the replies to the lines that came before them.
    hooks.send = [weak = weak_from_this()](const QJsonObject &message) {
        MainQueue::async([weak, message] {
            if (const std::shared_ptr<HostConnection> connection = weak.lock())
                connection->send(message);
        });
    };
    hooks.greet = [this, self](const QJsonObject &hello) {
        if (const std::shared_ptr<Owner> owner = m_owner.lock())
            owner->greet(hello, self);
    };
    hooks.dispatch = [this, self](const QJsonObject &request) {
        if (const std::shared_ptr<Owner> owner = m_owner.lock())
            owner->dispatch(request, self);
    };
    hooks.log = [](DiagLevel level, const QString &kind, const QString &message, const QMap<QString, QString> &details) {
        Diag::log(level, kind, QStringLiteral("Host"), message, details);
    };
    HostRequestGate gate(std::move(hooks));

    std::vector<char> buffer(65536);
    for (;;) {
        const ssize_t n = ::read(m_wire->fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || !gate.feed(buffer.data(), n))
            break;
    }
    finish();
}

void HostConnection::finish()
{
    // Everything queued before (an error event, the last replies) is written before the
    // socket closes; the server lets go of the connection only after that.
    MainQueue::async([weak = weak_from_this()] {
        const std::shared_ptr<HostConnection> self = weak.lock();
        if (!self)
            return;
        self->m_writeQueue->async([wire = self->m_wire, weak, owner = self->m_owner] {
            {
                std::lock_guard guard(wire->stateLock);
                wire->shutDownLocked();
            }
            wire->fdClosed = true;
            ::close(wire->fd);
            MainQueue::async([weak, owner] {
                const std::shared_ptr<HostConnection> connection = weak.lock();
                const std::shared_ptr<Owner> server = owner.lock();
                if (connection && server)
                    server->connectionClosed(connection);
            });
        });
    });
}
