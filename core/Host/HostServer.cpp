/*
 * Runs the local host socket: accepts clients of the same user on a Unix socket, watches them with
 * epoll on one I/O thread, and carries their requests to the runtime on the main thread. The I/O
 * thread owns the connection table and its timeouts. Greetings, requests and unregistrations cross
 * over through MainQueue, and wake() brings the I/O thread back to a connection through an
 * eventfd. start() has to finish the descriptors and limits before it launches the thread, and
 * close() has to join that thread before it touches the table.
 */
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
#include "Platform/MonotonicClock.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPointer>

#include <QDateTime>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
const QString kHostSubsystem = QStringLiteral("Host");
// How often the I/O thread looks at its time-outs.
constexpr int kTickMs = 250;
// How long a connection that is being closed may take to read its last words.
constexpr qint64 kLingerMs = 5000;
// Descriptors the host asks for: room for thousands of idle clients beside its sessions.
constexpr qint64 kWantedDescriptors = 16384;

// Unset, unparsable, zero and negative values all give the fallback. The constructor also reads
// the connection limit through this with a fallback of 0, which start() takes as "not set" and
// replaces with a computed default.
int envMs(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}
// sun_path holds 108 bytes on Linux; 104 keeps the limit every platform's clients share.
constexpr qsizetype kMaxPathBytes = 104;

QString errnoText(int error)
{
    return QString::number(error);
}
} // namespace

// Shared state of the server, held by shared_ptr so that the I/O thread can keep its own reference
// while tasks queued for the main thread hold weak ones and do nothing once it is gone.
struct HostServer::Core : HostConnection::Owner, std::enable_shared_from_this<Core>
{
    struct Entry
    {
        std::shared_ptr<HostConnection> connection;
        // Mirrors the event mask registered with epoll for this descriptor. setInterest() compares
        // against it to skip needless system calls, so the two must change together.
        uint32_t interest = 0;
        quint64 serial = 0; // order of acceptance
    };

    QString socketPath;
    QString hostToken;
    // A QPointer turns null when the runtime object is destroyed, which is what the checks in
    // greet(), dispatch() and connectionClosed() rely on.
    QPointer<HostRuntime> runtime; // main thread only
    QString appVersion;
    QString appBuild;
    Limits limits;
    // Negative means not listening; start() uses this to tell whether there is anything to do.
    std::atomic<int> listenFd{-1};
    std::atomic<bool> closing{false};
    // Kept in step with the connection table, so connectionCount() can be answered from another
    // thread without touching the map.
    std::atomic<int> live{0};
    int epollFd = -1;
    int wakeFd = -1;
    int reserveFd = -1; // given up for a moment when descriptors run out
    int descriptorCeiling = std::numeric_limits<int>::max(); // connections get descriptors below it
    std::thread ioThread;

    std::mutex wakeLock; // guards woken and the wake descriptor against close()
    std::vector<std::weak_ptr<HostConnection>> woken;

    // The I/O thread's own.
    std::unordered_map<int, Entry> connections;
    qint64 acceptPausedUntil = 0;
    quint64 accepted = 0; // connections so far, for their order
    qint64 lastSweep = 0;

    QString token() const override
    {
        // Needs no lock: the token is set in the server's constructor, before an I/O thread
        // exists, and is not changed afterwards.
        return hostToken;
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
        // The id is taken out here so the reply can echo it. The queued task holds weak pointers,
        // so a hello waiting in the main queue keeps neither a departed client nor a closed server
        // alive.
        const std::optional<QJsonValue> id = HostProtocol::requestId(hello);
        MainQueue::async([weakCore = weak_from_this(), weak = std::weak_ptr(connection), id] {
            const std::shared_ptr<Core> core = weakCore.lock();
            const std::shared_ptr<HostConnection> client = weak.lock();
            if (!core || !client || !core->runtime)
                return;
            // The hello reply is queued before the client can be sent any event.
            client->send(HostProtocol::response(id, core->helloResult()));
            // Registration comes after the reply on purpose. Swapping the two would let an event
            // reach the client ahead of the hello answer it is waiting for.
            core->runtime->registerClient(client);
        });
    }

