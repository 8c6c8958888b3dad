#include "AgentToolHome.h"
#include "BridgeProcess.h"
#include "CrownWindow.h"
#include "FakeControlServer.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QStandardPaths>

#include <csignal>
#include <optional>
#include <QtTest>

namespace TestFile_MCPBridgeProcessTest {
namespace {
QString sdkFolder()
{
    const QString bin = AgentToolHome::installedTools().claude.isEmpty()
                            ? QString()
                            : QFileInfo(AgentToolHome::installedTools().claude).absolutePath();
    if (bin.isEmpty())
        return {};
    const QString dir = QDir(bin + "/../../..").absoluteFilePath("mcp-sdk-1.32.2/node_modules/@modelcontextprotocol/sdk");
    return QFile::exists(dir + "/package.json") ? dir : QString();
}
} // namespace

// The built bridge process against the real control socket and service, with a window
// of one crown, its worker and a stranger.
class MCPBridgeProcessTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<CrownWindow> m_window;
    Session *m_worker = nullptr;
    Session *m_stranger = nullptr;

    QMap<QString, QString> env(const QString &token = {}) const
    {
        return {{"QRVN_ORCH_SOCK", m_window->path()}, {"QRVN_ORCH_TOKEN", token.isEmpty() ? m_window->server.token() : token}};
    }
    QString crownId() const { return m_window->crownId(); }

private Q_SLOTS:
    void initTestCase()
    {
        m_window = std::make_unique<CrownWindow>("bridge-sock");
        QVERIFY(m_window->server.isListening());
        m_worker = m_window->addWorker("worker");
        m_stranger = m_window->host.manager.addSession("stranger");
    }
    void cleanupTestCase() { m_window.reset(); }

