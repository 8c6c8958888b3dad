#include "Host/HostServer.h"

#include "BuildIdentity.h"
#include "Diagnostics/Diag.h"
#include "Host/HostConnection.h"
#include "Host/HostProtocol.h"
#include "Host/HostRuntime.h"
#include "Host/HostSocketPath.h"
#include "Host/HostToken.h"
#include "Orchestration/ControlProtocol.h"
#include "Orchestration/LocalAcceptLoop.h"
#include "Platform/AtomicFile.h"
#include "Platform/BuildConstants.h"
#include "Platform/MainQueue.h"
#include "Platform/SystemLog.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPointer>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
const QString kSubsystem = QStringLiteral("Host");
// sun_path holds 108 bytes on Linux; 104 keeps the limit every platform's clients share.
constexpr qsizetype kMaxPathBytes = 104;

QString errnoText(int error)
{
    return QString::number(error);
}
} // namespace

struct HostServer::Core : HostConnection::Owner, std::enable_shared_from_this<Core>
{
    QString socketPath;
    QString token;
    QPointer<HostRuntime> runtime; // main thread only
    QString appVersion;
    QString appBuild;
    std::atomic<int> listenFd{-1};
    std::atomic<bool> closing{false};
    std::thread acceptThread;
    mutable std::mutex lock; // guards connections
    QHash<const HostConnection *, std::shared_ptr<HostConnection>> connections;

    bool tokenMatches(const std::optional<QString> &candidate) const override
    {
        return ControlProtocol::tokenMatches(token, candidate);
    }

    QJsonObject helloResult() const
    {
        const BuildIdentity &build = BuildIdentity::current();
        return {{QStringLiteral("protocol"), HostProtocol::version},
                {QStringLiteral("min_protocol"), HostProtocol::minVersion},
                {QStringLiteral("app_version"), appVersion},
                {QStringLiteral("app_build"), appBuild},
                {QStringLiteral("build_commit"), build.commit},
                {QStringLiteral("build_date"), build.date},
                {QStringLiteral("fingerprint"), build.fingerprint()},
                {QStringLiteral("host"), HostServer::localHostName()},
                {QStringLiteral("pid"), qint64(::getpid())}};
    }

    void greet(const QJsonObject &hello, const std::shared_ptr<HostConnection> &connection) override
    {
        const std::optional<QJsonValue> id = HostProtocol::requestId(hello);
        MainQueue::async([weakCore = weak_from_this(), weak = std::weak_ptr(connection), id] {
            const std::shared_ptr<Core> core = weakCore.lock();
            const std::shared_ptr<HostConnection> client = weak.lock();
            if (!core || !client || !core->runtime)
                return;
            // The hello reply is queued before the client can be sent any event.
            client->send(HostProtocol::response(id, core->helloResult()));
            core->runtime->registerClient(client);
        });
    }

    void dispatch(const QJsonObject &request, const std::shared_ptr<HostConnection> &connection) override
    {
        const std::optional<QJsonValue> id = HostProtocol::requestId(request);
        const QJsonValue opValue = request.value(QStringLiteral("op"));
        const QString op = opValue.isString() ? opValue.toString() : QString();
        MainQueue::async([weakCore = weak_from_this(), weak = std::weak_ptr(connection), id, op, request] {
            const std::shared_ptr<Core> core = weakCore.lock();
            const std::shared_ptr<HostConnection> client = weak.lock();
            if (!core || !client)
                return;
            if (!core->runtime) {
                client->send(HostProtocol::failure(id, QStringLiteral("host is shutting down")));
                return;
            }
            answer(core->runtime->handle(op, request, client), id, client);
        });
    }

    static void answer(HostAnswer outcome, const std::optional<QJsonValue> &id,
                       const std::shared_ptr<HostConnection> &client)
    {
        if (const auto *result = std::get_if<QJsonObject>(&outcome)) {
            client->send(HostProtocol::response(id, *result));
        } else if (const auto *error = std::get_if<HostError>(&outcome)) {
            client->send(HostProtocol::failure(id, error->description()));
        } else if (auto *deferred = std::get_if<DeferredResponse>(&outcome)) {
            // The client may leave before the work ends; its answer is then dropped.
            deferred->work([weak = std::weak_ptr(client), id](const DeferredResponse::Outcome &later) {
                const std::shared_ptr<HostConnection> target = weak.lock();
                if (!target)
                    return;
                if (const auto *result = std::get_if<QJsonObject>(&later))
                    target->send(HostProtocol::response(id, *result));
                else
                    target->send(HostProtocol::failure(id, std::get<HostError>(later).description()));
            });
        }
    }

    void connectionClosed(const std::shared_ptr<HostConnection> &connection) override
    {
        {
            std::lock_guard guard(lock);
            connections.remove(connection.get());
        }
        // Held weakly: a connection must never end inside an event that the application
        // may destroy unrun while it quits, since its write queue would wait for a loop that
        // no longer runs.
        MainQueue::async([weakCore = weak_from_this(), weak = std::weak_ptr<HostPeer>(connection)] {
            const std::shared_ptr<Core> core = weakCore.lock();
            if (core && core->runtime)
                core->runtime->unregister(weak);
        });
    }

