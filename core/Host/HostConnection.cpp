#include "Host/HostConnection.h"

#include "Diagnostics/Diag.h"
#include "Host/HostProtocol.h"
#include "Host/HostRequestGate.h"
#include "Platform/MainQueue.h"

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr qsizetype kReadChunk = 65536;
// Blocks of at most this size are written per call; a large reply goes out in pieces.
constexpr int kMaxIov = 64;
} // namespace

HostConnection::HostConnection(int fd, std::weak_ptr<Owner> owner, qint64 nowMs)
    : m_fd(fd), m_owner(std::move(owner)), m_acceptedAt(nowMs), m_lastActivity(nowMs)
{
}

HostConnection::~HostConnection()
{
    closeDescriptor();
}

void HostConnection::makeGate()
{
    HostRequestGate::Hooks hooks;
    hooks.token = [this] {
        const std::shared_ptr<Owner> server = owner();
        return server ? server->token() : QString();
    };
    // Before the greeting nothing else is on its way to the client, so an error goes
    // straight out; afterwards it takes the replies' way through the main thread, so the
    // client reads it after the replies to the lines that came before it.
    hooks.send = [this](const QJsonObject &message) {
        if (!m_greeted) {
            send(message);
            return;
        }
        MainQueue::async([weak = weak_from_this(), message] {
            if (const std::shared_ptr<HostConnection> connection = weak.lock())
                connection->send(message);
        });
    };
    hooks.greet = [this](const QJsonObject &hello) {
        m_greeted = true;
        if (const std::shared_ptr<Owner> server = owner())
            server->greet(hello, shared_from_this());
    };
    hooks.dispatch = [this](const QJsonObject &request) {
        if (const std::shared_ptr<Owner> server = owner())
            server->dispatch(request, shared_from_this());
    };
    hooks.log = [](DiagLevel level, const QString &kind, const QString &message, const QMap<QString, QString> &details) {
        Diag::log(level, kind, QStringLiteral("Host"), message, details);
    };
    m_gate = std::make_unique<HostRequestGate>(std::move(hooks));
}

void HostConnection::send(const QJsonObject &message)
{
    const QByteArray bytes = HostProtocol::encode(message);
    bool first = false;
    {
        std::lock_guard guard(m_lock);
        if (m_closed || m_closeWhenWritten)
            return;
        first = m_out.empty();
        m_out.push_back(bytes);
        m_pending += bytes.size();
    }
    // The I/O thread is told once per burst; it writes whatever has gathered by then.
    if (first) {
        if (const std::shared_ptr<Owner> server = owner())
            server->wake(shared_from_this());
    }
}

bool HostConnection::isBacklogged() const
{
    std::lock_guard guard(m_lock);
    return m_pending > outputHoldBytes;
}

void HostConnection::whenCaughtUp(std::function<void()> resume)
{
    {
        std::lock_guard guard(m_lock);
        if (m_closed)
            return;
        if (m_pending > caughtUpBytes) {
            m_caughtUp.push_back(std::move(resume));
            return;
        }
    }
    // Drained since the caller looked: nothing else may be written to wake it later.
    MainQueue::async(std::move(resume));
}

void HostConnection::shutdownSocket()
{
    std::lock_guard guard(m_lock);
    if (!m_closed) {
        m_closed = true;
        if (!m_fdClosed)
            ::shutdown(m_fd, SHUT_RDWR);
    }
}

bool HostConnection::wantsWrite() const
{
    std::lock_guard guard(m_lock);
    return !m_out.empty();
}

bool HostConnection::wantsRead() const
{
    std::lock_guard guard(m_lock);
    // A client that does not take its replies sends no more requests until it does.
    return !m_closed && !m_closeWhenWritten && !m_readStopped && m_pending <= readPauseBytes;
}

bool HostConnection::isAuthenticated() const
{
    return m_gate && m_gate->isAuthenticated();
}

bool HostConnection::closingWhenWritten() const
{
    std::lock_guard guard(m_lock);
    return m_closeWhenWritten;
}

void HostConnection::closeWhenWritten()
{
    std::lock_guard guard(m_lock);
    m_closeWhenWritten = true;
}

void HostConnection::closeDescriptor()
{
    {
        std::lock_guard guard(m_lock);
        if (m_fdClosed)
            return;
        m_closed = true;
        m_fdClosed = true;
        m_out.clear();
        m_pending = 0;
        m_caughtUp.clear();
    }
    ::close(m_fd);
}

HostConnection::Step HostConnection::readAvailable(qint64 nowMs)
{
    if (!m_gate)
        makeGate();
    char buffer[kReadChunk];
    // A bounded number of reads per turn, so one busy client cannot starve the others.
    for (int turn = 0; turn < 16; ++turn) {
        if (!wantsRead())
            return Step::keep;
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return Step::keep;
        if (n == 0 && m_greeted) {
            // Only the sending side may have ended (host-attach whose input ended): the
            // replies to what was asked still go out, then the connection closes.
            stopAfterReplies();
            return Step::keep;
        }
        if (n <= 0)
            return Step::close; // the peer is gone: nothing more can reach it
        m_lastActivity = nowMs;
        if (!m_gate->feed(buffer, n)) {
            // Whatever the gate answered is written before the socket closes.
            if (m_greeted)
                stopAfterReplies();
            else
                closeWhenWritten();
            return Step::keep;
        }
        if (n < qsizetype(sizeof buffer))
            return Step::keep;
    }
    return Step::keep;
}

void HostConnection::stopAfterReplies()
{
    {
        std::lock_guard guard(m_lock);
        m_readStopped = true;
    }
    // After the greeting, answers take their way through the main thread; the close goes
    // the same way so that it comes after them.
    MainQueue::async([weak = weak_from_this()] {
        if (const std::shared_ptr<HostConnection> connection = weak.lock()) {
            connection->closeWhenWritten();
            if (const std::shared_ptr<Owner> server = connection->owner())
                server->wake(connection);
        }
    });
}

HostConnection::Step HostConnection::writePending(qint64 nowMs)
{
    std::vector<std::function<void()>> resumed;
    Step step = Step::keep;
    for (;;) {
        iovec parts[kMaxIov];
        int count = 0;
        {
            std::lock_guard guard(m_lock);
            if (m_fdClosed)
                return Step::close;
            qsizetype offset = m_outOffset;
            for (auto it = m_out.begin(); it != m_out.end() && count < kMaxIov; ++it) {
                parts[count].iov_base = const_cast<char *>(it->constData()) + offset;
                parts[count].iov_len = size_t(it->size() - offset);
                offset = 0;
                ++count;
            }
            if (count == 0) {
                if (m_closeWhenWritten)
                    step = Step::close;
                break;
            }
        }
        msghdr header{};
        header.msg_iov = parts;
        header.msg_iovlen = size_t(count);
        const ssize_t n = ::sendmsg(m_fd, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0)
            return Step::close; // the peer is gone
        m_lastActivity = nowMs;
        std::lock_guard guard(m_lock);
        qint64 left = n;
        m_pending -= n;
        while (left > 0 && !m_out.empty()) {
            const qint64 rest = m_out.front().size() - m_outOffset;
            if (left >= rest) {
                left -= rest;
                m_out.pop_front();
                m_outOffset = 0;
            } else {
                m_outOffset += qsizetype(left);
                left = 0;
            }
        }
        if (m_pending <= caughtUpBytes && !m_caughtUp.empty())
            resumed.swap(m_caughtUp);
    }
    if (!resumed.empty()) {
        MainQueue::async([resumed = std::move(resumed)] {
            for (const std::function<void()> &resume : resumed)
                resume();
        });
    }
    return step;
}