    // Moves a request to the main thread, where the runtime may be used, and hands its outcome to
    // answer(). A missing or non-string "op" becomes an empty string and is left for the runtime
    // to judge.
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
            // Unlike greet(), a request whose runtime is gone still gets an answer, so the client
            // is not left waiting for a reply to this id.
            if (!core->runtime) {
                client->send(HostProtocol::failure(id, QStringLiteral("host is shutting down")));
                return;
            }
            answer(core->runtime->handle(op, request, client), id, client);
        });
    }

    // Turns the three possible outcomes into replies. A result or an error is sent at once;
    // deferred work gets a callback that sends the reply later under the same id.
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

    // Asks the I/O thread to service a connection. The entry is pushed before the eventfd is
    // written, both under the lock, so the loop finds the connection listed when it wakes and
    // close() cannot retire the descriptor in between.
    void wake(const std::shared_ptr<HostConnection> &connection) override
    {
        std::lock_guard guard(wakeLock);
        if (wakeFd < 0)
            return;
        woken.push_back(connection);
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
    }

    void connectionClosed(const std::shared_ptr<HostConnection> &connection) override
    {
        // Runs on the main thread, posted there by drop(), because the runtime may be used only
        // there.
        if (runtime)
            runtime->unregister(std::weak_ptr<HostPeer>(connection));
    }

    // ---- The I/O thread

    static void log(const QString &kind, const QString &message, const Diag::Details &details = {})
    {
        // Once a minute per kind: a client that keeps failing must not flood the log.
        if (!Diag::shouldLog(kind, 60, QDateTime::currentDateTimeUtc()))
            return;
        // The kind is the throttle key, so different messages logged under one kind share a single
        // allowance: within a minute of an eviction, a refusal under the same "capped" kind stays
        // silent.
        SystemLog::write(SystemLog::Level::Info, kHostSubsystem, QStringLiteral("[Host] ") + message);
        Diag::log(DiagLevel::warning, kind, kHostSubsystem, message, details);
    }

    // Matches the epoll registration to what the connection wants now. A mask of 0 is valid and
    // pauses both directions, yet epoll still reports EPOLLHUP and EPOLLERR, which is why
    // service() handles a hang-up on a connection that is not reading.
    void setInterest(int fd, Entry &entry)
    {
        uint32_t wanted = 0;
        if (entry.connection->wantsRead())
            wanted |= EPOLLIN;
        if (entry.connection->wantsWrite())
            wanted |= EPOLLOUT;
        if (wanted == entry.interest)
            return;
        epoll_event event{};
        event.events = wanted;
        event.data.fd = fd;
        ::epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &event);
        entry.interest = wanted;
    }

    // The one way out of the table, used by the loop, the sweep, eviction and close(). An unknown
    // descriptor is ignored, so dropping twice does not count live down twice.
    void drop(int fd)
    {
        const auto found = connections.find(fd);
        if (found == connections.end())
            return;
        // Holds a reference across the erase, which would otherwise release the table's hold on
        // the object while its descriptor still has to be closed.
        const std::shared_ptr<HostConnection> connection = found->second.connection;
        connections.erase(found);
        ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
        connection->closeDescriptor(); // at once: the descriptor is free again now
        --live;
        // Only a greeted connection ever became one of the runtime's clients.
        if (connection->isGreeted()) {
            // The task owns the connection, so the object lasts until the main thread has taken it
            // out of the runtime, even though its descriptor is already closed.
            MainQueue::async([weakCore = weak_from_this(), connection] {
                if (const std::shared_ptr<Core> core = weakCore.lock())
                    core->connectionClosed(connection);
            });
        }
    }

    // Handles one connection for one round: read if there is input, then write what is pending,
    // then update the epoll interest. The wake path passes events of 0, which skips the reading
    // and only flushes output.
    void service(int fd, uint32_t events, qint64 now)
    {
        const auto found = connections.find(fd);
        if (found == connections.end())
            return;
        Entry &entry = found->second;
        HostConnection &connection = *entry.connection;
        HostConnection::Step step = HostConnection::Step::keep;
        if (events & EPOLLERR) {
            step = HostConnection::Step::close;
        } else if (events & (EPOLLIN | EPOLLHUP)) {
            // A hang-up goes through a read first when reading is allowed, so bytes the peer sent
            // before leaving are still taken in.
            if (connection.wantsRead())
                step = connection.readAvailable(now);
            else if (events & EPOLLHUP)
                step = HostConnection::Step::close; // gone while its reading was paused
        }
        if (step == HostConnection::Step::keep)
            step = connection.writePending(now);
        if (step == HostConnection::Step::close) {
            // The entry and connection references may dangle once drop() has erased the table
            // entry, so nothing below may run after it.
            drop(fd);
            return;
        }
        if (connection.closingWhenWritten() && connection.closingSinceMs() == 0)
            connection.markClosingSince(now);
        // Comes last because both the read and the write above can change what the connection
        // wants to wait for.
        setInterest(fd, entry);
    }

    // Descriptors ran out: the spare one is given up to take the waiting connection and
    // close it, so it does not stay queued and wake the loop forever.
    void descriptorsExhausted(int error, qint64 now)
    {
        log(QStringLiteral("host_descriptors_exhausted"),
            QStringLiteral("host socket refused a connection: no descriptors left (errno %1)").arg(error));
        // Closing the spare frees one descriptor number, just enough to accept the waiting client
        // and close it again. Reopening can fail if another thread took the number meanwhile, and
        // the pause below then applies.
        if (reserveFd >= 0) {
            ::close(reserveFd);
            reserveFd = -1;
            const int client = ::accept4(listenFd.load(), nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0)
                ::close(client);
            reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        if (reserveFd < 0) {
            // Nothing spare either: stop looking at the socket for a moment.
            acceptPausedUntil = now + 250;
            // The event mask stays 0, which mutes the listening socket without removing it from
            // epoll. sweep() restores EPOLLIN once the pause has passed.
            epoll_event event{};
            event.data.fd = listenFd.load();
            ::epoll_ctl(epollFd, EPOLL_CTL_MOD, listenFd.load(), &event);
        }
    }

    // The oldest connection that has not authenticated, to make room for a new one.
    int oldestUnauthenticated() const
    {
        // Age is judged by serial, not by descriptor, since descriptor numbers are reused:
        // descriptor 12 with serial 40 is newer than descriptor 30 with serial 7. The result is -1
        // when every connection has authenticated.
        int oldest = -1;
        quint64 first = std::numeric_limits<quint64>::max();
        for (const auto &[fd, entry] : connections) {
            if (!entry.connection->isAuthenticated() && entry.serial < first) {
                first = entry.serial;
                oldest = fd;
            }
        }
        return oldest;
    }

    void acceptAll(qint64 now)
    {
        // The turn limit keeps a flood of newcomers from starving existing clients. epoll is
        // level-triggered here, so whatever is left in the queue is reported again by the next
        // wait.
        for (int turn = 0; turn < 256; ++turn) {
            const int client = ::accept4(listenFd.load(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client < 0) {
                const int error = errno;
                // These errors concern one interrupted call or one client that left before it was
                // accepted, so the next one is tried. The errors below end the round.
                if (error == EINTR || error == ECONNABORTED)
                    continue;
                if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
                    descriptorsExhausted(error, now);
                else if (error != EAGAIN && error != EWOULDBLOCK)
                    log(QStringLiteral("host_accept_failed"),
                        QStringLiteral("host socket: accept() failed (errno %1)").arg(error));
                return;
            }
            // Descriptors are handed out lowest first, so one this high means the spare
            // ones below the limit are nearly gone.
            if (client >= descriptorCeiling) {
                ::close(client);
                log(QStringLiteral("host_descriptors_exhausted"),
                    QStringLiteral("host socket refused a connection: the last %1 descriptors are kept "
                                   "for the host's own work")
                        .arg(descriptorHeadroom));
                continue;
            }
            if (!LocalAcceptLoop::peerIsThisUser(client)) {
                ::close(client);
                log(QStringLiteral("host_peer_rejected"), QStringLiteral("host socket refused a peer of another user"));
                continue;
            }
            if (live.load() >= limits.maxConnections) {
                // Room is made by the oldest connection that has not proven itself; with
                // none, the newcomer is refused.
                const int evicted = oldestUnauthenticated();
                if (evicted < 0) {
                    ::close(client);
                    log(QStringLiteral("host_connections_capped"),
                        QStringLiteral("host socket refused a connection: %1 are open").arg(limits.maxConnections));
                    continue;
                }
                log(QStringLiteral("host_connections_capped"),
                    QStringLiteral("host socket closed its oldest unauthenticated connection: %1 are open")
                        .arg(limits.maxConnections));
                drop(evicted);
            }
            // The initial interest must equal the mask registered just below, or setInterest()
            // would compare against the wrong state and skip an update that is needed.
            Entry entry{std::make_shared<HostConnection>(client, weak_from_this(), now), EPOLLIN, ++accepted};
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = client;
            if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, client, &event) != 0) {
                entry.connection->closeDescriptor();
                log(QStringLiteral("host_accept_failed"), QStringLiteral("host socket: cannot watch a connection"));
                continue;
            }
            // Entered in the table and counted only once epoll watches it, so the failure path
            // above has nothing to undo but the descriptor.
            connections.emplace(client, std::move(entry));
            ++live;
        }
    }

    // Runs about every kTickMs on the I/O thread: ends a pause in accepting and drops connections
    // that have overstayed one of their time limits.
    void sweep(qint64 now)
    {
        if (acceptPausedUntil != 0 && now >= acceptPausedUntil) {
            acceptPausedUntil = 0;
            // The spare descriptor could not be reopened when the pause began, so it is tried
            // again before clients are let in. If this fails too, the next shortage leads straight
            // to another pause.
            if (reserveFd < 0)
                reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = listenFd.load();
            ::epoll_ctl(epollFd, EPOLL_CTL_MOD, listenFd.load(), &event);
        }
        QList<int> expired;
        int unauthenticated = 0;
        int idle = 0;
        for (const auto &[fd, entry] : connections) {
            const HostConnection &connection = *entry.connection;
            // Before authentication the time since acceptance alone decides, so sending bytes does
            // not buy more time. The idle and linger limits apply only afterwards; a connection
            // marked closing at 1000 ms, for example, goes at the first sweep from 6000 ms on.
            if (!connection.isAuthenticated()) {
                if (now - connection.acceptedAtMs() >= limits.authTimeoutMs) {
                    expired << fd;
                    ++unauthenticated;
                }
            } else if (now - connection.lastActivityMs() >= limits.idleTimeoutMs) {
                expired << fd;
                ++idle;
            } else if (connection.closingSinceMs() != 0 && now - connection.closingSinceMs() >= kLingerMs) {
                expired << fd; // its last words were never read
            }
        }
        // Dropping waits until the walk is over because drop() erases from the map being iterated.
        for (const int fd : std::as_const(expired))
            drop(fd);
        if (unauthenticated > 0)
            log(QStringLiteral("host_client_timed_out"),
                QStringLiteral("host socket closed %1 connection(s) that did not authenticate in time").arg(unauthenticated));
        if (idle > 0)
            log(QStringLiteral("host_client_idle"),
                QStringLiteral("host socket closed %1 idle connection(s)").arg(idle));
    }

    // The I/O thread's loop. The wait ends after kTickMs at the latest, so timeouts are checked
    // with no traffic at all. If the wait fails, n is negative, no event is handled, and the sweep
    // still gets its turn.
    void run()
    {
        std::array<epoll_event, 256> events{};
        while (!closing.load()) {
            const int n = ::epoll_wait(epollFd, events.data(), int(events.size()), kTickMs);
            if (closing.load())
                break;
            // The timeouts run on the monotonic clock: a wall clock set back stopped every
            // sweep until it caught up again, and one set forward dropped live connections.
            const qint64 now = MonotonicClock::nowMs();
            for (int i = 0; i < n; ++i) {
                const int fd = events[size_t(i)].data.fd;
                if (fd == wakeFd) {
                    // The counter is cleared before the list is taken. In the opposite order a
                    // wake() landing between the two would have its signal cleared while its
                    // connection stayed in the list unnoticed; this way the worst case is one
                    // extra pass over an empty list.
                    quint64 count = 0;
                    [[maybe_unused]] const ssize_t r = ::read(wakeFd, &count, sizeof count);
                    std::vector<std::weak_ptr<HostConnection>> list;
                    {
                        // The list is swapped out so the lock is held only briefly and threads
                        // calling wake() do not wait while sockets are serviced.
                        std::lock_guard guard(wakeLock);
                        list.swap(woken);
                    }
                    for (const std::weak_ptr<HostConnection> &weak : list) {
                        const std::shared_ptr<HostConnection> connection = weak.lock();
                        if (!connection || connection->isDescriptorClosed())
                            continue;
                        // The descriptor number may already belong to a newer connection, so the
                        // table entry must hold this very object before it is serviced.
                        const auto found = connections.find(connection->fd());
                        if (found != connections.end() && found->second.connection == connection)
                            service(connection->fd(), 0, now);
                    }
                } else if (fd == listenFd.load()) {
                    acceptAll(now);
                } else {
                    service(fd, events[size_t(i)].events, now);
                }
            }
            if (now - lastSweep >= kTickMs) {
                lastSweep = now;
                sweep(now);
            }
        }
    }
};

