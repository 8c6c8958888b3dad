#include "DiagProbe.h"
#include "HostWire.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include "Host/HostServer.h"
#include "Host/HostToken.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>

namespace {
using Lines = QList<QByteArray>;

QByteArray line(const QJsonObject &message)
{
    return HostProtocol::encode(message);
}

// The authentication line with the server's token, filled in when the row runs.
const QByteArray kAuth = "{\"op\":\"auth\",\"token\":\"@TOKEN@\"}\n";

QByteArray hello(const QJsonValue &id, const QJsonValue &protocol = 1)
{
    return line({{"id", id}, {"op", "hello"}, {"protocol", protocol}, {"client", "table"}});
}

QByteArray ping(const QJsonValue &id)
{
    return line({{"id", id}, {"op", "ping"}});
}

// A ping with this id padded to exactly `size` bytes, without its line feed.
QByteArray paddedPing(int id, qsizetype size)
{
    const QByteArray head = "{\"id\":" + QByteArray::number(id) + ",\"op\":\"ping\",\"pad\":\"";
    return head + QByteArray(size - head.size() - 2, 'x') + "\"}";
}

// What a row expects: the hello reply's and the pong's varying fields are replaced.
const QByteArray kHelloReply = "{\"id\":1,\"ok\":true,\"result\":\"hello\"}";
QByteArray pong(const QByteArray &id)
{
    return "{\"id\":" + id + ",\"ok\":true,\"result\":\"pong\"}";
}

mode_t modeOf(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
} // namespace

class HostServerTest : public QObject
{
    Q_OBJECT

    QString m_configDir;
    QString m_socket;
    std::unique_ptr<RecordingRuntime> m_runtime;
    std::unique_ptr<HostServer> m_server;

    QString token() const { return *HostToken::read(m_configDir); }

private Q_SLOTS:
    void init()
    {
        const QString dir = TestHome::makeDir("host");
        m_configDir = dir + "/config";
        m_socket = dir + "/run/host.sock";
        m_runtime = std::make_unique<RecordingRuntime>();
        m_server = std::make_unique<HostServer>(m_configDir, m_runtime.get(), m_socket);
        const std::optional<HostServer::BindError> error = m_server->start();
        QVERIFY2(!error, error ? qPrintable(error->message) : "");
    }

    void cleanup()
    {
        m_server.reset();
        m_runtime.reset();
        QCoreApplication::processEvents();
    }

