/*
 * Drives OrchestrationServer over a real Unix socket: splitting input into lines, checking the
 * token, and limiting line size, idle time, live connections and who may connect. Before each test
 * and data row, init() starts a new server in a directory of the owner's alone, with a Recorder as
 * its handler. The recorder notes a call only once the server has passed it on, so its count tells
 * requests that were run from those refused. ControlClient plays the peer, and tests that need
 * another path or a default one stop the server first.
 */
#include "ControlClient.h"
#include "DiagProbe.h"
#include "Orchestration/OrchestrationServer.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <mutex>

#include <sys/stat.h>
#include <sys/wait.h>

namespace TestFile_OrchestrationServerTest {
namespace {
// Records every authorised call and answers with what it got.
struct Recorder
{
    // Guards calls: handlers append from the connections' threads while the test counts from its
    // own.
    std::mutex lock;
    QStringList calls;
    // The handler keeps a pointer to this recorder, so the recorder has to live as long as the
    // server that was given it.
    ControlProtocol::Handler handler()
    {
        return [this](const QString &session, const QString &tool, const QJsonObject &) {
            // The sleep comes before the lock, so a slow call holds up no other. Its 2.5 seconds
            // outlast the idle time of one second that the idle test sets.
            if (tool == QLatin1String("slow")) // as a merge waits for the owner
                QThread::msleep(2500);
            std::lock_guard guard(lock);
            calls << session + "/" + tool;
            // The tool's name comes back in the reply, which lets a test match replies to requests
            // and check their order.
            return QJsonObject{{"ok", true}, {"result", QJsonObject{{"tool", tool}}}};
        };
    }
    int count()
    {
        std::lock_guard guard(lock);
        return int(calls.size());
    }
};

// Sets the mode to 0700 explicitly, so that it does not hang on the umask.
QString privateDir(const QString &name)
{
    const QString dir = TestHome::makeDir(name);
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return dir;
}
} // namespace

class OrchestrationServerTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<OrchestrationServer> m_server;
    // Shared by all tests of this object, so init() empties it before the new server starts.
    Recorder m_recorder;
    QString m_path;

private Q_SLOTS:
    void init()
    {
        m_server = std::make_unique<OrchestrationServer>();
        m_recorder.calls.clear();
        // Set before start(), so that even the first connection finds a handler.
        m_server->setHandler(m_recorder.handler());
        m_path = privateDir("sock") + "/orchestrator-1.sock";
        m_server->start(m_path);
        // The path is an optional that is empty when nothing is listening, so this also shows that
        // the start succeeded.
        QCOMPARE(m_server->socketPath(), std::optional<QString>(m_path));
    }
    void cleanup() { m_server.reset(); }

    // Column "writes": what the client sends, write by write; "replies" the tools answered
    // in order, "-" for an error reply.
    void lines_data()
    {
        QTest::addColumn<QList<QByteArray>>("writes");
        QTest::addColumn<QStringList>("replies");
        // %T stands for the token. Rows are built before init() has made the server they will run
        // against, so lines() fills the token in.
        const QByteArray a = ControlClient::request("%T", "s", "a");
        const QByteArray b = ControlClient::request("%T", "s", "b");
        QTest::newRow("one request") << QList<QByteArray>{a} << QStringList{"a"};
        // Three writes of 5 bytes, 9 bytes and the rest; only the last holds the line feed, so one
        // reply is wanted and not three.
        QTest::newRow("split across writes") << QList<QByteArray>{a.left(5), a.mid(5, 9), a.mid(14)} << QStringList{"a"};
        QTest::newRow("two in one write, in order") << QList<QByteArray>{a + b} << QStringList{"a", "b"};
        QTest::newRow("empty lines get nothing") << QList<QByteArray>{"\n", "\n\n" + a} << QStringList{"a"};
        QTest::newRow("malformed, then fine") << QList<QByteArray>{"{oops\n" + b} << QStringList{"-", "b"};
        // Holds no %T, so the wrong token goes out as it is. The refusal leaves the connection
        // open for the request behind it.
        QTest::newRow("wrong token, then fine")
            << QList<QByteArray>{ControlClient::request("nope", "s", "a") + b} << QStringList{"-", "b"};
    }
    void lines()
    {
        QFETCH(QList<QByteArray>, writes);
        QFETCH(QStringList, replies);
        ControlClient client(m_path);
        QVERIFY(client.connected());
        for (QByteArray w : writes) {
            w.replace("%T", m_server->token().toUtf8());
            QVERIFY(client.send(w));
        }
        QStringList got;
        // Reads just as many replies as the row wants; a missing one fails here when the read
        // gives nothing.
        for (int i = 0; i < replies.size(); ++i) {
            const auto reply = client.readReply();
            QVERIFY(reply);
            got << ((*reply)["ok"].toBool() ? (*reply)["result"].toObject()["tool"].toString() : QStringLiteral("-"));
        }
        QCOMPARE(got, replies);
        // Ends the client's sending side only. The server, with nothing left to answer, is
        // expected to close in turn.
        client.finishWriting();
        QVERIFY(client.closedByServer());
    }