HostServer::HostServer(const QString &configDir, HostRuntime *runtime, const std::optional<QString> &socketPath)
    : d(std::make_shared<Core>())
{
    // With no usable path this stays empty, which start() reports as an error; the constructor
    // itself does not fail.
    d->socketPath = socketPath ? *socketPath : HostSocketPath::serverPath().value_or(QString());
    d->hostToken = HostToken::loadOrCreate(configDir);
    // The 0 fallback leaves the limit open until start(), because the default depends on the
    // descriptor limit that start() raises first.
    d->limits.maxConnections = envMs("QRVN_HOST_MAX_CONNECTIONS", 0);
    d->limits.authTimeoutMs = envMs("QRVN_HOST_AUTH_TIMEOUT_MS", d->limits.authTimeoutMs);
    d->limits.idleTimeoutMs = envMs("QRVN_HOST_IDLE_TIMEOUT_MS", d->limits.idleTimeoutMs);
    d->runtime = runtime;
    const QString version = QString::fromUtf8(BuildConstants::version);
    d->appVersion = version.isEmpty() ? QStringLiteral("dev") : version;
    // This build carries no separate build number.
    d->appBuild = QStringLiteral("0");
}

HostServer::~HostServer()
{
    // Joins the I/O thread, which must happen before the thread object is destroyed: destroying a
    // joinable std::thread terminates the process.
    close();
}