    static void acceptLoop(const std::weak_ptr<Core> &weakCore, int fd)
    {
        const auto stopping = [weakCore] {
            const std::shared_ptr<Core> core = weakCore.lock();
            return !core || core->closing.load();
        };
        LocalAcceptLoop::run(fd, stopping, {kSubsystem, QStringLiteral("host"), QStringLiteral("host socket")},
                             [weakCore](int client) { serve(weakCore, client); });
    }

    // On the connection's own thread. The server is not held while the connection reads.
    static void serve(const std::weak_ptr<Core> &weakCore, int client)
    {
        std::shared_ptr<HostConnection> connection;
        bool closing = false;
        if (const std::shared_ptr<Core> core = weakCore.lock()) {
            connection = std::make_shared<HostConnection>(client, std::weak_ptr<HostConnection::Owner>(core));
            {
                std::lock_guard guard(core->lock);
                core->connections.insert(connection.get(), connection);
            }
            closing = core->closing.load();
        } else {
            ::close(client);
            return;
        }
        // A close() that began since the accept may not have seen this connection.
        if (closing)
            connection->shutdownSocket();
        connection->readLoop();
    }
};

HostServer::HostServer(const QString &configDir, HostRuntime *runtime, const std::optional<QString> &socketPath)
    : d(std::make_shared<Core>())
{
    d->socketPath = socketPath ? *socketPath : HostSocketPath::serverPath().value_or(QString());
    d->token = HostToken::loadOrCreate(configDir);
    d->runtime = runtime;
    const QString version = QString::fromUtf8(BuildConstants::version);
    d->appVersion = version.isEmpty() ? QStringLiteral("dev") : version;
    // This build carries no separate build number.
    d->appBuild = QStringLiteral("0");
}

HostServer::~HostServer()
{
    close();
}

QString HostServer::socketPath() const
{
    return d->socketPath;
}

bool HostServer::tokenMatches(const std::optional<QString> &candidate) const
{
    return d->tokenMatches(candidate);
}

int HostServer::connectionCount() const
{
    std::lock_guard guard(d->lock);
    return int(d->connections.size());
}

QString HostServer::localHostName()
{
    static const QString name = [] {
        char buffer[256] = {};
        if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0')
            return QStringLiteral("host");
        return QString::fromUtf8(buffer);
    }();
    return name;
}

std::variant<int, HostServer::BindError> HostServer::bindListening(const QString &path)
{
    AtomicFile::makeDirs(QFileInfo(path).absolutePath(), 0700);
    const QByteArray encoded = QFile::encodeName(path);
    ::unlink(encoded.constData()); // a stale socket of an earlier run
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return BindError{QStringLiteral("socket() failed: ") + errnoText(errno)};
    if (encoded.size() >= kMaxPathBytes) {
        ::close(fd);
        return BindError{QStringLiteral("socket path too long: ") + path};
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    // The socket file is born private: nobody can connect between bind() and chmod().
    const mode_t previous = ::umask(077);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    const int bindError = errno;
    ::umask(previous);
    if (bound != 0) {
        ::close(fd);
        return BindError{QStringLiteral("bind(") + path + QStringLiteral(") failed: ") + errnoText(bindError)};
    }
    ::chmod(encoded.constData(), 0600);
    if (::listen(fd, 16) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(encoded.constData());
        return BindError{QStringLiteral("listen() failed: ") + errnoText(error)};
    }
    return fd;
}

std::optional<HostServer::BindError> HostServer::start()
{
    if (d->listenFd.load() >= 0)
        return std::nullopt;
    if (d->socketPath.isEmpty())
        return BindError{QStringLiteral("no private runtime folder for the host socket")};
    const std::variant<int, BindError> bound = bindListening(d->socketPath);
    if (const auto *error = std::get_if<BindError>(&bound))
        return *error;
    const int fd = std::get<int>(bound);
    d->closing = false;
    d->listenFd = fd;
    SystemLog::write(SystemLog::Level::Info, kSubsystem, QStringLiteral("[Host] listening at ") + d->socketPath);
    d->acceptThread = std::thread(Core::acceptLoop, std::weak_ptr<Core>(d), fd);
    return std::nullopt;
}

void HostServer::close()
{
    d->closing = true;
    const int fd = d->listenFd.exchange(-1);
    // Linux's close() does not wake a thread blocked in accept(); shutdown() does. The
    // descriptor is closed only after the loop has left, so its number is not reused
    // under the loop.
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
    if (d->acceptThread.joinable())
        d->acceptThread.join();
    if (fd >= 0) {
        ::close(fd);
        ::unlink(QFile::encodeName(d->socketPath).constData());
    }
    QList<std::shared_ptr<HostConnection>> open;
    {
        std::lock_guard guard(d->lock); // not held with a connection's own lock
        open = d->connections.values();
    }
    for (const std::shared_ptr<HostConnection> &connection : std::as_const(open))
        connection->shutdownSocket();
}
