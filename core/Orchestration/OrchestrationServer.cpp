#include "Orchestration/OrchestrationServer.h"

#include "Diagnostics/Diag.h"
#include "Host/HostMode.h"
#include "Orchestration/LineFramer.h"
#include "Orchestration/LocalAcceptLoop.h"
#include "Orchestration/OrchestrationService.h"
#include "Orchestration/OrchestrationToken.h"
#include "Platform/ReplaceableShared.h"
#include "Platform/RuntimeDir.h"
#include "Platform/SystemLog.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

namespace {
const QString kOrchSubsystem = QStringLiteral("Orchestration");
// The path must leave room for the terminating zero in every platform's sun_path.
constexpr qsizetype kMaxPathBytes = 104;

void logSocketFailure(const QString &message, const Diag::Details &details)
{
    Diag::log(DiagLevel::error, QStringLiteral("orch_socket_failed"), kOrchSubsystem, message, details);
}

Diag::Details errnoDetail(int error)
{
    return {{QStringLiteral("errno"), QString::number(error)}};
}

// False when the peer took none of the reply for the idle time: its connection is to end.
// A peer that sends requests and never reads their replies would otherwise hold its
// connection (and a place under the cap) for good, blocked in send().
bool writeReply(int fd, const QJsonObject &reply, int idleTimeoutMs)
{
    const QByteArray bytes = ControlProtocol::encode(reply);
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += n;
            continue;
        }
        if (n == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd room{fd, POLLOUT, 0};
            int ready = 0;
            do {
                ready = ::poll(&room, 1, idleTimeoutMs);
            } while (ready < 0 && errno == EINTR);
            if (ready > 0)
                continue;
            SystemLog::write(SystemLog::Level::Info, kOrchSubsystem,
                             QStringLiteral("client stopped reading replies; connection closed"));
            return false;
        }
        if (errno == EPIPE) {
            SystemLog::write(SystemLog::Level::Info, kOrchSubsystem, QStringLiteral("client went away mid-response (EPIPE)"));
            return true;
        }
        Diag::log(DiagLevel::warning, QStringLiteral("orch_write_failed"), kOrchSubsystem,
                  QStringLiteral("control socket write() failed"), errnoDetail(errno));
        return true;
    }
    return true;
}
} // namespace

struct OrchestrationServer::Core
{
    QString token;
    ControlProtocol::Handler handler;
    std::atomic<int> listenFd{-1};
    std::atomic<bool> stopping{false};
    std::atomic<int> live{0};
    std::atomic<int> idleTimeoutMs{int(defaultIdleTimeout.count())};
    mutable std::mutex pathLock;
    std::optional<QString> socketPath;
    std::thread acceptThread;

    static void serve(const std::shared_ptr<Core> &core, int fd)
    {
        LineFramer framer(ControlProtocol::maxRequestLineBytes);
        char buffer[8192];
        for (;;) {
            // Only the wait for more bytes is timed: a request being answered (a merge
            // or close waiting for the owner) keeps its connection for as long as it takes.
            pollfd waiting{fd, POLLIN, 0};
            const int ready = ::poll(&waiting, 1, core->idleTimeoutMs.load());
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                break;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            bool closeNow = false;
            for (const LineFramer::Piece &piece : framer.feed(buffer, n)) {
                if (piece.overflowed) {
                    writeReply(fd, ControlProtocol::tooLarge(), core->idleTimeoutMs.load());
                    closeNow = true;
                    break;
                }
                const ControlProtocol::Reply reply = ControlProtocol::response(piece.line, core->token, core->handler);
                if (reply.authRejected) {
                    Diag::log(DiagLevel::warning, QStringLiteral("orch_auth_rejected"), kOrchSubsystem,
                              QStringLiteral("control socket rejected a request with a missing/invalid token"));
                }
                if (!writeReply(fd, reply.object, core->idleTimeoutMs.load())) {
                    closeNow = true;
                    break;
                }
            }
            if (closeNow)
                break;
        }
        ::close(fd);
        --core->live;
    }