QString HostServer::socketPath() const
{
    return d->socketPath;
}

bool HostServer::tokenMatches(const std::optional<QString> &candidate) const
{
    return ControlProtocol::tokenMatches(d->hostToken, candidate);
}

int HostServer::connectionCount() const
{
    return d->live.load();
}

QString HostServer::localHostName()
{
    // Looked up once and kept for the life of the process. The zeroed buffer and the length one
    // short of its size guarantee a terminating null even if the name is cut off.
    static const QString name = [] {
        char buffer[256] = {};
        if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0')
            return QStringLiteral("host");
        return QString::fromUtf8(buffer);
    }();
    return name;
}

// Creates the listening socket and puts its file in place. On success the caller owns the returned
// descriptor; the error paths close it and return a message instead.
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
    // Bound under a second name and moved into place once it listens: whoever sees the
    // socket file may connect at once (clients, and the windows that start a host, wait
    // for the file) and is never refused by a socket still between bind() and listen().
    // Without room for the longer name it is bound in place.
    QByteArray staging = encoded + QByteArrayLiteral(".new");
    // The suffix adds 4 bytes: a 99-byte path gives 103 and is staged, while a 100-byte path gives
    // 104 and is bound directly under its final name.
    if (staging.size() >= kMaxPathBytes)
        staging = encoded;
    ::unlink(staging.constData());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // No terminator is copied. The structure is zeroed and the name is shorter than 104 bytes, so
    // a null byte follows it within sun_path.
    std::memcpy(address.sun_path, staging.constData(), size_t(staging.size()));
    // The socket file is born private: nobody can connect between bind() and chmod().
    const mode_t previous = ::umask(077);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    // Saved right away because the close() on the failure path may overwrite errno before the
    // message is built.
    const int bindError = errno;
    ::umask(previous);
    if (bound != 0) {
        ::close(fd);
        return BindError{QStringLiteral("bind(") + path + QStringLiteral(") failed: ") + errnoText(bindError)};
    }
    ::chmod(staging.constData(), 0600);
    if (::listen(fd, 16) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(staging.constData());
        return BindError{QStringLiteral("listen() failed: ") + errnoText(error)};
    }
    // Renaming replaces the final name in one step. The socket stays bound to the same file, so
    // clients that connect through the new name reach this listener.
    if (staging != encoded && ::rename(staging.constData(), encoded.constData()) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(staging.constData());
        return BindError{QStringLiteral("bind(") + path + QStringLiteral(") failed: ") + errnoText(error)};
    }
    return fd;
}

