/*
 * Checks the parts of the bridge that can be tried without starting a bridge: message handling,
 * over-long lines, arguments, the texts given to the crown, the rules for giving up, and the
 * configuration a bridge is started with. Messages go as raw lines into a Captured handler, and
 * the frames and tool calls that come out are compared. The tool list and the crown prompt are
 * held against fixture files, which a run with QRVN_UPDATE_GOLDEN=1 rewrites. The rules for giving
 * up are tried with made-up times first, then through a running watchdog.
 */
#include "Orchestration/LineFramer.h"
#include "Orchestration/MCPBridge.h"
#include "Orchestration/MCPBridgeWatchdog.h"
#include "Orchestration/MCPMessageHandler.h"
#include "Orchestration/MCPToolDefinitions.h"
#include "Orchestration/OrchestrationServer.h"
#include "Orchestration/OrchestratorConfig.h"
#include "Platform/UserDefaults.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Providers/AgentProvider.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>

#include <cstdio>

namespace TestFile_MCPBridgeTest {
namespace {
// A handler that knows one tool, "t", with its two ways out recorded: frames it writes itself and
// tool calls it hands on. The callbacks hold the address of this object, so it must stay where it
// was made.
struct Captured
{
    QList<QByteArray> frames;
    QList<QPair<QJsonValue, QJsonObject>> calls;
    // Declared after the two lists its callbacks fill, so they exist before the handler and are
    // destroyed after it.
    MCPMessageHandler handler{QJsonArray{QJsonObject{{"name", "t"}}},
                              [this](const QByteArray &f) { frames << f; },
                              [this](const QJsonValue &id, const QJsonObject &p) { calls.append({id, p}); }};
};

// The golden file's bytes; with QRVN_UPDATE_GOLDEN=1 the actual bytes are written first,
// so a deliberate change is one run and a reviewed diff.
QByteArray golden(const QString &name, const QByteArray &actual)
{
    const QString path = QStringLiteral(QRVN_TEST_FIXTURES "/orchestration/") + name;
    // An update run writes first and reads the same file back below, so it compares the actual
    // bytes with themselves. With any other value of the variable the file is only read.
    if (qEnvironmentVariable("QRVN_UPDATE_GOLDEN") == QLatin1String("1")) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        // Closed at the end of this block, which writes out buffered bytes before the same path is
        // opened for reading.
        QFile out(path);
        if (out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            out.write(actual);
    }
    // A file that cannot be read gives empty bytes, so a lost fixture fails the comparison with
    // any real text.
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Keeps the registry's order. The agent list in the spawn tool follows it, so reordering the
// registry also changes the golden file.
QStringList registryIds()
{
    QStringList ids;
    for (const auto &p : AgentRegistry::all())
        ids << p->id();
    return ids;
}
} // namespace

class MCPBridgeTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Expected frames are exact bytes: compact JSON with sorted keys and no line feed at the end.
    void messages_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("frame"); // empty: nothing written
        // A client that names no protocol version is answered with 2024-11-05.
        QTest::newRow("initialize without params")
            << QByteArray(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})")
            << QByteArray(R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"quorvane-orchestrator","version":"0.1.0"}}})");
        // The version is echoed as sent, with no check against a list of known ones. The request
        // also lacks the jsonrpc field, which is not held against it.
        QTest::newRow("initialize echoes the client's version")
            << QByteArray(R"({"id":"a","method":"initialize","params":{"protocolVersion":"2099-01-01"}})")
            << QByteArray(R"({"id":"a","jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2099-01-01","serverInfo":{"name":"quorvane-orchestrator","version":"0.1.0"}}})");
        // A version that is not a string counts as missing, so 3 leads to the default.
        QTest::newRow("initialize with a numeric version")
            << QByteArray(R"({"id":2,"method":"initialize","params":{"protocolVersion":3}})")
            << QByteArray(R"({"id":2,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"quorvane-orchestrator","version":"0.1.0"}}})");
        // Ping is answered even without an id, under id null, unlike the notification two rows
        // down.
        QTest::newRow("ping without id") << QByteArray(R"({"method":"ping"})") << QByteArray(R"({"id":null,"jsonrpc":"2.0","result":{}})");
        QTest::newRow("tools/list") << QByteArray(R"({"id":3,"method":"tools/list"})")
                                    << QByteArray(R"({"id":3,"jsonrpc":"2.0","result":{"tools":[{"name":"t"}]}})");
        QTest::newRow("notification of another method") << QByteArray(R"({"method":"notifications/initialized"})") << QByteArray();
        QTest::newRow("unknown method with id 7")
            << QByteArray(R"({"id":7,"method":"foo/bar"})")
            << QByteArray(R"({"error":{"code":-32601,"message":"Method not found: foo/bar"},"id":7,"jsonrpc":"2.0"})");
        // A null id is not the same as no id: the unknown method above without the key is passed
        // over in silence, while this one gets an error.
        QTest::newRow("unknown method with id null")
            << QByteArray(R"({"id":null,"method":"x"})")
            << QByteArray(R"({"error":{"code":-32601,"message":"Method not found: x"},"id":null,"jsonrpc":"2.0"})");
        // The method is read as an empty string, so the message ends right after the colon and
        // space.
        QTest::newRow("method not a string")
            << QByteArray(R"({"id":1,"method":5})")
            << QByteArray(R"({"error":{"code":-32601,"message":"Method not found: "},"id":1,"jsonrpc":"2.0"})");
        // Batches are not taken apart. The array as a whole is a parse error, and the ping inside
        // it gets no answer.
        QTest::newRow("a batch") << QByteArray(R"([{"id":1,"method":"ping"}])")
                                 << QByteArray(R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
        QTest::newRow("not JSON") << QByteArray("hello")
                                  << QByteArray(R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
        // The call lands in Captured::calls, which toolCallsCarryIdAndParams looks at.
        QTest::newRow("tools/call is handed on, not answered here")
            << QByteArray(R"({"id":4,"method":"tools/call","params":{"name":"list"}})") << QByteArray();
        // The client answering something: a reply to it would be a response to a response.
        QTest::newRow("a result sent to us") << QByteArray(R"({"jsonrpc":"2.0","id":5,"result":{}})") << QByteArray();
        QTest::newRow("an error sent to us")
            << QByteArray(R"({"jsonrpc":"2.0","id":6,"error":{"code":-1,"message":"no"}})") << QByteArray();
        // JSON-RPC ids are strings, numbers or null, so this one is not echoed and the ping is not
        // carried out.
        QTest::newRow("an id that is an object")
            << QByteArray(R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})")
            << QByteArray(R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})");
        // The id is judged before the method: a tools/call that would normally be handed on is
        // refused here.
        QTest::newRow("an id that is an array")
            << QByteArray(R"({"jsonrpc":"2.0","id":[1],"method":"tools/call","params":{"name":"list"}})")
            << QByteArray(R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})");
    }
    void messages()
    {
        QFETCH(QByteArray, line);
        QFETCH(QByteArray, frame);
        Captured c;
        c.handler.handle(line);
        // The whole list is compared, so a second frame would fail as well.
        QCOMPARE(c.frames, frame.isEmpty() ? QList<QByteArray>{} : QList<QByteArray>{frame});
    }

    // A message over the line limit is never held, but its error carries its own id
    // wherever the id stands in it (clients write it last, after the parameters).
    void oversizedMessageIsAnsweredUnderItsId_data()
    {
        // The test puts 1000 filler characters between head and tail. In every row but the last
        // they fall inside an open JSON string.
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QByteArray>("tail");
        QTest::addColumn<QJsonValue>("id");
        // The id comes long after the line has passed the limit, so the scan has to go on to the
        // line's end.
        QTest::newRow("id last, after the parameters")
            << QByteArray(R"({"method":"tools/call","params":{"arguments":{"m":")")
            << QByteArray(R"("}},"jsonrpc":"2.0","id":12})") << QJsonValue(12);
        // Here the id stands before the line grows too long, so the bytes already collected must
        // reach the scan too.
        QTest::newRow("id first, a string")
            << QByteArray(R"({"id":"r-1","method":"tools/call","params":{"m":")") << QByteArray(R"("}})")
            << QJsonValue("r-1");
        // There are three decoys: id 1 inside params, id 2 inside an array, and id 3 in the text
        // of a string with escaped quotes. Only a scan that follows nesting and escapes arrives at
        // 4.
        QTest::newRow("nested ids and look-alike strings are not the id")
            << QByteArray("{\"params\":{\"id\":1,\"x\":[{\"id\":2}],\"s\":\"\\\",\\\"id\\\":3,")
            << QByteArray("\"},\"id\":4}") << QJsonValue(4);
        QTest::newRow("no id") << QByteArray(R"({"method":"x","params":{"m":")") << QByteArray(R"("}})")
                               << QJsonValue(QJsonValue::Null);
        QTest::newRow("an object id is not echoed")
            << QByteArray(R"({"id":{"a":1},"params":{"m":")") << QByteArray(R"("}})") << QJsonValue(QJsonValue::Null);
        // In an array "id" is a value and not a key, so the number after it is not taken.
        QTest::newRow("not an object") << QByteArray(R"(["id",)") << QByteArray(R"(1])") << QJsonValue(QJsonValue::Null);
    }
    void oversizedMessageIsAnsweredUnderItsId()
    {
        QFETCH(QByteArray, head);
        QFETCH(QByteArray, tail);
        QFETCH(QJsonValue, id);
        Captured c;
        // With a limit of 256 bytes the filler alone makes the first line too long. Such a line
        // goes to feedOversized() in parts, the last marked by lineEnds, while lines within the
        // limit come back from feed() as pieces.
        LineFramer framer(256, [&](const char *data, qsizetype size, bool lineEnds) {
            c.handler.feedOversized(data, size, lineEnds);
        });
        // The ping after the long line shows that framer and scan both start afresh at the line
        // feed.
        const QByteArray input = head + QByteArray(1000, 'x') + tail + "\n" + R"({"id":99,"method":"ping"})" "\n";
        // Steps of 7 bytes cut keys, escapes and ids across calls, so the scan must keep its state
        // from one part to the next. qMin shortens the last step to what is left.
        for (qsizetype pos = 0; pos < input.size(); pos += 7) {
            for (const LineFramer::Piece &piece : framer.feed(input.constData() + pos, qMin<qsizetype>(7, input.size() - pos)))
                c.handler.handle(piece.line);
        }
        // One error for the whole long line, however many parts it came in, then the answer to the
        // ping.
        QCOMPARE(c.frames.size(), 2);
        const QJsonObject error = QJsonDocument::fromJson(c.frames[0]).object();
        QCOMPARE(error["error"]["code"].toInt(), -32700);
        QCOMPARE(error["id"], id);
        QCOMPARE(QJsonDocument::fromJson(c.frames[1]).object()["id"].toInt(), 99);
    }

    void toolCallsCarryIdAndParams()
    {
        Captured c;
        c.handler.handle(R"({"id":"x9","method":"tools/call","params":{"name":"say","arguments":{"text":"hi"}}})");
        // With no id and with params that are not an object the call is still handed on, with id
        // null and empty params.
        c.handler.handle(R"({"method":"tools/call","params":3})");
        QCOMPARE(c.calls.size(), 2);
        QCOMPARE(c.calls[0].first, QJsonValue("x9"));
        QCOMPARE(c.calls[0].second["name"].toString(), QStringLiteral("say"));
        QCOMPARE(c.calls[1].first, QJsonValue(QJsonValue::Null));
        QCOMPARE(c.calls[1].second, QJsonObject());
    }

    void sessionArgument_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("session");
        QTest::newRow("no words") << QStringList{} << "current";
        QTest::newRow("one session") << QStringList{"--session", "A"} << "A";
        // Words that are not --session, such as x, are passed over and the scan goes on to the
        // end.
        QTest::newRow("the later one wins") << QStringList{"--session", "A", "x", "--session", "B"} << "B";
        QTest::newRow("--session last") << QStringList{"--session"} << "current";
        // An option with no value after it changes nothing: A is kept and "current" does not
        // replace it.
        QTest::newRow("trailing --session keeps the earlier") << QStringList{"--session", "A", "--session"} << "A";
    }
    void sessionArgument()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, session);
        QCOMPARE(MCPBridge::sessionArgument(args), session);
    }

    // The crown reads these word for word; a change must be a decision, made in the file.
    void toolListMatchesItsGoldenFile()
    {
        const QJsonArray tools = MCPToolDefinitions::annotatedToolDefinitions(registryIds());
        // Indented, so that a change to the golden file shows line by line.
        const QByteArray actual = QJsonDocument(tools).toJson(QJsonDocument::Indented);
        const QByteArray expected = golden("tools-list.json", actual);
        // Tested apart from the comparison, so a fixture that cannot be read is not mistaken for a
        // changed tool list.
        QVERIFY(!expected.isEmpty());
        QCOMPARE(actual, expected);
        QStringList names;
        for (const QJsonValue &t : tools)
            names << t["name"].toString();
        // The order counts, because the checks below go by index: 0 is spawn and 2 is list.
        QCOMPARE(names, (QStringList{"spawn", "status", "list", "result", "say", "dismiss", "restore", "close", "merge"}));
        // list can be called without arguments, so its schema has no "required" key at all, not
        // even an empty one.
        QVERIFY(!tools[2]["inputSchema"].toObject().contains("required"));
        QCOMPARE(tools[0]["inputSchema"]["properties"]["agent"]["enum"].toArray(), QJsonArray::fromStringList(registryIds()));
        // spawn offers every id in the registry, so what a crown must not start has to stay out of
        // the registry.
        QVERIFY(!registryIds().contains("shell"));
    }

    void crownPromptMatchesItsGoldenFile()
    {
        const QString prompt = OrchestratorConfig::systemPrompt();
        QCOMPARE(prompt.toUtf8(), golden("crown-prompt.txt", prompt.toUtf8()));
        // An update run accepts whatever text it is given, so these counts hold the prompt's shape
        // even then: 31 lines in four blocks parted by empty lines.
        QCOMPARE(prompt.split('\n').size(), 31);
        QCOMPARE(prompt.split("\n\n").size(), 4);
    }

    void agentEnumFollowsTheRegistryGiven()
    {
        // Made-up ids come back unchanged, which shows that the list is built from the argument
        // and not from the registry.
        const QJsonArray tools = MCPToolDefinitions::toolDefinitions({"a", "b"});
        QCOMPARE(tools[0]["inputSchema"]["properties"]["agent"]["enum"].toArray(), (QJsonArray{"a", "b"}));
    }

    void liveness_data()
    {
        // Ticks as "S" (socket alive), "D" (sockets dead), "P" (parent gone), 15 s apart.
        QTest::addColumn<QString>("ticks");
        QTest::addColumn<QString>("reason"); // empty: never gives up
        QTest::addColumn<int>("atTick");
        const QString dead = "no Quorvane control socket has answered for 300 s";
        QTest::newRow("parent gone while sockets answer") << "SSP" << "its parent process is gone" << 2;
        // The parent's reason needs no waiting time: at tick 2 the sockets have been dead for only
        // 30 seconds.
        QTest::newRow("parent gone with sockets dead") << "DDP" << "its parent process is gone" << 2;
        // The count starts at tick 0, so tick 19 is at 285 seconds and tick 20 at 20 x 15 = 300,
        // the first to reach the limit.
        QTest::newRow("dead for 300 s: the 21st dead tick") << QString(25, 'D') << dead << 20;
        // Ticks 0 to 19 span 285 seconds, tick 20 clears the count, and ticks 21 to 40 span
        // another 285. Without the reset tick 21, at 315 seconds, would give up.
        QTest::newRow("dead 285 s, alive, dead again counts afresh")
            << QString(20, 'D') + "S" + QString(20, 'D') << QString() << -1;
        QTest::newRow("always alive") << QString(40, 'S') << QString() << -1;
    }
    void liveness()
    {
        QFETCH(QString, ticks);
        QFETCH(QString, reason);
        QFETCH(int, atTick);
        MCPBridgeLiveness l;
        // observe() is given the time by its caller, so the test runs through minutes of ticks
        // without waiting. The starting point is arbitrary.
        const QDateTime start = QDateTime::fromSecsSinceEpoch(1000000, Qt::UTC);
        for (int i = 0; i < ticks.size(); ++i) {
            const QChar t = ticks.at(i);
            // A P tick also reports the sockets as dead, since only S counts as alive; the
            // parent's reason must still be the one returned.
            const auto got = l.observe(t == 'S', t != 'P', start.addSecs(15 * i));
            if (got) {
                QCOMPARE(*got, reason);
                QCOMPARE(i, atTick);
                return;
            }
        }
        // Reached only when no tick gave a reason, which is right just for the rows that expect
        // none.
        QVERIFY2(reason.isEmpty(), "never gave up");
    }

    void watchdogGivesUpOnceAndStops()
    {
        std::atomic<bool> parent{true};
        std::atomic<int> giveUps{0};
        QString reason;
        MCPBridgeWatchdog dog([] { return true; }, [&] { return parent.load(); },
                              [&](const QString &r) { reason = r; ++giveUps; }, 10, 300);
        dog.start();
        QTest::qWait(100);
        QCOMPARE(giveUps.load(), 0);
        parent = false;
        QTRY_COMPARE(giveUps.load(), 1);
        QCOMPARE(reason, QStringLiteral("its parent process is gone"));
        // The parent stays gone, so a watchdog that went on ticking would raise the count again
        // during this wait.
        QTest::qWait(100);
        QCOMPARE(giveUps.load(), 1);
        dog.stop();
    }

    void stoppedWatchdogNeverTicks()
    {
        std::atomic<int> ticks{0};
        // The socket check and the parent check both report failure, so a tick has every cause to
        // act; only stop() keeps things quiet.
        MCPBridgeWatchdog dog([&] { ++ticks; return false; }, [] { return false; }, [](const QString &) {}, 50, 0);
        dog.start();
        dog.stop();
        // A tick may have run between start() and stop(), so the count is compared with its value
        // now and not with 0.
        const int after = ticks.load();
        QTest::qWait(200);
        QCOMPARE(ticks.load(), after);
    }

    void crownSpecNeedsAListeningServer()
    {
        OrchestrationServer server;
        const QUuid id = QUuid::createUuid();
        // Without a listening server there is no socket path to hand to a bridge, so there is no
        // spec; the same holds again after stop() below.
        QVERIFY(!OrchestratorConfig::crownSpec(id, server));
        server.start(qEnvironmentVariable("XDG_RUNTIME_DIR") + "/orchestrator-spec.sock");
        const auto spec = OrchestratorConfig::crownSpec(id, server);
        QVERIFY(spec);
        QCOMPARE(spec->serverName, QStringLiteral("quorvane"));
        // The id goes on the command line without braces and in upper case, while QUuid writes
        // lower case by itself.
        QCOMPARE(spec->bridgeArgs, (QStringList{"mcp-bridge", "--session", id.toString(QUuid::WithoutBraces).toUpper()}));
        QCOMPARE(spec->bridgeEnv.value("QRVN_ORCH_SOCK"), *server.socketPath());
        QCOMPARE(spec->bridgeEnv.value("QRVN_ORCH_TOKEN"), server.token());
        QCOMPARE(spec->toolNames.size(), 9);
        QVERIFY(QFileInfo(spec->bridgeCommand).isExecutable());
        server.stop();
        QVERIFY(!OrchestratorConfig::crownSpec(id, server));
    }

    // The bridge is started by the name the crown spec gives; a running application whose
    // file an update or a rebuild replaced still has to hand out a name that starts one.
    void bridgeCommandNamesTheFileAtOurPath_data()
    {
        QTest::addColumn<QString>("change"); // what happens to the running program's file
        QTest::addColumn<bool>("ownPath");   // else: the first command-line word
        QTest::newRow("untouched") << "none" << true;
        QTest::newRow("replaced by a new build") << "replace" << true;
        // With no file left at the path, the name falls back to the first word of this test
        // program's own command line.
        QTest::newRow("removed") << "remove" << false;
    }
    void bridgeCommandNamesTheFileAtOurPath()
    {
        QFETCH(QString, change);
        QFETCH(bool, ownPath);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // A copy of sleep plays the running application: it stays alive for the test, and its file
        // can be replaced or removed without touching the test program.
        const QString program = QStandardPaths::findExecutable(QStringLiteral("sleep"));
        QVERIFY(!program.isEmpty());
        const QString path = dir.filePath(QStringLiteral("quorvane"));
        QVERIFY(QFile::copy(program, path));
        QProcess running;
        running.start(path, {QStringLiteral("600")});
        QVERIFY(running.waitForStarted(30000));
        const QString link = QStringLiteral("/proc/%1/exe").arg(running.processId());
        // Until the new process has loaded its program the link names the one that started it, so
        // the file is changed only after the link names the copy.
        QTRY_COMPARE_WITH_TIMEOUT(QFile::symLinkTarget(link), path, 30000);
        if (change == QLatin1String("replace")) {
            // Renaming a new file over the path leaves the process running the old one, and Linux
            // then adds " (deleted)" to the link's target, which is not a name that can be
            // started. Writing into the running file directly would be refused as busy.
            QVERIFY(QFile::copy(program, path + QStringLiteral(".new")));
            QVERIFY(::rename(QFile::encodeName(path + QStringLiteral(".new")).constData(),
                             QFile::encodeName(path).constData()) == 0);
        } else if (change == QLatin1String("remove")) {
            QVERIFY(QFile::remove(path));
        }
        // Asked while the process still runs, because its /proc entry goes away with it.
        const QString command = OrchestratorConfig::bridgeCommand(link);
        running.kill();
        running.waitForFinished(30000);
        QCOMPARE(command, ownPath ? path : QCoreApplication::arguments().first());
    }

    void tierOverrides_data()
    {
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<QString>("override"); // empty: none
        QTest::newRow("trimmed") << QJsonValue(" opus \n") << "opus";
        QTest::newRow("blank") << QJsonValue("  ") << "";
        QTest::newRow("not a string") << QJsonValue(3) << "";
        // Undefined makes the test remove the key instead of storing a value.
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << "";
    }
    void tierOverrides()
    {
        QFETCH(QJsonValue, stored);
        QFETCH(QString, override);
        UserDefaults &defaults = UserDefaults::standard();
        // The key has the provider before the tier, while modelOverride() takes the tier first.
        const QString key = "quorvane.orch.tier.claude.heavy";
        if (stored.isUndefined())
            defaults.remove(key);
        else
            defaults.setValue(key, stored);
        const auto got = OrchestratorConfig::modelOverride("heavy", "claude", defaults);
        // No override reads as an empty string here, which is how the rows write it.
        QCOMPARE(got.value_or(QString()), override);
        // standard() is shared by the whole process, so the value must not stay behind for later
        // rows and tests.
        defaults.remove(key);
        // value() gives an empty map for a missing key as well, so contains() on the next line
        // shows that codex does have an entry, only one without models.
        QCOMPARE(OrchestratorConfig::defaultTierModels().value("codex"), (QMap<QString, QString>{}));
        QVERIFY(OrchestratorConfig::defaultTierModels().contains("codex"));
        QCOMPARE(OrchestratorConfig::defaultTierModels()["claude"]["heavy"], QStringLiteral("fable"));
        QCOMPARE(OrchestratorConfig::defaultTierEfforts()["codex"]["light"], QStringLiteral("low"));
    }
};

QRVN_TEST(MCPBridgeTest)
} // namespace TestFile_MCPBridgeTest

#include "MCPBridgeTest.moc"