    // Each row writes its chunks as separate writes and reads what the host answers,
    // line by line; then the connection is closed by the host or stays open.
    void lines_data()
    {
        QTest::addColumn<Lines>("writes");
        QTest::addColumn<Lines>("expected");
        QTest::addColumn<bool>("closes");
        const QByteArray unauthorized = R"({"code":"unauthorized","error":"unauthorized","event":"error"})";
        const QByteArray greet = kAuth + hello(1);

        QTest::newRow("two lines in one write") << Lines{greet + ping(2)} << Lines{kHelloReply, pong("2")} << false;
        QTest::newRow("a line over many writes")
            << Lines{greet, "{\"op\":", "\"ping\",", "\"id\":3}", "\n"} << Lines{kHelloReply, pong("3")} << false;
        QTest::newRow("blank lines before and after auth")
            << Lines{"\n\n", kAuth + "\n", "\n" + hello(1) + "\n\n" + ping(2)} << Lines{kHelloReply, pong("2")} << false;
        QTest::newRow("8388608 unfinished bytes still accepted")
            << Lines{greet, paddedPing(4, 8388608), "\n"} << Lines{kHelloReply, pong("4")} << false;
        QTest::newRow("8388609 unfinished bytes close after the lines before them")
            << Lines{greet + ping(2) + paddedPing(5, 8388609)}
            << Lines{kHelloReply, pong("2"), R"({"error":"request line too long","event":"error"})"} << true;
        QTest::newRow("wrong token") << Lines{R"({"op":"auth","token":"nope"})" "\n"} << Lines{unauthorized} << true;
        QTest::newRow("missing token") << Lines{R"({"op":"auth"})" "\n"} << Lines{unauthorized} << true;
        QTest::newRow("numeric token") << Lines{R"({"op":"auth","token":12})" "\n"} << Lines{unauthorized} << true;
        QTest::newRow("hello before auth") << Lines{hello(1)} << Lines{unauthorized} << true;
        QTest::newRow("token right, nothing answered") << Lines{kAuth} << Lines{} << false;
        QTest::newRow("malformed before auth")
            << Lines{"nope\n"} << Lines{R"({"error":"malformed JSON","event":"error"})"} << true;
        QTest::newRow("not an object after auth, still open")
            << Lines{kAuth, "[1]\n", hello(1)} << Lines{R"({"error":"malformed JSON","event":"error"})", kHelloReply}
            << false;
        QTest::newRow("ping before hello, then hello")
            << Lines{kAuth, ping(2), "{\"id\":3}\n", hello(1), ping(4)}
            << Lines{R"({"error":"send hello first","id":2,"ok":false})",
                     R"({"error":"send hello first","id":3,"ok":false})", kHelloReply, pong("4")}
            << false;
        QTest::newRow("hello 2") << Lines{kAuth, hello(1, 2)}
                                 << Lines{R"J({"error":"protocol 2 not supported (host speaks 1...1)","id":1,"ok":false})J"}
                                 << true;
        QTest::newRow("hello \"1\"") << Lines{kAuth, hello(1, "1")}
                                     << Lines{R"({"error":"hello must carry an integer 'protocol'","id":1,"ok":false})"}
                                     << true;
        QTest::newRow("hello without protocol")
            << Lines{kAuth, R"({"id":1,"op":"hello"})" "\n"}
            << Lines{R"({"error":"hello must carry an integer 'protocol'","id":1,"ok":false})"} << true;
        QTest::newRow("no id, null id, text id")
            << Lines{greet, R"({"op":"ping"})" "\n", ping(QJsonValue::Null), ping("a/b")}
            << Lines{kHelloReply, R"({"ok":true,"result":"pong"})", pong("null"), pong("\"a/b\"")} << false;
        QTest::newRow("unknown, missing and opening ops after hello")
            << Lines{greet, R"({"id":5,"op":"nope"})" "\n", R"({"id":6})" "\n", hello(7), kAuth}
            << Lines{kHelloReply, R"({"error":"unknown op 'nope'","id":5,"ok":false})",
                     R"({"error":"unknown op ''","id":6,"ok":false})",
                     R"({"error":"unknown op 'hello'","id":7,"ok":false})", R"({"error":"unknown op 'auth'","ok":false})"}
            << false;
        QTest::newRow("host.stop with no stop handler")
            << Lines{greet, R"({"id":8,"op":"host.stop"})" "\n"}
            << Lines{kHelloReply, R"({"error":"bad arguments: this host cannot be stopped from the API","id":8,"ok":false})"}
            << false;
        QTest::newRow("answered later from another thread")
            << Lines{greet, R"({"id":9,"op":"test.defer"})" "\n"}
            << Lines{kHelloReply, R"({"id":9,"ok":true,"result":{"later":true}})"} << false;
    }
    void lines()
    {
        QFETCH(Lines, writes);
        QFETCH(Lines, expected);
        QFETCH(bool, closes);
        RawHostClient client(m_socket);
        QVERIFY(client.isConnected());
        for (QByteArray chunk : writes) {
            chunk.replace("@TOKEN@", token().toUtf8());
            QVERIFY(client.write(chunk));
            QTest::qWait(20); // separate reads on the host's side
        }
        for (const QByteArray &want : expected) {
            const std::optional<QByteArray> got = client.readLine();
            QVERIFY2(got, QByteArray("no line where " + want + " was expected").constData());
            // Every host message is one compact line with its keys in order.
            QCOMPARE(HostProtocol::encode(HostProtocol::decode(*got).value_or(QJsonObject{{"bad", true}})), *got + '\n');
            QCOMPARE(normalizedReply(*got), want);
        }
        if (closes) {
            QVERIFY(client.waitClosed());
        } else {
            const std::optional<QByteArray> extra = client.readLine(300);
            QVERIFY2(!extra, extra ? extra->constData() : "");
            QVERIFY(!client.atEnd());
        }
        // Nothing reaches the runtime from a connection that was never greeted.
        if (!expected.contains(kHelloReply))
            QVERIFY(m_runtime->calls.isEmpty());
    }