    void idAndRefusalsOverTheSocket()
    {
        ControlClient client(m_path);
        const QString token = m_server->token();
        QVERIFY(client.send(ControlClient::request(token, "s", "a", {}, 7)));
        QCOMPARE(client.readReply()->value("id").toInt(), 7);
        // Earlier tests may have left events of this kind, so only the growth by one is checked.
        const qsizetype before = DiagProbe::eventsOfKind("orch_auth_rejected").size();
        // Changes the first character alone: the token keeps its length and is wrong in a single
        // place.
        QString wrong = token;
        wrong[0] = wrong[0] == QLatin1Char('a') ? QLatin1Char('b') : QLatin1Char('a');
        QVERIFY(client.send(ControlClient::request(wrong, "s", "a", {}, 8)));
        const auto refused = client.readReply();
        // Compared as a whole object: the refusal returns the request's id so the client can match
        // it, and carries nothing beyond these three fields.
        QCOMPARE(*refused, (QJsonObject{{"ok", false}, {"error", "unauthorized"}, {"id", 8}}));
        // The event may be logged a moment after the reply is out, so this waits for it.
        QTRY_COMPARE(DiagProbe::eventsOfKind("orch_auth_rejected").size(), before + 1);
        // Only the first request, the one with the right token, reached the handler.
        QCOMPARE(m_recorder.count(), 1);
    }

    // A last request without its line feed is never run, even when the client waits for
    // the server to finish.
    void unterminatedRequestIsDropped()
    {
        ControlClient client(m_path);
        // With one byte chopped off, the request is complete but for its line feed; the end of
        // input does not stand in for it.
        QVERIFY(client.send(ControlClient::request(m_server->token(), "s", "a").chopped(1)));
        client.finishWriting();
        // The close comes after the server has dealt with everything sent, which makes the count
        // below final.
        QVERIFY(client.closedByServer());
        QCOMPARE(m_recorder.count(), 0);
    }

    void oversizedLineEndsTheConnection_data()
    {
        QTest::addColumn<bool>("terminated");
        QTest::newRow("with a line feed") << true;
        QTest::newRow("never terminated") << false;
    }
    void oversizedLineEndsTheConnection()
    {
        QFETCH(bool, terminated);
        ControlClient client(m_path);
        QByteArray big = "{\"token\":\"" + QByteArray(ControlProtocol::maxRequestLineBytes, 'x') + "\"}";
        if (terminated)
            big += '\n';
        client.send(big); // the server may close before all of it is taken
        // The unterminated row gets the same reply, so the server must refuse on the length alone
        // and not wait for the end of the line. No id is returned, as the line was never read as a
        // request.
        QCOMPARE(*client.readReply(), (QJsonObject{{"ok", false}, {"error", "request too large"}}));
        QVERIFY(client.closedByServer());
        QCOMPARE(m_recorder.count(), 0);
        // Others are still served.
        ControlClient next(m_path);
        QVERIFY(next.send(ControlClient::request(m_server->token(), "s", "a")));
        QVERIFY(next.readReply());
    }