    void servesOnPipes()
    {
        BridgeProcess bridge(TestHome::makeDir("bridge-home"), crownId(), env());
        QVERIFY(bridge.started());
        // Two messages in one write, an empty line between them.
        bridge.write(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
                     "\n\n"
                     R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                     "\n");
        QCOMPARE((*bridge.readFrame()).value("result")["protocolVersion"].toString(), QStringLiteral("2025-06-18"));
        QCOMPARE((*bridge.readFrame()).value("result")["tools"].toArray().size(), 9);

        bridge.send(BridgeProcess::call(3, "list"));
        const auto listed = BridgeProcess::toolText(*bridge.readFrame());
        QVERIFY(!listed.second);
        const QJsonArray sessions = QJsonDocument::fromJson(listed.first.toUtf8()).object()["sessions"].toArray();
        QCOMPARE(sessions.size(), 1);
        QCOMPARE(sessions[0]["name"].toString(), QStringLiteral("worker"));

        // A line over 4 MiB: one parse error, and the loop goes on with the next line.
        bridge.write(QByteArray(5 << 20, 'x') + "\n" + R"({"jsonrpc":"2.0","id":4,"method":"ping"})" "\n");
        const auto parseError = bridge.readFrame();
        QCOMPARE((*parseError)["error"]["code"].toInt(), -32700);
        QVERIFY((*parseError)["id"].isNull());
        QCOMPARE((*bridge.readFrame())["id"].toInt(), 4);

        bridge.send(BridgeProcess::call(5, "dismiss", {{"session_id", OrchestrationService::idText(m_stranger->id())}}));
        const auto refused = BridgeProcess::toolText(*bridge.readFrame());
        QVERIFY(refused.second);
        QCOMPARE(refused.first, "No session found with id " + OrchestrationService::idText(m_stranger->id()) + ".");

        // A last line without its line feed is dropped; the bridge ends with 0.
        bridge.write(R"({"jsonrpc":"2.0","id":6,"method":"ping"})");
        QCOMPARE(bridge.closeAndWait(), 0);
        QVERIFY(!bridge.readFrame(200));
        // Stored although no Qt application object exists in the bridge.
        const QList<DiagEvent> failed = bridge.events("mcp_tool_failed");
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().details().value("proc"), QStringLiteral("bridge"));
        QCOMPARE(failed.first().details().value("orchestrator"), crownId());
        // The token reaches neither the diagnostics nor standard error.
        const QString err = bridge.stderrText();
        QVERIFY(!err.contains(m_window->server.token()));
        for (const DiagEvent &e : failed)
            QVERIFY(!e.details().values().join(' ').contains(m_window->server.token()));
    }

    void wrongTokenIsAnError()
    {
        BridgeProcess bridge(TestHome::makeDir("bridge-home-token"), crownId(), env("not-the-token"));
        QVERIFY(bridge.started());
        bridge.send(BridgeProcess::call(1, "list"));
        QCOMPARE(BridgeProcess::toolText(*bridge.readFrame()), (QPair<QString, bool>{"unauthorized", true}));
        QCOMPARE(bridge.closeAndWait(), 0);
    }

    // The application restarted under a new name: the bridge finds it and goes on.
    void findsTheRestartedApplication()
    {
        OrchestrationServer first;
        first.start(QFileInfo(m_window->path()).absolutePath() + "/orchestrator-11.sock");
        BridgeProcess bridge(TestHome::makeDir("bridge-home-restart"), crownId(),
                             {{"QRVN_ORCH_SOCK", *first.socketPath()}, {"QRVN_ORCH_TOKEN", first.token()}});
        QVERIFY(bridge.started());
        bridge.send(BridgeProcess::call(1, "list"));
        QVERIFY(!BridgeProcess::toolText(*bridge.readFrame()).second);
        first.stop();
        // The window's own socket (orchestrator-7) still listens in the same folder.
        bridge.send(BridgeProcess::call(2, "list"));
        QVERIFY(!BridgeProcess::toolText(*bridge.readFrame()).second);
        QCOMPARE(bridge.closeAndWait(), 0);
    }

    void officialClientConforms()
    {
        const QString sdk = sdkFolder();
        if (sdk.isEmpty())
            QSKIP("@modelcontextprotocol/sdk 1.32.2 is not installed (scripts/install-test-agents.sh installs it)");
        if (QStandardPaths::findExecutable("node").isEmpty())
            QSKIP("node is not installed");
        QProcess node;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("MCP_SDK_DIR", sdk);
        e.insert("BRIDGE", QStringLiteral(QRVN_APP_EXECUTABLE));
        e.insert("CROWN", crownId());
        e.insert("WORKER", OrchestrationService::idText(m_worker->id()));
        e.insert("STRANGER", OrchestrationService::idText(m_stranger->id()));
        e.insert("HOME", TestHome::makeDir("sdk-home"));
        for (auto [k, v] : env().asKeyValueRange())
            e.insert(k, v);
        node.setProcessEnvironment(e);
        node.start("node", {QStringLiteral(QRVN_TEST_FIXTURES "/mcp-sdk-client.mjs")});
        QVERIFY(QTest::qWaitFor([&] { return node.state() == QProcess::NotRunning; }, 120000));
        const QByteArray err = node.readAllStandardError();
        QVERIFY2(node.exitCode() == 0, err.constData());
        const QJsonObject out = QJsonDocument::fromJson(node.readAllStandardOutput().trimmed().split('\n').last()).object();
        QCOMPARE(out["server"]["name"].toString(), QStringLiteral("quorvane-orchestrator"));
        QCOMPARE(out["tools"].toArray().size(), 9);
        QCOMPARE(out["list"]["isError"].toBool(), false);
        QVERIFY(out["list"]["content"][0]["text"].toString().contains("\"worker\""));
        QVERIFY(out["status"]["content"][0]["text"].toString().contains("\"exists\":true"));
        QCOMPARE(out["refused"]["isError"].toBool(), true);
        QVERIFY(out["refused"]["content"][0]["text"].toString().startsWith("No session found with id "));
        // Refused under its own id, not left to the client's time-out (-32001).
        QCOMPARE(out["oversized"]["code"].toInt(), -32700);
    }

    // The crown's agent started the bridge and died without closing its input: the bridge
    // leaves at its first tick and says why, also when the application's socket accepts
    // nothing (the application stopped or wedged) and the tick's probe cannot connect.
    void orphanedBridgeLeaves_data()
    {
        QTest::addColumn<bool>("stuck");
        QTest::newRow("the socket answers") << false;
        QTest::newRow("the socket accepts nothing") << true;
    }
    void orphanedBridgeLeaves()
    {
        QFETCH(bool, stuck);
        const QString home = TestHome::makeDir("bridge-home-orphan");
        const QString work = TestHome::makeDir("orphan");
        QString socket = m_window->path();
        std::optional<StuckListener> listener;
        if (stuck) {
            const QString dir = TestHome::makeDir("stuck-sock");
            QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            socket = dir + "/orchestrator-77.sock";
            listener.emplace(socket);
            QVERIFY(listener->full());
        }
        // sh starts the bridge on a FIFO, waits for its first answer (so the bridge knows sh
        // as its parent), leaves the FIFO's write end to a sleeping child and exits.
        const QString script = QStringLiteral(
            "mkfifo in\n"
            "env -u QRVN_LOG_STDERR QRVN_ORCH_SOCK='%1' HOME='%2' '%3' mcp-bridge --session X < in > out 2> err &\n"
            "exec 3> in\n"
            "printf '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\\n' >&3\n"
            "while ! grep -q result out 2>/dev/null; do sleep 0.1; done\n"
            "sleep 600 &\n"
            "echo $! > sleep.pid\n")
                                   .arg(socket, home, QStringLiteral(QRVN_APP_EXECUTABLE));
        QProcess sh;
        sh.setWorkingDirectory(work);
        sh.start("/bin/sh", {"-c", script});
        QVERIFY(QTest::qWaitFor([&] { return sh.state() == QProcess::NotRunning; }, 60000));
        QVERIFY(QTest::qWaitFor([&] { return !BridgeProcess::eventsIn(home, "mcp_bridge_exit").isEmpty(); }, 120000));
        const DiagEvent exit = BridgeProcess::eventsIn(home, "mcp_bridge_exit").first();
        QCOMPARE(exit.message(), QStringLiteral("bridge exiting: its parent process is gone"));
        QCOMPARE(exit.details().value("orchestrator"), QStringLiteral("X"));
        QFile err(work + "/err");
        QVERIFY(err.open(QIODevice::ReadOnly));
        QCOMPARE(err.readAll(), QByteArray("[mcp-bridge] exiting: its parent process is gone\n"));
        QFile pidFile(work + "/sleep.pid");
        if (pidFile.open(QIODevice::ReadOnly)) {
            const pid_t sleeper = pid_t(pidFile.readAll().trimmed().toInt());
            if (sleeper > 1)
                ::kill(sleeper, SIGTERM);
        }
    }
};

QRVN_TEST(MCPBridgeProcessTest)
} // namespace TestFile_MCPBridgeProcessTest

#include "MCPBridgeProcessTest.moc"