    void helloResultAndToken()
    {
        const QString t = token();
        QVERIFY(QRegularExpression("^[0-9a-f]{64}$").match(t).hasMatch());
        QCOMPARE(modeOf(HostToken::path(m_configDir)), mode_t(0600));
        QCOMPARE(modeOf(m_configDir), mode_t(0700));
        QCOMPARE(modeOf(m_socket), mode_t(0600));
        RawHostClient client(m_socket);
        const std::optional<QJsonObject> reply = client.greet(t);
        QVERIFY(reply);
        const QJsonObject result = reply->value("result").toObject();
        QCOMPARE(result.keys(), QStringList({"app_build", "app_version", "build_commit", "build_date", "fingerprint",
                                             "host", "min_protocol", "pid", "protocol"}));
        QCOMPARE(result.value("protocol"), QJsonValue(1));
        QCOMPARE(result.value("min_protocol"), QJsonValue(1));
        QCOMPARE(result.value("pid").toInteger(), qint64(::getpid()));
        QCOMPARE(result.value("host").toString(), HostServer::localHostName());
        QCOMPARE(result.value("app_build").toString(), QString("0"));
        QVERIFY(!result.value("app_version").toString().isEmpty());
        // Greeted clients are the runtime's; a closed one is no longer.
        QTRY_COMPARE(m_runtime->clients().size(), 1);
        client.close();
        QTRY_COMPARE(m_runtime->clients().size(), 0);
        QTRY_COMPARE(m_server->connectionCount(), 0);
    }

    void pingTimeIsNow()
    {
        RawHostClient client(m_socket);
        QVERIFY(client.greet(token()));
        const double before = QDateTime::currentMSecsSinceEpoch() / 1000.0;
        const std::optional<QJsonObject> reply = client.call({{"id", 2}, {"op", "ping"}});
        QVERIFY(reply);
        const double time = reply->value("result").toObject().value("time").toDouble();
        QVERIFY(time >= before - 0.01 && time <= QDateTime::currentMSecsSinceEpoch() / 1000.0 + 0.01);
    }

    // A client that stops reading while messages stream is dropped once more than 16 MiB
    // wait for it, with one diagnostics event; another client is served throughout.
    void stalledReaderIsDropped()
    {
        const qsizetype droppedBefore = DiagProbe::eventsOfKind("host_client_dropped").size();
        RawHostClient stalled(m_socket);
        QVERIFY(stalled.greet(token()));
        QTRY_COMPARE(m_runtime->clients().size(), 1);
        std::shared_ptr<HostPeer> target = m_runtime->clients().first();
        RawHostClient other(m_socket);
        QVERIFY(other.greet(token()));
        QTRY_COMPARE(m_runtime->clients().size(), 2);
        const QString megabyte(1 << 20, QLatin1Char('x'));
        for (int i = 0; i < 24; ++i)
            target->send(HostProtocol::event("output", {{"data", megabyte}}));
        target.reset();
        QTRY_COMPARE(m_runtime->clients().size(), 1);
        QCOMPARE(DiagProbe::eventsOfKind("host_client_dropped").size(), droppedBefore + 1);
        const std::optional<QJsonObject> reply = other.call({{"id", 3}, {"op", "ping"}});
        QVERIFY(reply);
        QCOMPARE(reply->value("ok"), QJsonValue(true));
        // The dropped client reads what was written before the drop, then the end.
        while (stalled.readLine(2000)) {
        }
        QVERIFY(stalled.atEnd());
    }

    // A deferred answer whose client left is dropped; the host goes on serving.
    void deferredAnswerAfterClientLeft()
    {
        {
            RawHostClient client(m_socket);
            QVERIFY(client.greet(token()));
            QVERIFY(client.write(line({{"id", 2}, {"op", "test.hold"}})));
            QTRY_VERIFY(bool(m_runtime->held));
        }
        QTRY_COMPARE(m_runtime->clients().size(), 0);
        QTRY_COMPARE(m_server->connectionCount(), 0);
        std::thread([done = m_runtime->held] { done(QJsonObject{{"late", true}}); }).join();
        m_runtime->held = nullptr;
        RawHostClient next(m_socket);
        QVERIFY(next.greet(token()));
        const std::optional<QJsonObject> reply = next.call({{"id", 3}, {"op", "ping"}});
        QVERIFY(reply);
        QCOMPARE(reply->value("id"), QJsonValue(3));
    }

    void runtimeGoneAnswersShuttingDown()
    {
        RawHostClient client(m_socket);
        QVERIFY(client.greet(token()));
        m_runtime.reset();
        const std::optional<QJsonObject> reply = client.call({{"id", 2}, {"op", "ping"}});
        QVERIFY(reply);
        QCOMPARE(reply->value("error").toString(), QString("host is shutting down"));
        QCOMPARE(reply->value("id"), QJsonValue(2));
    }