    // A line right at the cap is still a request.
    void lineAtTheCapIsServed()
    {
        ControlClient client(m_path);
        // Takes off the closing brace and the line feed, so that one more field can be appended to
        // the same object.
        const QByteArray head = ControlClient::request(m_server->token(), "s", "a").chopped(2) + ",\"pad\":\"";
        // The 2 taken off are the closing quote and brace. With a head of 100 bytes the padding is
        // the cap less 102, and the three parts add up to the cap exactly; the line feed sent
        // after them does not count.
        QByteArray line = head + QByteArray(ControlProtocol::maxRequestLineBytes - head.size() - 2, 'p') + "\"}";
        QCOMPARE(line.size(), ControlProtocol::maxRequestLineBytes);
        QVERIFY(client.send(line + '\n'));
        const auto reply = client.readReply();
        QVERIFY(reply);
        QVERIFY((*reply)["ok"].toBool());
    }

    void stopThenStart()
    {
        m_server->start(m_path + "-other"); // listening already: no change
        QCOMPARE(m_server->socketPath(), std::optional<QString>(m_path));
        QVERIFY(!QFile::exists(m_path + "-other"));
        // A connection being served when the server stops.
        ControlClient early(m_path);
        QVERIFY(early.send(ControlClient::request(m_server->token(), "s", "a")));
        QVERIFY(early.readReply());
        // Stopping ends the listening and removes the socket file, but leaves connections already
        // accepted alone.
        m_server->stop();
        QVERIFY(!m_server->isListening());
        QVERIFY(!m_server->socketPath());
        QVERIFY(!QFile::exists(m_path));
        QVERIFY(!ControlClient(m_path).connected());
        // It is still served to its end.
        QVERIFY(early.send(ControlClient::request(m_server->token(), "s", "a")));
        QVERIFY(early.readReply());
        // The same object can listen again on the path it gave up. The token is asked for anew
        // with each request, so nothing here relies on its staying the same.
        m_server->start(m_path);
        ControlClient again(m_path);
        QVERIFY(again.connected());
        QVERIFY(again.send(ControlClient::request(m_server->token(), "s", "b")));
        QCOMPARE((*again.readReply())["result"].toObject()["tool"].toString(), QStringLiteral("b"));
    }