// Binds the socket, prepares epoll and the wake descriptor, and launches the I/O thread. Calling
// it while already listening succeeds without doing anything, and after close() it can be called
// again.
std::optional<HostServer::BindError> HostServer::start()
{
    if (d->listenFd.load() >= 0)
        return std::nullopt;
    if (d->socketPath.isEmpty())
        return BindError{QStringLiteral("no private runtime folder for the host socket")};
    // Must come before the next two steps, since both the ceiling and the default connection count
    // are computed from the soft limit this call may raise.
    raiseDescriptorLimit();
    d->descriptorCeiling = descriptorCeiling();
    if (d->limits.maxConnections <= 0)
        d->limits.maxConnections = defaultMaxConnections();
    const std::variant<int, BindError> bound = bindListening(d->socketPath);
    if (const auto *error = std::get_if<BindError>(&bound))
        return *error;
    // The listener must not block: acceptAll() keeps accepting until the queue is empty, and a
    // blocking accept would then hang the whole I/O thread.
    const int fd = std::get<int>(bound);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    d->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Either descriptor may have failed, so each is closed only if it exists. The socket file is
    // removed as well, so that clients do not find a name nobody serves.
    if (d->epollFd < 0 || wake < 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(QFile::encodeName(d->socketPath).constData());
        if (d->epollFd >= 0)
            ::close(d->epollFd);
        if (wake >= 0)
            ::close(wake);
        d->epollFd = -1;
        return BindError{QStringLiteral("epoll() failed: ") + errnoText(error)};
    }
    {
        std::lock_guard guard(d->wakeLock);
        d->wakeFd = wake;
    }
    d->reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (const int watched : {fd, wake}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = watched;
        ::epoll_ctl(d->epollFd, EPOLL_CTL_ADD, watched, &event);
    }
    // Both values must be set before the thread starts: run() exits at once while closing is still
    // true from an earlier close(), and it recognises the listener by listenFd.
    d->closing = false;
    d->listenFd = fd;
    SystemLog::write(SystemLog::Level::Info, kHostSubsystem, QStringLiteral("[Host] listening at ") + d->socketPath);
    d->ioThread = std::thread([core = d] { core->run(); });
    return std::nullopt;
}

