/*
 * Drives a real Codex and a real Claude Code to their own permission menu, sends the crown a
 * worker's finished-turn notice while the menu is open, and checks that the menu is still waiting.
 * Only then does the test press the owner's key and look for two things: the file made by the
 * approved command, and the full notice in a later model request. The file doubles as proof of the
 * answer, since it cannot exist until the command has run. The worker is a session with a fake
 * provider, so the crown is the one real agent in each test.
 */
#include "Agent/Providers/AgentBinaryOverride.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "FakeAgentProvider.h"
#include "ManagedClaude.h"
#include "MessagesApiServer.h"
#include "ResponsesApiServer.h"
#include "Session.h"
#include "TestRegistry.h"
#include "ToolFiles.h"

#include <QtTest>

namespace TestFile_CrownNoticeAtMenuTest {
namespace {

// A worker of the crown, in the crown's window, that needs no process of its own.
Session *workerOf(SessionManager &manager, const Session &crown)
{
    auto agent = std::make_shared<FakeAgentProvider>();
    agent->agentId = QStringLiteral("claude");
    // This name goes into the notice built by both tests. It contains a "1", the same key that
    // accepts Claude's menu when the owner types it.
    auto *worker = new Session(QStringLiteral("w2-1"), std::nullopt, agent);
    worker->setManager(&manager);
    // The parent link is set before the session is registered and before a notice is sent for it,
    // so the manager can tell which crown to address.
    worker->setParentOrchestratorId(crown.id());
    manager.registerSession(worker, false, true);
    return worker;
}

bool anyMentions(const QList<RecordedRequest> &requests, const QString &text)
{
    // Searches the whole list because the notice may travel with the tool's result or in a turn of
    // its own; the tests accept either. An empty list gives false.
    return std::any_of(requests.cbegin(), requests.cend(),
                       [&text](const RecordedRequest &request) { return request.mentions(text); });
}

}

// The real agents as crowns that stop at their own permission menu while a worker
// finishes: the worker's notice answers nothing, the menu stays the owner's, and the
// crown reads the notice whole once the owner has answered.
class CrownNoticeAtMenuTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void codexCrownKeepsItsApprovalMenu()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        ResponsesApiServer server;
        QVERIFY(server.start());
        const AgentToolHome::Launch launch =
            AgentToolHome::prepareCodex(TestHome::makeDir(QStringLiteral("notice-codex-menu")), server.baseUrl());
        ToolFiles::HomeSwitch home(launch.home);
        QVERIFY(AgentToolHome::keepCodexKeyInConfig(launch));
        AgentBinaryOverride::set(tools.codex, QStringLiteral("codex"));
        // Declared before the manager and the guard that stops the tabs, so it runs after both:
        // the crown is stopped first, then the override is lifted and the daemons under this home
        // are ended.
        auto unset = qScopeGuard([&launch] {
            AgentBinaryOverride::set(std::nullopt, QStringLiteral("codex"));
            AgentToolHome::endCodexDaemons(launch.home);
        });
        SessionManager manager;
        SessionManager::Environment parent;
        // Copies the prepared launch environment entry by entry, so the crown started by the
        // manager gets the same variables as a direct launch would.
        for (const QString &key : launch.environment.keys())
            parent.insert(key, launch.environment.value(key));
        manager.setProjectDir(launch.projectDir);
        manager.setParentEnvironment(parent);
        const QString made = launch.projectDir + QStringLiteral("/made-after-approval");
        // Three replies for three steps: the command that needs approval, the end of that turn,
        // and an answer for the notice. The command asks to leave the sandbox, which the launch
        // options below make read-only, and this brings up the menu.
        server.addReply(ModelReply::callTool(
            QStringLiteral("exec_command"),
            QJsonObject{{"cmd", QStringLiteral("touch '%1'").arg(made)},
                        {"sandbox_permissions", "require_escalated"},
                        {"justification", "Make a file outside the sandbox"}}));
        server.addReply(ModelReply::say(QStringLiteral("Made it 2d7e")));
        server.addReply(ModelReply::say(QStringLiteral("Noted the worker 8b7")));

        SessionManager::CreateOptions options;
        // "on-request" lets the model's request for escalation reach the owner as a question, and
        // "read-only" keeps the command from writing the file without it.
        options.launchArgs = {QStringLiteral("--ask-for-approval"), QStringLiteral("on-request"),
                              QStringLiteral("--sandbox"), QStringLiteral("read-only")};
        options.initialPrompt = QStringLiteral("Make the file");
        Session *crown = manager.createSession(AgentRegistry::provider(QStringLiteral("codex")), options);
        QVERIFY(crown);
        crown->setRole(SessionRole::orchestrator);
        auto stop = qScopeGuard([&manager] { ManagedTabs::stopAll(manager); });
        AgentTerminalView *view = crown->terminalView();
        // Waits for the menu on the screen and then for the session's state, since the notice must
        // not be sent before the session itself knows that the crown needs attention.
        QTRY_VERIFY2_WITH_TIMEOUT(view->currentScreenText().contains(QStringLiteral("Would you like to run")),
                                  qPrintable(view->currentScreenText() + server.summary()), 90000);
        QTRY_VERIFY2_WITH_TIMEOUT(crown->state() == SessionState::needsAttention,
                                  qPrintable(view->currentScreenText()), 30000);