    static void acceptLoop(const std::shared_ptr<Core> &core, int listenFd)
    {
        LocalAcceptLoop::run(
            listenFd, [core] { return core->stopping.load(); },
            {kOrchSubsystem, QStringLiteral("orch"), QStringLiteral("control socket")},
            [core](int fd) { serve(core, fd); }, {&core->live, maxLiveConnections});
    }
};

OrchestrationServer::OrchestrationServer() : d(std::make_shared<Core>())
{
    d->token = OrchestrationToken::loadOrCreate(OrchestrationToken::defaultPath());
    d->handler = [](const QString &session, const QString &tool, const QJsonObject &args) {
        return OrchestrationService::shared().handle(session, tool, args);
    };
}

OrchestrationServer::~OrchestrationServer()
{
    stop();
}

void OrchestrationServer::setHandler(ControlProtocol::Handler handler)
{
    d->handler = std::move(handler);
}

void OrchestrationServer::setIdleTimeout(std::chrono::milliseconds timeout)
{
    d->idleTimeoutMs = int(timeout.count());
}

int OrchestrationServer::liveConnections() const
{
    return d->live.load();
}

QString OrchestrationServer::socketFileName(qint64 pid, bool host)
{
    return (host ? QStringLiteral("orchestrator-host-") : QStringLiteral("orchestrator-")) + QString::number(pid)
           + QStringLiteral(".sock");
}

std::optional<QString> OrchestrationServer::defaultSocketPath()
{
    const std::optional<QString> folder = RuntimeDir::path();
    if (!folder)
        return std::nullopt;
    return *folder + QLatin1Char('/') + socketFileName(QCoreApplication::applicationPid(), HostMode::isActive());
}

void OrchestrationServer::start(const std::optional<QString> &path)
{
    if (d->listenFd.load() >= 0)
        return;
    const std::optional<QString> target = path ? path : defaultSocketPath();
    if (!target) {
        logSocketFailure(QStringLiteral("control socket: no private runtime folder"), {});
        return;
    }
    const QByteArray encoded = QFile::encodeName(*target);
    ::unlink(encoded.constData());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        logSocketFailure(QStringLiteral("control socket: socket() failed"), errnoDetail(errno));
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (encoded.size() >= kMaxPathBytes) {
        logSocketFailure(QStringLiteral("control socket path too long"), {{QStringLiteral("path"), *target}});
        ::close(fd);
        return;
    }
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        logSocketFailure(QStringLiteral("control socket: bind() failed"), errnoDetail(errno));
        ::close(fd);
        return;
    }
    ::chmod(encoded.constData(), 0600);
    if (::listen(fd, 8) != 0) {
        logSocketFailure(QStringLiteral("control socket: listen() failed"), errnoDetail(errno));
        ::close(fd);
        ::unlink(encoded.constData());
        return;
    }
    {
        std::lock_guard lock(d->pathLock);
        d->socketPath = *target;
    }
    d->stopping = false;
    d->listenFd = fd;
    SystemLog::write(SystemLog::Level::Info, kOrchSubsystem, QStringLiteral("listening at ") + *target);
    d->acceptThread = std::thread(Core::acceptLoop, d, fd);
}

void OrchestrationServer::stop()
{
    d->stopping = true;
    const int fd = d->listenFd.exchange(-1);
    // Linux's close() does not wake a thread blocked in accept(); shutdown() does. The
    // descriptor is closed only after the loop has left, so its number cannot be reused
    // under the loop's feet.
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
    if (d->acceptThread.joinable())
        d->acceptThread.join();
    if (fd >= 0)
        ::close(fd);
    std::lock_guard lock(d->pathLock);
    if (d->socketPath) {
        ::unlink(QFile::encodeName(*d->socketPath).constData());
        d->socketPath.reset();
    }
}

std::optional<QString> OrchestrationServer::socketPath() const
{
    std::lock_guard lock(d->pathLock);
    return d->socketPath;
}

QString OrchestrationServer::token() const
{
    return d->token;
}

bool OrchestrationServer::isListening() const
{
    return d->listenFd.load() >= 0;
}

OrchestrationServer &OrchestrationServer::shared()
{
    return ReplaceableShared<OrchestrationServer>::get();
}

void OrchestrationServer::setShared(OrchestrationServer *replacement)
{
    ReplaceableShared<OrchestrationServer>::set(replacement);
}