// Stops the thread, then takes everything down on the calling thread. A repeated call returns
// early when no thread is left to join, while a first call before start() passes through with
// nothing to release.
void HostServer::close()
{
    if (d->closing.exchange(true) && !d->ioThread.joinable())
        return;
    {
        std::lock_guard guard(d->wakeLock);
        if (d->wakeFd >= 0) {
            // Interrupts the wait right away; without it the loop would notice the closing flag
            // only at the end of its tick, up to 250 ms later.
            const quint64 one = 1;
            [[maybe_unused]] const ssize_t n = ::write(d->wakeFd, &one, sizeof one);
        }
    }
    if (d->ioThread.joinable())
        d->ioThread.join();
    const int fd = d->listenFd.exchange(-1);
    if (fd >= 0) {
        // The name goes first, so the file never stands for a socket that refuses.
        ::unlink(QFile::encodeName(d->socketPath).constData());
        ::close(fd);
    }
    // The loop has stopped: its connections are this thread's now.
    QList<int> open;
    // The descriptors are copied out first because drop() removes entries from the table.
    for (const auto &[connectionFd, entry] : d->connections)
        open << connectionFd;
    for (const int connectionFd : std::as_const(open)) {
        d->connections.at(connectionFd).connection->shutdownSocket();
        d->drop(connectionFd);
    }
    {
        // Closed and reset under the lock so a late wake() from another thread sees -1 and
        // returns, instead of writing to a number that may by then belong to another file.
        std::lock_guard guard(d->wakeLock);
        if (d->wakeFd >= 0)
            ::close(d->wakeFd);
        d->wakeFd = -1;
        d->woken.clear();
    }
    if (d->epollFd >= 0)
        ::close(d->epollFd);
    d->epollFd = -1;
    if (d->reserveFd >= 0)
        ::close(d->reserveFd);
    d->reserveFd = -1;
}