    // Clients connect, greet, ping and leave on threads of their own while the host
    // closes and goes away; nothing hangs or crashes, and every client sees the end.
    void clientsComingAndGoingWhileItCloses()
    {
        std::atomic<bool> stop{false};
        std::atomic<int> served{0};
        const QString path = m_socket;
        const QByteArray opening = HostProtocol::encode({{"op", "auth"}, {"token", token()}}) + hello(1) + ping(2);
        std::vector<std::thread> clients;
        for (int i = 0; i < 6; ++i) {
            clients.emplace_back([&] {
                while (!stop.load()) {
                    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_un address{};
                    address.sun_family = AF_UNIX;
                    const QByteArray encoded = QFile::encodeName(path);
                    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
                    timeval timeout{2, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
                    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0
                        && ::send(fd, opening.constData(), size_t(opening.size()), MSG_NOSIGNAL) > 0) {
                        char buffer[4096];
                        if (::read(fd, buffer, sizeof buffer) > 0)
                            ++served;
                    }
                    ::close(fd);
                }
            });
        }
        QTRY_VERIFY(served.load() > 20);
        m_server->close();
        m_server.reset();
        QTest::qWait(200);
        stop = true;
        for (std::thread &t : clients)
            t.join();
        QTRY_COMPARE(m_runtime->clients().size(), 0);
        QVERIFY(!QFile::exists(m_socket));
    }

    void staleSocketIsReplaced()
    {
        m_server.reset();
        // A socket file left by a host that died: bound, never removed.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray encoded = QFile::encodeName(m_socket);
        std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
        QCOMPARE(::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
        ::close(fd);
        QVERIFY(QFileInfo::exists(m_socket));
        m_server = std::make_unique<HostServer>(m_configDir, m_runtime.get(), m_socket);
        QVERIFY(!m_server->start());
        RawHostClient client(m_socket);
        QVERIFY(client.greet(token()));
    }

    void tooLongPathIsABindError()
    {
        const QString path = TestHome::makeDir("long") + "/" + QString(120, 'p') + ".sock";
        HostServer server(m_configDir, m_runtime.get(), path);
        const std::optional<HostServer::BindError> error = server.start();
        QVERIFY(error);
        QCOMPARE(error->message, "socket path too long: " + path);
    }

    // A process of another user is closed before anything it sends is read, even when the
    // folder and socket would let it in.
    void peerOfAnotherUserIsClosedUnread()
    {
        if (::getuid() != 0)
            QSKIP("needs root to connect as another user");
        // Outside the private test home, in folders another user may enter.
        QTemporaryDir open(QDir::tempPath() + "/qrvn-host-peer-XXXXXX");
        QCOMPARE(::chmod(QFile::encodeName(open.path()).constData(), 0711), 0);
        const QString socketPath = open.path() + "/run/host.sock";
        HostServer server(m_configDir, m_runtime.get(), socketPath);
        QVERIFY(!server.start());
        QCOMPARE(::chmod(QFile::encodeName(open.path() + "/run").constData(), 0711), 0);
        QCOMPARE(::chmod(QFile::encodeName(socketPath).constData(), 0777), 0);
        const qsizetype before = DiagProbe::eventsOfKind("host_peer_rejected").size();
        const QByteArray encoded = QFile::encodeName(socketPath);
        const QByteArray auth = HostProtocol::encode({{"op", "auth"}, {"token", token()}}) + hello(1);
        const pid_t child = ::fork();
        if (child == 0) {
            // Only system calls from here on: this is a forked copy of a threaded process.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(10);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
            if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
                ::_exit(11);
            ::send(fd, auth.constData(), size_t(auth.size()), MSG_NOSIGNAL);
            char buffer[256];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 12);
        }
        QVERIFY(child > 0);
        int status = 0;
        bool reaped = false;
        QTRY_VERIFY(reaped || (reaped = ::waitpid(child, &status, WNOHANG) == child));
        QCOMPARE(WEXITSTATUS(status), 0);
        QCOMPARE(m_runtime->clients().size(), 0);
        QCOMPARE(DiagProbe::eventsOfKind("host_peer_rejected").size(), before + 1);
    }
};

QRVN_TEST(HostServerTest)
#include "HostServerTest.moc"
