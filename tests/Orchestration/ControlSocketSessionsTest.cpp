/*
 * Sends tool calls over a Unix socket to a CrownWindow and checks their effect on one worker
 * session, whose terminal runs a script copied from the fixtures. initTestCase builds the window
 * and the worker, and the later slots share both. QtTest runs slots in the order they are
 * declared, and sayArrivesTyped must stay last because it ends the worker's agent. The slots reach
 * the server through call(), which talks from a second thread while the main thread keeps its
 * event loop turning.
 */
#include "Agent/Terminal/AgentTerminalView.h"
#include "ControlClient.h"
#include "FakeAgentProvider.h"
#include "CrownWindow.h"
#include "FakeAgentReport.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QtTest>

#include <atomic>
#include <thread>

namespace TestFile_ControlSocketSessionsTest {
namespace {
// Returns the path of an executable copy of the script. The permissions are set on the copy, so it
// can be run whatever mode the fixture has. QFile::copy does not overwrite, so a file already at
// the target would stay.
QString copyAgent()
{
    const QString bin = TestHome::makeDir("agent-bin");
    const QString target = bin + "/fake-agent";
    QFile::copy(QStringLiteral(QRVN_TEST_FIXTURES "/fake-agent-record.py"), target);
    QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return target;
}
} // namespace

// The whole path from a bridge's point of view: a real socket, the real service, a host
// whose real session manager runs fake agents in real terminals.
class ControlSocketSessionsTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<CrownWindow> m_window;
    // A plain pointer obtained from the window's session manager; not to be used once m_window is
    // reset.
    Session *m_worker = nullptr;

    QJsonObject call(const QString &tool, const QJsonObject &args, const QString &token = {})
    {
        // The client blocks while the main thread serves it: run it on its own thread.
        std::atomic<bool> done{false};
        // Written by the client thread and read here only after join(), so it needs no lock.
        QJsonObject reply;
        std::thread client([&] {
            ControlClient c(m_window->path());
            c.send(ControlClient::request(token.isEmpty() ? m_window->server.token() : token, m_window->crownId(),
                                          tool, args));
            reply = c.readReply().value_or(QJsonObject{{"no", "reply"}});
            done = true;
        });
        // Joining straight away would deadlock: the server needs this thread's event loop to
        // answer. If no reply comes, the client's own 60 s time-out lets join() return, with
        // {"no": "reply"} as the result.
        [[maybe_unused]] const bool finished = QTest::qWaitFor([&] { return done.load(); }, 60000);
        client.join();
        return reply;
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_window = std::make_unique<CrownWindow>("sessions-sock");
        // A failure in initTestCase makes QtTest skip the other slots, so none of them runs
        // without a server or a worker.
        QVERIFY(m_window->server.isListening());
        SessionManager &manager = m_window->host.manager;
        manager.setProjectDir(TestHome::makeDir("socket-project"));
        auto agent = std::make_shared<FakeAgentProvider>();
        agent->launchCommand = copyAgent();
        agent->launchEnv = {{"FAKE_AGENT_STAY", "1"}};
        SessionManager::CreateOptions o;
        o.name = QStringLiteral("worker");
        o.activate = false;
        m_worker = manager.createSession(agent, o);
        // The calls carry the crown's id as their session, and this link makes the worker one of
        // that crown's own.
        m_worker->setParentOrchestratorId(m_window->crown->id());
        QTRY_VERIFY2_WITH_TIMEOUT(m_worker->terminalView()->currentScreenText().contains("FAKE-AGENT-UP"),
                                  qPrintable(fakeAgentReport(m_worker)), 60000);
    }
    void cleanupTestCase() { m_window.reset(); }

    void refusalsReachNoSession()
    {
        QCOMPARE(call("list", {}, "not-the-token"), (QJsonObject{{"ok", false}, {"error", "unauthorized"}}));
        const QJsonObject listed = call("list", {});
        const QJsonArray sessions = listed["result"].toObject()["sessions"].toArray();
        // The manager holds the crown as well, yet the list has one entry: the crown is not listed
        // to itself.
        QCOMPARE(sessions.size(), 1);
        QCOMPARE(sessions[0].toObject()["name"].toString(), QStringLiteral("worker"));
        QCOMPARE(sessions[0].toObject()["agent"].toString(), QStringLiteral("fake"));
    }

    void dismissAndRestoreChangeTheTabs()
    {
        const QJsonObject target{{"session_id", OrchestrationService::idText(m_worker->id())}};
        QCOMPARE(call("dismiss", target)["result"].toObject()["changed"].toBool(), true);
        QVERIFY(m_worker->isDismissed());
        QVERIFY(m_window->host.manager.dismissedSessions().contains(m_worker));
        // Besides checking restore, this puts the shared worker back for the slot that follows.
        QCOMPARE(call("restore", target)["result"].toObject()["changed"].toBool(), true);
        QVERIFY(!m_worker->isDismissed());
    }

    // The reply comes first; the text then reaches the agent's terminal, typed.
    void sayArrivesTyped()
    {
        const QJsonObject reply = call("say", {{"session_id", OrchestrationService::idText(m_worker->id())},
                                               {"text", "hello from the crown"}});
        QCOMPARE(reply["result"].toObject()["sent"].toBool(), true);
        QTRY_VERIFY_WITH_TIMEOUT(m_worker->terminalView()->currentScreenText().contains("hello from the crown"), 60000);
        // The fake agent ends after one line: an exited worker is no longer typed into.
        QTRY_COMPARE_WITH_TIMEOUT(m_worker->state(), SessionState::exited, 60000);
        const QJsonObject refused = call("say", {{"session_id", OrchestrationService::idText(m_worker->id())},
                                                 {"text", "echo should-not-run"}});
        // This refusal is a reason inside "result", unlike the top-level "error" of an
        // unauthorized call.
        QCOMPARE(refused["result"].toObject()["reason"].toString(), QStringLiteral("session_exited"));
        const QJsonObject status = call("status", {{"session_id", OrchestrationService::idText(m_worker->id())}});
        QCOMPARE(status["result"].toObject()["exited"].toBool(), true);
    }
};

QRVN_TEST(ControlSocketSessionsTest)
} // namespace TestFile_ControlSocketSessionsTest

#include "ControlSocketSessionsTest.moc"