void HostServer::setLimits(const Limits &limits)
{
    d->limits = limits;
}

HostServer::Limits HostServer::limits() const
{
    return d->limits;
}

int HostServer::defaultMaxConnections()
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return 4096;
    // Half of what is left once the host's own descriptors (projects, terminals, watches,
    // the event loop's) have their share.
    const qint64 spare = (qint64(files.rlim_cur) - 256) / 2;
    // A limit of 16384 leaves 8064, capped to 4096; 1024 gives 384; 256 gives 0, raised to 16. The
    // signed type matters, as a limit below 256 makes the difference negative.
    return int(std::clamp<qint64>(spare, 16, 4096));
}

int HostServer::descriptorCeiling()
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY
        || files.rlim_cur > rlim_t(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    const int limit = int(files.rlim_cur);
    // Half the limit is the floor, because with a small limit subtracting the headroom could leave
    // next to nothing or go below zero. With a limit of 1024 the ceiling is therefore at least
    // 512.
    return std::max(limit / 2, limit - descriptorHeadroom);
}

void HostServer::raiseDescriptorLimit()
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0)
        return;
    // An unprivileged process may raise its soft limit no further than the hard one. With a hard
    // limit of 4096 the target is 4096; with 524288 it is 16384.
    const rlim_t wanted = files.rlim_max == RLIM_INFINITY ? rlim_t(kWantedDescriptors)
                                                           : std::min<rlim_t>(files.rlim_max, kWantedDescriptors);
    // The limit is only ever raised: a soft limit already at or above the target, or unlimited, is
    // left alone.
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < wanted) {
        files.rlim_cur = wanted;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}
