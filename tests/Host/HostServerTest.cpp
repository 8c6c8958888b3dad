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

namespace TestFile_HostServerTest {
namespace {
using Lines = QList<QByteArray>;

QByteArray line(const QJsonObject &message)
{
    return HostProtocol::encode(message);
}

// Where a row signs in with the server's token: the whole exchange runs at that point.
const QByteArray kAuth = "@AUTH@";
// A client's opening with a fixed nonce, and an answer with a proof of its own.
const QByteArray kOpening = "{\"nonce\":\"" + QByteArray(64, 'a') + "\",\"op\":\"auth\"}\n";
QByteArray proofLine(const QByteArray &proof)
{
    return "{\"op\":\"auth\",\"proof\":\"" + proof + "\"}\n";
}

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

int processThreads()
{
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

int openDescriptors()
{
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size();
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

    // A new server on the same socket with these limits.
    bool restart(const HostServer::Limits &limits)
    {
        m_server.reset();
        m_server = std::make_unique<HostServer>(m_configDir, m_runtime.get(), m_socket);
        m_server->setLimits(limits);
        return !m_server->start();
    }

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
        // A client that sends the token itself is of the old kind, whatever the token.
        const QByteArray outdated
            = R"({"code":"unauthorized","error":"update host mode: this client signs in to the host the old way, which it no longer accepts","event":"error"})";
        QTest::newRow("old client, wrong token") << Lines{R"({"op":"auth","token":"nope"})" "\n"} << Lines{outdated} << true;
        QTest::newRow("old client, right token") << Lines{"{\"op\":\"auth\",\"token\":\"@TOKEN@\"}\n"}
                                                 << Lines{outdated} << true;
        QTest::newRow("no nonce") << Lines{R"({"op":"auth"})" "\n"} << Lines{unauthorized} << true;
        QTest::newRow("numeric nonce") << Lines{R"({"op":"auth","nonce":12})" "\n"} << Lines{unauthorized} << true;
        QTest::newRow("short nonce") << Lines{R"({"op":"auth","nonce":"abc"})" "\n"} << Lines{unauthorized} << true;
        QTest::newRow("upper-case nonce") << Lines{"{\"nonce\":\"" + QByteArray(64, 'A') + "\",\"op\":\"auth\"}\n"}
                                          << Lines{unauthorized} << true;
        QTest::newRow("proof before any challenge") << Lines{proofLine(QByteArray(64, '0'))} << Lines{unauthorized} << true;
        const QByteArray challenged = R"({"event":"auth.challenge"})";
        QTest::newRow("challenge, then a wrong proof")
            << Lines{kOpening, proofLine(QByteArray(64, '0'))} << Lines{challenged, unauthorized} << true;
        QTest::newRow("challenge, then the token itself")
            << Lines{kOpening, "{\"op\":\"auth\",\"token\":\"@TOKEN@\"}\n"} << Lines{challenged, unauthorized} << true;
        QTest::newRow("challenge, then a second opening")
            << Lines{kOpening, kOpening} << Lines{challenged, unauthorized} << true;
        QTest::newRow("hello before auth") << Lines{hello(1)} << Lines{unauthorized} << true;
        QTest::newRow("proven both ways, nothing more answered") << Lines{kAuth} << Lines{} << false;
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
            << Lines{greet, R"({"id":5,"op":"nope"})" "\n", R"({"id":6})" "\n", hello(7), kOpening}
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
            const qsizetype signIn = chunk.indexOf(kAuth);
            if (signIn >= 0) {
                QVERIFY(client.write(chunk.left(signIn)));
                QVERIFY(client.authenticate(token()));
                chunk = chunk.mid(signIn + kAuth.size());
            }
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

    // A client that stops reading while messages stream is kept, not dropped: past the
    // bound it reports itself backlogged (so the runtime holds its terminal output back),
    // another client is served throughout, and once it reads again it gets every byte and
    // its caught-up hook runs on the main thread.
    void stalledReaderIsKeptUntilItCatchesUp()
    {
        const qsizetype droppedBefore = DiagProbe::eventsOfKind("host_client_dropped").size();
        RawHostClient stalled(m_socket);
        QVERIFY(stalled.greet(token()));
        QTRY_COMPARE(m_runtime->clients().size(), 1);
        std::shared_ptr<HostPeer> target = m_runtime->clients().first();
        RawHostClient other(m_socket);
        QVERIFY(other.greet(token()));
        QTRY_COMPARE(m_runtime->clients().size(), 2);
        QVERIFY(!target->isBacklogged());
        const QString megabyte(1 << 20, QLatin1Char('x'));
        for (int i = 0; i < 24; ++i)
            target->send(HostProtocol::event("output", {{"n", i}, {"data", megabyte}}));
        QVERIFY(target->isBacklogged());
        bool caughtUp = false;
        target->whenCaughtUp([&caughtUp] {
            QVERIFY(QThread::currentThread() == qApp->thread());
            caughtUp = true;
        });
        const std::optional<QJsonObject> reply = other.call({{"id", 3}, {"op", "ping"}});
        QVERIFY(reply);
        QCOMPARE(reply->value("ok"), QJsonValue(true));
        QTest::qWait(300);
        QVERIFY(!caughtUp);
        QCOMPARE(m_runtime->clients().size(), 2);
        for (int i = 0; i < 24; ++i) {
            const std::optional<QByteArray> received = stalled.readLine(20000);
            QVERIFY(received);
            QCOMPARE(HostProtocol::decode(*received)->value("n"), QJsonValue(i));
        }
        QTRY_VERIFY(caughtUp);
        QVERIFY(!target->isBacklogged());
        QCOMPARE(DiagProbe::eventsOfKind("host_client_dropped").size(), droppedBefore);
        const std::optional<QJsonObject> again = stalled.call({{"id", 4}, {"op", "ping"}});
        QVERIFY(again);
        QCOMPARE(again->value("id"), QJsonValue(4));
    }

    // Connections that never authenticate are closed after the short time-out and free
    // their descriptors; an authenticated one outlives it, and falls to the idle time-out
    // only when nothing passes either way.
    void timeOuts()
    {
        HostServer::Limits limits;
        limits.authTimeoutMs = 400;
        limits.idleTimeoutMs = 1500;
        QVERIFY(restart(limits));
        const qsizetype timedOutBefore = DiagProbe::eventsOfKind("host_client_timed_out").size();
        RawHostClient silent(m_socket);
        RawHostClient partial(m_socket);
        QVERIFY(partial.write("{\"op\":\"au"));
        RawHostClient good(m_socket);
        QVERIFY(good.greet(token()));
        QVERIFY(silent.waitClosed(5000));
        QVERIFY(partial.waitClosed(5000));
        QTRY_COMPARE(m_server->connectionCount(), 1);
        // The I/O thread logs after it has closed them.
        QTRY_VERIFY(DiagProbe::eventsOfKind("host_client_timed_out").size() > timedOutBefore);
        // Pings within the idle time keep the good one open past several auth time-outs.
        for (int i = 0; i < 4; ++i) {
            QTest::qWait(400);
            const std::optional<QJsonObject> reply = good.call({{"id", 10 + i}, {"op", "ping"}});
            QVERIFY(reply);
        }
        QVERIFY(good.waitClosed(6000));
        QTRY_COMPARE(m_server->connectionCount(), 0);
        QTRY_COMPARE(m_runtime->clients().size(), 0);
    }

    // Past the cap the oldest connection that has not authenticated makes room, so a good
    // client still gets in; when every open one has authenticated, a newcomer is refused
    // with a logged line, and the host goes on serving.
    void connectionCap()
    {
        HostServer::Limits limits;
        limits.maxConnections = 3;
        QVERIFY(restart(limits));
        const qsizetype cappedBefore = DiagProbe::eventsOfKind("host_connections_capped").size();
        RawHostClient idle1(m_socket);
        RawHostClient idle2(m_socket);
        RawHostClient good1(m_socket);
        QVERIFY(good1.greet(token()));
        QTRY_COMPARE(m_server->connectionCount(), 3);
        RawHostClient good2(m_socket);
        QVERIFY(good2.greet(token()));
        QVERIFY(idle1.waitClosed(5000));
        RawHostClient good3(m_socket);
        QVERIFY(good3.greet(token()));
        QVERIFY(idle2.waitClosed(5000));
        RawHostClient refused(m_socket);
        QVERIFY(refused.waitClosed(5000));
        // The accept loop logs after it closes, so the line may trail what the peer saw.
        QTRY_VERIFY(DiagProbe::eventsOfKind("host_connections_capped").size() > cappedBefore);
        for (RawHostClient *client : {&good1, &good2, &good3}) {
            const std::optional<QJsonObject> reply = client->call({{"id", 5}, {"op", "ping"}});
            QVERIFY(reply);
        }
        QCOMPARE(m_server->connectionCount(), 3);
    }

    // Hostile connections coming and going one after another cost no thread each, and
    // every descriptor comes back as soon as the peer has gone.
    void churnKeepsThreadsAndDescriptorsFlat()
    {
        const int threadsBefore = processThreads();
        const int descriptorsBefore = openDescriptors();
        const QList<QByteArray> frames{"{\"op\":\"auth\",\"token\":\"nope\"}\n", "not json\n",
                                       QByteArray(70000, 'x'), "{\"op\":\"hello\",\"protocol\":1}\n", ""};
        for (int i = 0; i < 600; ++i) {
            RawHostClient hostile(m_socket);
            QVERIFY(hostile.isConnected());
            hostile.write(frames.at(i % frames.size()));
            if (i % 50 == 0)
                QCoreApplication::processEvents();
        }
        QTRY_COMPARE(m_server->connectionCount(), 0);
        QVERIFY2(processThreads() <= threadsBefore + 2,
                 qPrintable(QString("threads %1 -> %2").arg(threadsBefore).arg(processThreads())));
        QTRY_VERIFY2(openDescriptors() <= descriptorsBefore + 4,
                     qPrintable(QString("descriptors %1 -> %2").arg(descriptorsBefore).arg(openDescriptors())));
        RawHostClient good(m_socket);
        QVERIFY(good.greet(token()));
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
        const QString hostToken = token();
        const QByteArray opening = hello(1) + ping(2);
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
                        && !HostAuth::authenticate(fd, hostToken, 2000)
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

    // Clients take the socket file for a host that listens. A watcher that connects the
    // moment the file appears is never refused, over many starts and stops. A connect that
    // overlaps a stop may still be refused: the kernel can find the socket by its name just
    // before the name goes and reach it after it closed, which no order of ours prevents.
    void socketFileAppearsListening()
    {
        m_server.reset();
        const QByteArray encoded = QFile::encodeName(m_socket);
        std::atomic<bool> stop{false};
        std::atomic<int> refused{0};
        std::atomic<int> connected{0};
        std::atomic<int> stops{0}; // odd while a stop is under way
        std::thread watcher([&] {
            while (!stop) {
                const int stopsBefore = stops;
                if (::access(encoded.constData(), F_OK) != 0)
                    continue;
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
                const int result = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
                if (result == 0)
                    ++connected;
                else if (errno == ECONNREFUSED && stopsBefore % 2 == 0 && stops == stopsBefore)
                    ++refused;
                ::close(fd);
            }
        });
        for (int i = 0; i < 300 && refused == 0; ++i) {
            HostServer server(m_configDir, m_runtime.get(), m_socket);
            QVERIFY(!server.start());
            ++stops;
            server.close();
            ++stops;
        }
        stop = true;
        watcher.join();
        QCOMPARE(refused.load(), 0);
        QVERIFY(connected.load() > 0);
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
        const QByteArray auth = HostProtocol::encode(HostAuth::opening(HostAuth::newNonce())) + hello(1);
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
        QTRY_COMPARE(DiagProbe::eventsOfKind("host_peer_rejected").size(), before + 1);
    }
};

QRVN_TEST(HostServerTest)
} // namespace TestFile_HostServerTest

#include "HostServerTest.moc"
