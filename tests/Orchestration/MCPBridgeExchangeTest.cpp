/*
 * Runs MCPBridgeRunner inside the test process against small servers on Unix sockets and checks
 * both ends of an exchange: the text and error flag the agent gets back, and the request the
 * application's side receives. Most tests go through call(), which hands the runner one tool call
 * and unpacks the single frame it writes. File names matter as much as replies, because the runner
 * looks beside its launch path for sockets named like orchestrator-N.sock; tests that open sockets
 * therefore use folder names of their own. The later tests build on this search: a restarted
 * application, a folder shared with another user, and listeners that accept nothing.
 */
#include "DiagProbe.h"
#include "FakeControlServer.h"
#include "Orchestration/MCPBridgeRunner.h"
#include "Orchestration/OrchestrationToken.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace TestFile_MCPBridgeExchangeTest {
namespace {
// Cuts the folder's permissions to its owner only (0700), as a private socket folder has them.
// strangersSocketIsNeverTold does without this helper because it needs a folder open to all users.
QString sockDir(const QString &name)
{
    const QString dir = TestHome::makeDir(name);
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return dir;
}

// What the agent reads back for one tool call.
struct ToolReply
{
    QString text;
    bool isError = false;
};

// Counts on handleToolCall() being done when it returns, since the frames are read right after it.
// The output callback refers to the local list, so it is good for this one call only and the next
// call() replaces it. The id 1 is the agent's id and has nothing to do with the ids the runner
// puts on its socket requests.
ToolReply call(MCPBridgeRunner &runner, const QJsonObject &params)
{
    QList<QByteArray> frames;
    runner.setOutput([&](const QByteArray &f) { frames << f; });
    runner.handleToolCall(QJsonValue(1), params);
    // Any count but one becomes a text such as "<0 frames>", so the caller's comparison fails and
    // shows the count.
    if (frames.size() != 1)
        return {QStringLiteral("<%1 frames>").arg(frames.size()), true};
    const QJsonObject result = QJsonDocument::fromJson(frames.first()).object()["result"].toObject();
    return {result["content"].toArray()[0].toObject()["text"].toString(), result["isError"].toBool()};
}

// Sets the file's times to a whole second in the past. Discovery prefers the newest socket, so
// tests put sockets in order this way instead of sleeping between creating them.
void setModified(const QString &path, qint64 secondsAgo)
{
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = time(nullptr) - secondsAgo;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW);
}

// A line that is not a JSON object becomes an empty object, so a comparison of its fields fails
// instead of crashing.
QJsonObject request(const QByteArray &line)
{
    return QJsonDocument::fromJson(line).object();
}
} // namespace

class MCPBridgeExchangeTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Each row gives the raw bytes the application sends, then what the agent must see. A result
    // comes back as compact JSON text, a refusal as its error text, and a reply that cannot be
    // used as one of two fixed texts.
    void replies_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("isError");
        QTest::newRow("ok without result") << QByteArray("{\"ok\":true}\n") << "{}" << false;
        // Keys are put in order at both levels, so z, y inside b comes out as y, z, and x/y gets a
        // backslash before its slash.
        QTest::newRow("keys sorted, slashes escaped")
            << QByteArray("{\"ok\":true,\"result\":{\"b\":{\"z\":1,\"y\":2},\"a\":\"x/y\"}}\n")
            << R"({"a":"x\/y","b":{"y":2,"z":1}})" << false;
        // The reply ends at the first line feed, so the unfinished second line is ignored. A
        // result need not be an object: the number 1 becomes the text "1".
        QTest::newRow("a scalar result") << QByteArray("{\"ok\":true,\"result\":1}\n{\"junk") << "1" << false;
        QTest::newRow("not ok, no error") << QByteArray("{\"ok\":false}\n") << "unknown orchestration error" << true;
        // Only the JSON value true counts as success; the string "yes" is a failure even with a
        // result beside it.
        QTest::newRow("ok that is not true") << QByteArray("{\"ok\":\"yes\",\"result\":{}}\n") << "unknown orchestration error" << true;
        QTest::newRow("the server's refusal") << QByteArray("{\"ok\":false,\"error\":\"unauthorized\"}\n") << "unauthorized" << true;
        // In this row and the next a complete line arrived, but it holds no JSON object.
        QTest::newRow("not JSON") << QByteArray("<html>\n") << "no response from app" << true;
        QTest::newRow("a JSON array") << QByteArray("[1]\n") << "no response from app" << true;
        // Here and in the next row the connection closes before a line feed, so there is no reply
        // to parse, although {"ok":true} alone would be valid JSON.
        QTest::newRow("closed without a word") << QByteArray() << "Quorvane app did not respond in time" << true;
        QTest::newRow("no line feed before the close") << QByteArray("{\"ok\":true}") << "Quorvane app did not respond in time" << true;
        // This reply has no line feed either, yet it gets the other text: going over the limit is
        // what decides here, not the missing line end.
        QTest::newRow("a reply over 16 MiB")
            << QByteArray(MCPBridgeRunner::maxReplyBytes + 10, 'x') << "no response from app" << true;
    }
    void replies()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, text);
        QFETCH(bool, isError);
        const QString path = sockDir("fake-app") + "/orchestrator-9.sock";
        FakeControlServer server(path, reply);
        // Checked first, because a failed listen would otherwise show up as a wrong reply text.
        QVERIFY(server.listening());
        MCPBridgeRunner runner("S", path, QStringLiteral("tok"));
        const ToolReply got = call(runner, {{"name", "status"}, {"arguments", QJsonObject{{"session_id", "x"}}}});
        QCOMPARE(got.text, text);
        QCOMPARE(got.isError, isError);
    }

    // One connection per call; ids count every request that reached a socket.
    void requestsNumberedAndShaped()
    {
        const QString path = sockDir("fake-app-ids") + "/orchestrator-9.sock";
        FakeControlServer server(path, "{\"ok\":true}\n");
        // Without a launch socket the call fails with a text of its own. The count of 2 below
        // covers the other runner's calls only.
        MCPBridgeRunner noSocket("S", std::nullopt, QStringLiteral("tok"));
        QCOMPARE(call(noSocket, {{"name", "list"}}).text, QStringLiteral("bridge launched without QRVN_ORCH_SOCK"));
        // This runner has no token, and the whole request objects are compared below, so the token
        // field must be left out and not sent empty.
        MCPBridgeRunner runner("CROWN", path, std::nullopt);
        call(runner, {{"name", "list"}});
        // With no name and with arguments that are not an object the request still goes out, as
        // tool "" with empty args.
        call(runner, {{"arguments", 5}});
        const QList<QByteArray> got = server.requests();
        QCOMPARE(got.size(), 2);
        QCOMPARE(request(got[0]), (QJsonObject{{"id", 1}, {"session", "CROWN"}, {"tool", "list"}, {"args", QJsonObject()}}));
        QCOMPARE(request(got[1]), (QJsonObject{{"id", 2}, {"session", "CROWN"}, {"tool", ""}, {"args", QJsonObject()}}));
    }

    // The agent gets all 400 characters while the recorded event keeps the first 300. The session
    // name CROWN-LONG appears nowhere else in this file, so it picks this test's event out of
    // those that other tests left.
    void failuresAreRecordedCut()
    {
        const QString path = sockDir("fake-app-long") + "/orchestrator-9.sock";
        const QString longText(400, QLatin1Char('e'));
        FakeControlServer server(path, "{\"ok\":false,\"error\":\"" + longText.toUtf8() + "\"}\n");
        MCPBridgeRunner runner("CROWN-LONG", path, QStringLiteral("t"));
        QCOMPARE(call(runner, {{"name", "say"}}).text, longText);
        bool found = false;
        for (const DiagEvent &e : DiagProbe::eventsOfKind("mcp_tool_failed")) {
            if (e.details().value("orchestrator") == "CROWN-LONG") {
                found = true;
                QCOMPARE(e.details().value("error"), longText.left(300));
                QCOMPARE(e.details().value("tool"), QStringLiteral("say"));
                QCOMPARE(e.subsystem(), QStringLiteral("MCPBridge"));
            }
        }
        // Without this the test would pass when no event matched, as the comparisons in the loop
        // would not run.
        QVERIFY(found);
    }

    void candidates_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<bool>("host");
        QTest::addColumn<QStringList>("kept");
        // The token file, the name with something after .sock and the name with something before
        // orchestrator- fit neither mode.
        const QStringList names{"orchestrator-1.sock", "orchestrator-host-2.sock", "orch-token", "orchestrator-3.sock.bak",
                                "orchestrator-4.sock", "x-orchestrator-5.sock"};
        // orchestrator-host-2.sock also starts with orchestrator- and ends with .sock, so the
        // windowed mode has to exclude it expressly.
        QTest::newRow("windowed") << names << false << QStringList{"orchestrator-1.sock", "orchestrator-4.sock"};
        QTest::newRow("host mode") << names << true << QStringList{"orchestrator-host-2.sock"};
    }
    void candidates()
    {
        QFETCH(QStringList, names);
        QFETCH(bool, host);
        QFETCH(QStringList, kept);
        QCOMPARE(MCPBridgeRunner::socketCandidates(names, host), kept);
    }

    void pickNewestAlive()
    {
        const QDateTime t = QDateTime::currentDateTimeUtc();
        // Probing goes from newest to oldest. "dead" at t+10 is tried first and refused, then
        // "tie-a", the first listed of the two at t, answers; "tie-b" and "old" are never probed.
        const QList<MCPBridgeRunner::Candidate> c{{"old", t.addSecs(-100)}, {"tie-a", t}, {"dead", t.addSecs(10)}, {"tie-b", t}};
        QStringList probed;
        const auto picked = MCPBridgeRunner::pickMostRecentLiveSocket(c, [&](const QString &p) {
            probed << p;
            return p != "dead";
        });
        QCOMPARE(picked, std::optional<QString>("tie-a"));
        QCOMPARE(probed, (QStringList{"dead", "tie-a"}));
        // When nothing is alive the result is empty, not the newest dead candidate.
        QVERIFY(!MCPBridgeRunner::pickMostRecentLiveSocket(c, [](const QString &) { return false; }));
    }

    // The application restarted: the launch socket is dead, two instances' sockets and a
    // host's lie beside it. The newest live one of the bridge's kind is used and kept,
    // with the token of the configuration folder, until it goes away.
    void discoveryFindsTheRestartedApp()
    {
        const QString dir = sockDir("discovery");
        const QString launch = dir + "/orchestrator-100.sock";
        {
            // The server ends with this block and leaves its socket file behind, as an application
            // that was killed would.
            FakeControlServer gone(launch, {});
        }
        QVERIFY(QFile::exists(launch)); // a stale file nobody listens on
        FakeControlServer older(dir + "/orchestrator-200.sock", "{\"ok\":true,\"result\":{\"from\":\"older\"}}\n");
        FakeControlServer newer(dir + "/orchestrator-300.sock", "{\"ok\":true,\"result\":{\"from\":\"newer\"}}\n");
        FakeControlServer host(dir + "/orchestrator-host-400.sock", "{\"ok\":true,\"result\":{\"from\":\"host\"}}\n");
        // The ages are 100, 50 and 0 seconds. The host's socket is the newest of all, so a choice
        // by age alone would wrongly take it; orchestrator-300 is the newest of the right kind.
        setModified(dir + "/orchestrator-200.sock", 100);
        setModified(dir + "/orchestrator-300.sock", 50);
        setModified(dir + "/orchestrator-host-400.sock", 0);
        // The launch token belongs to the instance that is gone, so a socket found by searching is
        // sent the token from this file instead.
        const QString fileToken = OrchestrationToken::loadOrCreate(OrchestrationToken::defaultPath());

        MCPBridgeRunner runner("S", launch, QStringLiteral("launch-token"));
        QCOMPARE(call(runner, {{"name", "list"}}).text, QStringLiteral(R"({"from":"newer"})"));
        QCOMPARE(request(newer.requests().first())["token"].toString(), fileToken);
        QCOMPARE(call(runner, {{"name", "list"}}).text, QStringLiteral(R"({"from":"newer"})"));
        QCOMPARE(newer.requests().size(), 2);
        // The servers that were not chosen got no request, and so no token either.
        QVERIFY(older.requests().isEmpty() && host.requests().isEmpty());

        // The remembered one goes; the launch socket is back: the launch socket wins.
        newer.stop();
        FakeControlServer back(launch, "{\"ok\":true,\"result\":{\"from\":\"launch\"}}\n");
        QCOMPARE(call(runner, {{"name", "list"}}).text, QStringLiteral(R"({"from":"launch"})"));
        // The new launch socket is also the newest file in the folder, so the answer alone does
        // not show how it was reached. The token does: a search would have sent the file's token.
        QCOMPARE(request(back.requests().first())["token"].toString(), QStringLiteral("launch-token"));

        // A host-mode bridge only ever finds host sockets.
        MCPBridgeRunner hostBridge("S", dir + "/orchestrator-host-1.sock", std::nullopt);
        // No orchestrator-host-1.sock was ever made, so the host's socket must come from the
        // search. The name of the launch path is what makes this a host-mode runner; it passes
        // over the two windowed servers still listening.
        QCOMPARE(call(hostBridge, {{"name", "list"}}).text, QStringLiteral(R"({"from":"host"})"));
    }

    // The socket folder came into another user's hands (a shared temporary folder cleaned
    // and made again), who listens under the application's socket names: the bridge tells
    // that listener nothing, the token least of all, and takes no answer from it, whether
    // it is the launch socket or the newest one that discovery finds.
    void strangersSocketIsNeverTold_data()
    {
        QTest::addColumn<QString>("stranger");
        QTest::addColumn<bool>("oursToo");
        QTest::addColumn<QString>("text");
        const QString unreachable = QStringLiteral("Quorvane app is not reachable (is it running?)");
        QTest::newRow("at the launch path") << "orchestrator-100.sock" << false << unreachable;
        QTest::newRow("found by discovery") << "orchestrator-200.sock" << false << unreachable;
        // Our own server is dated 100 seconds back, so the stranger is tried first and must be
        // skipped without ending the search.
        QTest::newRow("newer than ours") << "orchestrator-200.sock" << true << R"({"from":"ours"})";
    }
    void strangersSocketIsNeverTold()
    {
        QFETCH(QString, stranger);
        QFETCH(bool, oursToo);
        QFETCH(QString, text);
        if (::geteuid() != 0)
            QSKIP("needs root to listen as another user");
        // The mode 01777 set next is that of a shared temporary folder, in which other users may
        // create files.
        const QString dir = TestHome::makeDir("taken");
        ::chmod(QFile::encodeName(dir).constData(), 01777);
        // The child's user must be able to pass through the test home to reach the folder.
        QFile::setPermissions(TestHome::path(), QFile::permissions(TestHome::path()) | QFileDevice::ExeOther);
        const QByteArray strangerPath = QFile::encodeName(dir + "/" + stranger);
        // Built before the fork, since the child may make only system calls. Zeroing the structure
        // also ends the copied path, which must be shorter than sun_path.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, strangerPath.constData(), size_t(strangerPath.size()));
        // told brings the parent every byte the stranger receives. ready never carries a byte: its
        // closing is the signal.
        int told[2];
        int ready[2];
        QCOMPARE(::pipe2(told, O_CLOEXEC), 0);
        QCOMPARE(::pipe2(ready, O_CLOEXEC), 0);
        // Only system calls after the fork: the parent has threads. The stranger passes on
        // whatever it is sent and answers every request.
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(told[0]);
            ::close(ready[0]);
            // The group goes first, because a process that has given up root may no longer change
            // its group.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(3);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0)
                ::_exit(4);
            ::close(ready[1]);
            static const char answer[] = "{\"ok\":true,\"result\":{\"from\":\"stranger\"}}\n";
            for (;;) {
                const int client = ::accept(fd, nullptr, nullptr);
                if (client < 0)
                    ::_exit(5);
                char buffer[4096];
                pollfd p{client, POLLIN, 0};
                // A connection that only tests whether someone listens sends nothing; it is
                // dropped when it closes or after 2 seconds, and the next one is accepted.
                if (::poll(&p, 1, 2000) == 1) {
                    const ssize_t n = ::read(client, buffer, sizeof buffer);
                    if (n > 0) {
                        (void)!::write(told[1], buffer, size_t(n));
                        (void)!::send(client, answer, sizeof answer - 1, MSG_NOSIGNAL);
                    }
                }
                ::close(client);
            }
        }
        ::close(told[1]);
        ::close(ready[1]);
        char c;
        // The read returns 0 once no write end is open, which is why the parent closed its own
        // copy first. An early exit of the child closes the pipe too, so the owner of the socket
        // file is checked next.
        QCOMPARE(::read(ready[0], &c, 1), ssize_t(0));
        ::close(ready[0]);
        // Runs on every way out from here on, a failed check included. The child is also killed
        // further down; its pid stays taken until this waitpid, so the second kill cannot hit
        // another process.
        const auto endStranger = qScopeGuard([&] {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            ::close(told[0]);
        });
        struct stat st {};
        QCOMPARE(::lstat(strangerPath.constData(), &st), 0);
        QCOMPARE(st.st_uid, uid_t(65534)); // it listens

        const QString launch = dir + "/orchestrator-100.sock";
        // In the first row the stranger itself holds the launch path.
        if (stranger != QLatin1String("orchestrator-100.sock")) {
            FakeControlServer gone(launch, {}); // a stale file at the launch path
        }
        std::optional<FakeControlServer> ours;
        if (oursToo) {
            ours.emplace(dir + "/orchestrator-150.sock", "{\"ok\":true,\"result\":{\"from\":\"ours\"}}\n");
            setModified(dir + "/orchestrator-150.sock", 100);
        }
        // Makes sure there is a stored token that the search could give away.
        OrchestrationToken::loadOrCreate(OrchestrationToken::defaultPath());
        MCPBridgeRunner runner("S", launch, QStringLiteral("launch-token"));
        const ToolReply reply = call(runner, {{"name", "list"}});
        QCOMPARE(reply.text, text);
        QCOMPARE(reply.isError, !oursToo);

        ::kill(child, SIGKILL);
        // With the child dead no write end of told is left, so the loop reads what was passed on
        // and then ends instead of waiting.
        QByteArray heard;
        char buffer[4096];
        for (ssize_t n; (n = ::read(told[0], buffer, sizeof buffer)) > 0;)
            heard.append(buffer, n);
        QCOMPARE(heard, QByteArray());
    }

    void unreachable_data()
    {
        QTest::addColumn<QString>("socket");
        QTest::addColumn<bool>("stuck");
        QTest::newRow("nothing listens anywhere") << "orchestrator-1.sock" << false;
        QTest::newRow("path of 104 bytes") << QString() << false;
        // The application is stopped or wedged: its socket takes no more connections.
        QTest::newRow("a listener that accepts nothing") << "orchestrator-1.sock" << true;
    }
    void unreachable()
    {
        QFETCH(QString, socket);
        QFETCH(bool, stuck);
        const QString dir = sockDir("unreachable");
        QString path = dir + "/" + socket;
        // Fills up to 104 encoded bytes, not characters: a folder part of 40 bytes is followed by
        // 64 times "s".
        if (socket.isEmpty())
            path = dir + "/" + QString(104 - QFile::encodeName(dir + "/").size(), QLatin1Char('s'));
        std::optional<StuckListener> listener;
        if (stuck) {
            listener.emplace(path);
            QVERIFY(listener->full());
        }
        MCPBridgeRunner runner("S", path, QStringLiteral("t"));
        // The call has a thread of its own, so a connect that never returns fails the test after
        // 90 seconds instead of hanging it.
        std::atomic<bool> done{false};
        // Written by the thread and read here only after join(), so it needs no lock; done is
        // polled while the thread runs and is atomic for that.
        ToolReply reply;
        std::thread caller([&] {
            reply = call(runner, {{"name", "list"}});
            done = true;
        });
        const bool answered = QTest::qWaitFor([&] { return done.load(); }, 90000);
        listener.reset(); // lets a connect that still waits go
        // Joined before the check, because a failing QVERIFY returns at once and destroying a
        // thread that was not joined ends the whole process.
        caller.join();
        QVERIFY(answered);
        QCOMPARE(reply.text, QStringLiteral("Quorvane app is not reachable (is it running?)"));
    }
};

QRVN_TEST(MCPBridgeExchangeTest)
} // namespace TestFile_MCPBridgeExchangeTest

#include "MCPBridgeExchangeTest.moc"
