#pragma once
// What the host tests share: a runtime that records what reaches it and can answer
// later, and a raw socket client that writes bytes and reads lines while the main
// thread's event loop (where the server answers) keeps running.

#include "Host/HostAuth.h"
#include "Host/HostProtocol.h"
#include "Host/HostRuntime.h"
#include "Platform/DescriptorWrite.h"

class SessionManager;

#include "TestHome.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// A host line as tables write it: a hello result becomes "hello" and a ping result "pong",
// since their values (pid, time) vary.
inline QByteArray normalizedReply(const QByteArray &received)
{
    std::optional<QJsonObject> message = HostProtocol::decode(received);
    if (!message)
        return "not JSON: " + received;
    const QJsonObject result = message->value(QStringLiteral("result")).toObject();
    if (message->value(QStringLiteral("event")) == QJsonValue(HostAuth::challengeEvent))
        return "{\"event\":\"auth.challenge\"}";
    if (result.contains(QStringLiteral("min_protocol")))
        message->insert(QStringLiteral("result"), QStringLiteral("hello"));
    else if (result.value(QStringLiteral("pong")) == true && result.value(QStringLiteral("time")).isDouble())
        message->insert(QStringLiteral("result"), QStringLiteral("pong"));
    return HostProtocol::encode(*message).chopped(1);
}

// A client that keeps every message the host sends it.
class RecordingPeer : public HostPeer
{
public:
    QList<QJsonObject> sent;
    void send(const QJsonObject &message) override { sent << message; }
    // The events of this name so far.
    QList<QJsonObject> events(const QString &name) const
    {
        QList<QJsonObject> found;
        for (const QJsonObject &message : sent) {
            if (message.value(QStringLiteral("event")).toString() == name)
                found << message;
        }
        return found;
    }
    QStringList names() const
    {
        QStringList all;
        for (const QJsonObject &message : sent)
            all << message.value(QStringLiteral("event")).toString();
        return all;
    }
    // The events of this name so far; everything kept is dropped.
    QList<QJsonObject> take(const QString &name)
    {
        const QList<QJsonObject> found = events(name);
        sent.clear();
        return found;
    }
};

// The reply to a request as an object, or {"error": text} for a failure; a later answer
// is waited for on the main thread's events, as the server would send it.
QJsonObject hostCall(HostRuntime &runtime, const QString &op, QJsonObject args,
                     const std::shared_ptr<HostPeer> &client = nullptr);

// Ends the processes of every session of the runtime's projects, without the sessions
// hearing of it.
void endProcesses(HostRuntime &runtime);

// A runtime on a folder of the test's home whose project "p" opens on first use, and a
// client that records what the runtime sends; the sessions' processes end with it.
struct HostTestRuntime
{
    QString root;
    QString project;
    HostRuntime runtime;
    std::shared_ptr<RecordingPeer> peer = std::make_shared<RecordingPeer>();

    explicit HostTestRuntime(const QString &name);
    ~HostTestRuntime() { endProcesses(runtime); }
    SessionManager *manager();
};

class RecordingRuntime : public HostRuntime
{
public:
    struct Call
    {
        QString op;
        QJsonObject args;
        qint64 at = 0; // milliseconds since 1970
    };
    QList<Call> calls;
    DeferredResponse::Completion held; // of the last "test.hold"

    HostAnswer handle(const QString &op, const QJsonObject &args, const std::shared_ptr<HostPeer> &client) override
    {
        calls << Call{op, args, QDateTime::currentMSecsSinceEpoch()};
        if (op == QLatin1String("test.defer")) {
            // Answered from another thread, as slow operations are.
            return DeferredResponse{[](DeferredResponse::Completion done) {
                std::thread([done] { done(QJsonObject{{QStringLiteral("later"), true}}); }).detach();
            }};
        }
        if (op == QLatin1String("test.hold"))
            return DeferredResponse{[this](DeferredResponse::Completion done) { held = std::move(done); }};
        return HostRuntime::handle(op, args, client);
    }
};