    void defaultPathIsPrivate()
    {
        // start() changes nothing while the server is listening, so the one from init() has to
        // stop before another path can be used.
        m_server->stop();
        const auto path = OrchestrationServer::defaultSocketPath();
        QVERIFY(path);
        // The process id in the name gives each running process a socket of its own.
        QCOMPARE(QFileInfo(*path).fileName(),
                 QStringLiteral("orchestrator-%1.sock").arg(QCoreApplication::applicationPid()));
        // The second argument adds "host-" to the name, so the two kinds of process are told apart
        // by it.
        QCOMPARE(OrchestrationServer::socketFileName(42, true), QStringLiteral("orchestrator-host-42.sock"));
        QVERIFY(path->startsWith(qEnvironmentVariable("XDG_RUNTIME_DIR")));
        m_server->start();
        QCOMPARE(m_server->socketPath(), path);
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(*path).constData(), &st), 0);
        // The mask drops the file type bits, leaving the permissions: read and write for the
        // owner, nothing for others.
        QCOMPARE(st.st_mode & 0777, mode_t(0600));
        QVERIFY(ControlClient(*path).connected());
    }

    void pathTooLongIsNeverBound()
    {
        m_server->stop();
        const QString dir = privateDir("long");
        QString path = dir + "/";
        // Pads the file name until the whole path has 104 bytes: after a directory part of 40
        // bytes, 64 letters follow. The length is taken from the encoded name, since a socket
        // address holds bytes and not characters.
        path += QString(104 - QFile::encodeName(path).size(), QLatin1Char('s'));
        QCOMPARE(QFile::encodeName(path).size(), 104);
        m_server->start(path);
        QVERIFY(!m_server->isListening());
        QVERIFY(!QFile::exists(path));
        bool logged = false;
        // Other tests may have logged failures too, so one event with this message and this file
        // name is enough.
        for (const DiagEvent &e : DiagProbe::eventsOfKind("orch_socket_failed"))
            logged = logged || (e.message() == "control socket path too long"
                                && e.details().value("path").endsWith(QFileInfo(path).fileName()));
        QVERIFY(logged);
    }

    // A peer of another user is closed before anything it sent is read.
    void otherUsersAreRefused()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to connect as another user");
        m_server->stop();
        const QString dir = TestHome::makeDir("shared-sock");
        // Mode 0711: another user can pass through the directory to a socket whose name it knows,
        // but cannot list it.
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                       | QFileDevice::ExeGroup | QFileDevice::ExeOther);
        // The directory above must let others through as well, or the child would fail to connect
        // before the server ever saw it.
        QFile::setPermissions(TestHome::path(), QFile::permissions(TestHome::path()) | QFileDevice::ExeOther);
        const QString path = dir + "/orchestrator-2.sock";
        // The chmod that follows opens the socket file to everyone, so file permissions no longer
        // keep the child out and the refusal has to come from the server's check of the peer.
        m_server->start(path);
        ::chmod(QFile::encodeName(path).constData(), 0666);
        // Carries the right token, so it is the user that gets refused. It is built before the
        // fork because allocating memory in the child of a threaded process can hang.
        const QByteArray request = ControlClient::request(m_server->token(), "s", "a");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, QFile::encodeName(path).constData(), size_t(QFile::encodeName(path).size()));
        // Only system calls after the fork: the parent has threads.
        const pid_t child = ::fork();
        if (child == 0) {
            // The group goes first: once the user id is no longer root, the process may not change
            // its group.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(3);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
                ::_exit(4);
            ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
            // Exit code 0 needs the socket to turn readable within 30 seconds and then give no
            // byte, which means an end of file or a reset. A reply or a timeout gives 5; codes 3
            // and 4 tell a failed change of user and a failed connect apart.
            pollfd p{fd, POLLIN, 0};
            char c;
            ::_exit(::poll(&p, 1, 30000) == 1 && ::read(fd, &c, 1) <= 0 ? 0 : 5);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        // The exit code below means something only if the child ended by itself and not by a
        // signal.
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
        QCOMPARE(m_recorder.count(), 0);
        QTRY_VERIFY(!DiagProbe::eventsOfKind("orch_peer_rejected").isEmpty());
    }

    // Many clients at once, each on its own thread: all answered.
    void clientsAreServedInParallel()
    {
        // All requests go out before the first reply is read, so the twenty connections are open
        // together. Reading them in order is no demand on the server, since each reply waits in
        // its own client's socket.
        std::vector<std::unique_ptr<ControlClient>> clients;
        for (int i = 0; i < 20; ++i) {
            clients.push_back(std::make_unique<ControlClient>(m_path));
            QVERIFY(clients.back()->send(ControlClient::request(m_server->token(), "s", QString::number(i))));
        }
        for (int i = 0; i < 20; ++i)
            QCOMPARE((*clients[size_t(i)]->readReply())["result"].toObject()["tool"].toString(), QString::number(i));
    }

    // Idle peers cannot pile up connections (a thread each): past the cap they are closed
    // at once, with one diagnostics line for the lot, and a freed place is taken again.
    void liveConnectionsAreCapped()
    {
        const qsizetype linesBefore = DiagProbe::eventsOfKind("orch_connections_capped").size();
        // With this many clients beyond the cap, exactly as many must be closed while the rest
        // keep their places.
        const int extra = 36;
        std::vector<std::unique_ptr<ControlClient>> idle;
        for (int i = 0; i < OrchestrationServer::maxLiveConnections + extra; ++i) {
            idle.push_back(std::make_unique<ControlClient>(m_path));
            // Holds past the cap too: connecting succeeds first, and the server closes the surplus
            // afterwards.
            QVERIFY(idle.back()->connected());
        }
        // Accepted in order, so this one comes after every idle client above.
        ControlClient late(m_path);
        late.send(ControlClient::request(m_server->token(), "s", "late")); // may find it closed already
        QVERIFY(late.closedByServer());
        int closed = 0;
        // No waiting is needed: the late client came last and is already closed, so the server has
        // decided on each of these before it.
        for (const auto &client : idle)
            closed += client->closedByServer(0) ? 1 : 0;
        QCOMPARE(closed, extra);
        QCOMPARE(m_recorder.count(), 0);
        QTRY_VERIFY(!DiagProbe::eventsOfKind("orch_connections_capped").isEmpty());
        QVERIFY(DiagProbe::eventsOfKind("orch_connections_capped").size() <= linesBefore + 1);

        // Destroying the clients ends their connections, but the server frees the places in its
        // own time.
        idle.clear();
        // Takes a new client for each try, as one that still met the cap has been closed for good.
        const auto servedAgain = [&] {
            ControlClient again(m_path);
            return again.send(ControlClient::request(m_server->token(), "s", "again")) && again.readReply(2000);
        };
        QTRY_VERIFY_WITH_TIMEOUT(servedAgain(), 30000);
    }

    // Peers that send requests faster than they read the replies, and then read none: each
    // is closed once its replies stop being taken, so a cap's worth of them cannot lock
    // the crowns' bridges out for good.
    void peersThatStopReadingAreClosed()
    {
        // Set before the clients connect, and short enough that the test need not sit through the
        // usual time.
        m_server->setIdleTimeout(std::chrono::milliseconds(1000));
        std::vector<std::unique_ptr<ControlClient>> floods;
        for (int i = 0; i < OrchestrationServer::maxLiveConnections; ++i) {
            floods.push_back(std::make_unique<ControlClient>(m_path));
            QVERIFY(floods.back()->connected());
            // Malformed lines, each answered without a token: anyone of this user can send them.
            QVERIFY(floods.back()->fill(QByteArray("x\n").repeated(4096)) > 0);
        }
        // The clients are still held in floods and close nothing themselves, so the count can fall
        // to 0 only by the server's doing.
        QTRY_COMPARE_WITH_TIMEOUT(m_server->liveConnections(), 0, 30000);
        ControlClient crown(m_path);
        QVERIFY(crown.send(ControlClient::request(m_server->token(), "s", "a")));
        const auto reply = crown.readReply();
        QVERIFY(reply);
        QVERIFY((*reply)["ok"].toBool());
        // The one call is the crown's: none of the malformed lines got as far as the handler.
        QCOMPARE(m_recorder.count(), 1);
    }

    // A connection whose unfinished request stops growing is closed; one still growing,
    // or whose complete request is being answered however long, is not.
    void idleConnectionsAreClosed_data()
    {
        // Names a behaviour that the test below plays out. "silent" has no branch there, as it
        // only connects.
        QTest::addColumn<QString>("peer");
        QTest::addColumn<bool>("closed");
        QTest::newRow("sends nothing") << "silent" << true;
        QTest::newRow("stops inside a line") << "half" << true;
        QTest::newRow("after an answer, sends nothing more") << "answered" << true;
        QTest::newRow("a line growing slowly") << "trickle" << false;
        QTest::newRow("a request answered after the idle time") << "slow" << false;
    }
    void idleConnectionsAreClosed()
    {
        QFETCH(QString, peer);
        QFETCH(bool, closed);
        m_server->setIdleTimeout(std::chrono::milliseconds(1000));
        ControlClient client(m_path);
        QVERIFY(client.connected());
        const QByteArray request = ControlClient::request(m_server->token(), "s", peer == "slow" ? "slow" : "a");
        if (peer == "half") {
            // Without its line feed this is no request yet, so the server is left waiting for a
            // rest that never comes.
            QVERIFY(client.send(request.left(request.size() / 2)));
        } else if (peer == "answered") {
            QVERIFY(client.send(request));
            // Reading the reply shows the request was finished; from then on the connection is
            // idle like one that never sent anything.
            QVERIFY(client.readReply());
        } else if (peer == "trickle") {
            // Gives at most 8 pieces. A request of 100 bytes goes out in steps of 13, so 7 pauses
            // of 400 ms make 2.8 seconds in all: well past the idle time, though no single gap
            // reaches it.
            const qsizetype step = request.size() / 8 + 1;
            for (qsizetype i = 0; i < request.size(); i += step) {
                if (i > 0)
                    QTest::qWait(400);
                QVERIFY(client.send(request.mid(i, step)));
            }
        } else if (peer == "slow") {
            QVERIFY(client.send(request));
        }
        if (closed) {
            // Far more than the idle time, so a busy machine does not fail the test.
            QVERIFY(client.closedByServer(20000));
        } else {
            const auto reply = client.readReply(20000);
            QVERIFY(reply);
            QVERIFY((*reply)["ok"].toBool());
        }
    }
};

QRVN_TEST(OrchestrationServerTest)
} // namespace TestFile_OrchestrationServerTest

#include "OrchestrationServerTest.moc"