        Session *worker = workerOf(manager, *crown);
        // Builds the expected text from the same event and worker as the call below, so the later
        // search is for the whole notice and not just a part. The id is written in upper case
        // without braces.
        const QString notice = *OrchestratorNotify::message(OrchestratorNotify::Event::turnFinished(), true,
                                                            worker->name(), worker->id().toString(QUuid::WithoutBraces).toUpper(),
                                                            StallAgent::claude);
        manager.notifyOrchestrator(worker, OrchestratorNotify::Event::turnFinished());
        // A typed notice goes in at once: by now it would have answered the menu.
        QTest::qWait(5000);
        QVERIFY2(view->currentScreenText().contains(QStringLiteral("Would you like to run")),
                 qPrintable(view->currentScreenText()));
        QCOMPARE(crown->state(), SessionState::needsAttention);
        // The one request is the prompt that was answered with the tool call. Had the menu been
        // answered or the notice submitted, a second would have followed.
        QCOMPARE(server.scriptedRequests().size(), 1);

        // The owner chooses "1. Yes, proceed".
        view->sendViewInput("\r");
        // The file appears only when the command has run, so this shows that the Enter key reached
        // the menu and that the menu was still open to take it.
        QTRY_VERIFY2_WITH_TIMEOUT(QFile::exists(made), qPrintable(view->currentScreenText()), 30000);
        QTRY_VERIFY2_WITH_TIMEOUT(anyMentions(server.scriptedRequests(), notice),
                                  qPrintable(view->currentScreenText() + server.summary()), 90000);
    }

    void claudeCrownKeepsItsPermissionMenu()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));

        MessagesApiServer server;
        QVERIFY(server.start());
        ManagedClaude claude;
        QVERIFY(claude.prepare(QStringLiteral("notice-menu-project"), server.baseUrl(), tools.claude));
        // Serves as the sign of approval: missing while the menu is open, present once the owner
        // has said yes.
        const QString marker = claude.launch.projectDir + QStringLiteral("/granted-marker");
        server.addReply(ModelReply::callTool(
            QStringLiteral("Bash"),
            QJsonObject{{"command", QString("python3 -c \"open('" + marker + "', 'a').write('GRANTED\\\\n')\"")},
                        {"description", "Write the marker"}}));
        server.addReply(ModelReply::say(QStringLiteral("Marker step over 4e2")));
        server.addReply(ModelReply::say(QStringLiteral("Noted the worker 8b7")));

        SessionManager manager;
        claude.configure(manager);
        // The classic mode, whose numbered menu asks before each command.
        SessionManager::CreateOptions options;
        // Passed for this launch so that the Bash call stops at the menu instead of running
        // without a question.
        options.launchArgs = {QStringLiteral("--permission-mode"), QStringLiteral("default")};
        Session *crown = manager.createSession(AgentRegistry::provider(QStringLiteral("claude")), options);
        QVERIFY(crown);
        crown->setRole(SessionRole::orchestrator);
        auto stop = qScopeGuard([&manager] { ManagedTabs::stopAll(manager); });
        AgentTerminalView *view = crown->terminalView();
        // An empty string means that the prompt went in; otherwise the text says what went wrong
        // and is shown as the failure.
        const QString asked = ManagedTabs::converse(server, crown, QStringLiteral("Write the marker file"));
        QVERIFY2(asked.isEmpty(), qPrintable(asked));
        QVERIFY2(QTest::qWaitFor([&] { return crown->state() == SessionState::needsAttention; }, 90000),
                 qPrintable(view->currentScreenText()));

        Session *worker = workerOf(manager, *crown);
        const QString notice = *OrchestratorNotify::message(OrchestratorNotify::Event::turnFinished(), true,
                                                            worker->name(), worker->id().toString(QUuid::WithoutBraces).toUpper(),
                                                            StallAgent::claude);
        manager.notifyOrchestrator(worker, OrchestratorNotify::Event::turnFinished());
        // Long enough for every typing attempt of a notice typed at once.
        QTest::qWait(10000);
        // Two checks for two ways to fail: the marker would exist if the notice had accepted the
        // command, and the state would have changed if it had closed the menu in some other way.
        QVERIFY2(!QFile::exists(marker), qPrintable(view->currentScreenText()));
        QCOMPARE(crown->state(), SessionState::needsAttention);

        // The owner chooses "1. Yes".
        view->sendViewInput("1");
        QTRY_VERIFY2_WITH_TIMEOUT(QFile::exists(marker), qPrintable(view->currentScreenText()), 30000);
        // The notice was held while the menu was open, not dropped: after the answer it must reach
        // the model word for word.
        QTRY_VERIFY2_WITH_TIMEOUT(anyMentions(server.scriptedRequests(), notice),
                                  qPrintable(view->currentScreenText()), 90000);
    }
};

QRVN_TEST(CrownNoticeAtMenuTest)
} // namespace TestFile_CrownNoticeAtMenuTest

#include "CrownNoticeAtMenuTest.moc"