class RawHostClient
{
public:
    explicit RawHostClient(const QString &path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray encoded = QFile::encodeName(path);
        std::memcpy(address.sun_path, encoded.constData(), size_t(qMin<qsizetype>(encoded.size(), 107)));
        if (::connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~RawHostClient() { close(); }
    RawHostClient(const RawHostClient &) = delete;
    RawHostClient &operator=(const RawHostClient &) = delete;

    bool isConnected() const { return m_fd >= 0; }
    // The host has closed the connection (seen by a read).
    bool atEnd() const { return m_eof; }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    // All of it, or false once the host has closed.
    bool write(const QByteArray &bytes) { return DescriptorWrite::writeAll(m_fd, bytes); }

    // The next line without its line feed; none at the end of the stream or after the
    // time-out.
    std::optional<QByteArray> readLine(int timeoutMs = 10000)
    {
        const QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            const qsizetype lf = m_pending.indexOf('\n');
            if (lf >= 0) {
                const QByteArray line = m_pending.left(lf);
                m_pending.remove(0, lf + 1);
                return line;
            }
            if (m_eof || deadline.hasExpired() || !pump(deadline))
                return std::nullopt;
        }
    }

    // True when the host closed the connection within the time, with nothing unread.
    bool waitClosed(int timeoutMs = 10000)
    {
        const QDeadlineTimer deadline(timeoutMs);
        while (!m_eof && !deadline.hasExpired())
            pump(deadline);
        return m_eof && m_pending.isEmpty();
    }

    // Sends the authentication line with this token and a good hello (id 1), and reads the
    // hello reply.
    std::optional<QJsonObject> greet(const QString &token)
    {
        if (!authenticate(token))
            return std::nullopt;
        const QByteArray lines
            = HostProtocol::encode({{"id", 1}, {"op", "hello"}, {"protocol", 1}, {"client", "test"}});
        if (!write(lines))
            return std::nullopt;
        const std::optional<QByteArray> reply = readLine();
        return reply ? HostProtocol::decode(*reply) : std::nullopt;
    }

    // The sign-in exchange (HostAuth) with this token; false when the host did not prove
    // itself or closed. The host answers a good client nothing more.
    bool authenticate(const QString &token) { return !HostAuth::authenticate(m_fd, token, 10000); }

    // One request and its reply (events before it are skipped).
    std::optional<QJsonObject> call(const QJsonObject &request)
    {
        if (!write(HostProtocol::encode(request)))
            return std::nullopt;
        for (;;) {
            const std::optional<QByteArray> line = readLine();
            if (!line)
                return std::nullopt;
            const std::optional<QJsonObject> reply = HostProtocol::decode(*line);
            if (reply && reply->contains(QStringLiteral("ok")))
                return reply;
        }
    }

private:
    // Waits a little for bytes while the event loop runs; false on a read error.
    bool pump(const QDeadlineTimer &deadline)
    {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        pollfd p{m_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(qMin<qint64>(10, qMax<qint64>(0, deadline.remainingTime()))));
        if (ready <= 0)
            return ready == 0 || errno == EINTR;
        char buffer[65536];
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            return true;
        if (n <= 0) // a reset counts as the end of the stream
            m_eof = true;
        if (n < 0)
            return false;
        m_pending.append(buffer, n);
        return true;
    }

    int m_fd = -1;
    QByteArray m_pending;
    bool m_eof = false;
};

// A machine's host as its two small commands find it: a HOME whose configuration folder
// holds the token and a runtime folder for the socket, to run the commands in.
struct HostCommandHome
{
    QString home;

    explicit HostCommandHome(const QString &path) : home(path) {}
    QString configDir() const;
    QString runtimeDir() const { return home + QStringLiteral("/run"); }
    QString socketPath() const { return runtimeDir() + QStringLiteral("/quorvane/host.sock"); }
    QString tokenPath() const { return configDir() + QStringLiteral("/host-token"); }
    // Replaces the token file with this text (0600); none removes it.
    void writeToken(const std::optional<QByteArray> &text) const;
};

// A machine for one host: a HOME, a private runtime folder, no display and no system
// bus, and short waits where the host would wait for seconds.
struct HostMachine : HostCommandHome
{
    explicit HostMachine(const QString &name) : HostCommandHome(TestHome::makeDir(name))
    {
        QDir().mkpath(runtimeDir());
        ::chmod(QFile::encodeName(runtimeDir()).constData(), 0700);
        QDir().mkpath(configDir());
    }
    QString lockPath() const { return configDir() + QStringLiteral("/host.lock"); }
    QString projectList() const { return configDir() + QStringLiteral("/host_projects.json"); }
    QString folder(const QString &name) const
    {
        const QString path = home + QLatin1Char('/') + name;
        QDir().mkpath(path);
        return path;
    }
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        env.insert("XDG_RUNTIME_DIR", runtimeDir());
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home + "/no-system-bus");
        env.insert("PATH", "/usr/bin:/bin"); // no agent tools
        env.insert("TMUX_TMPDIR", TestHome::tmuxFolder(home));
        env.insert("QRVN_HOST_PROJECT_RETRY_MS", "300");
        env.insert("QRVN_HOST_LISTEN_EXIT_MS", "300");
        return env;
    }
};
