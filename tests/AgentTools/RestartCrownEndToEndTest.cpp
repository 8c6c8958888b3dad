/*
 * Drives a whole crown restart through the window controller, with a scripted model server behind
 * real Claude Code and a fake agent as its worker. The coordinator's begin() leads to a wrap-up
 * request, the scripted Write call puts the brief on disk, and the panel then shows that text. A
 * click on the primary button puts a new session under the same id, and its first request is
 * compared with the brief and the worker's id. Replies are queued before the step that uses them,
 * since the server hands them out in order.
 */
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "AgentToolHome.h"
#include "FakeAgentProvider.h"
#include "ManagedClaude.h"
#include "MessagesApiServer.h"
#include "QRVNRestartCrownPanel.h"
#include "QRVNWindowController.h"
#include "RestartCrownCoordinator.h"
#include "RestartCrown.h"
#include "ScriptedDialogPresenter.h"
#include "Session.h"
#include "SessionPersistence.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

namespace TestFile_RestartCrownEndToEndTest {
// Real Claude Code as the crown of a project window: the wrap-up reaches it, its scripted
// answer writes the brief with its Write tool, and the owner's word starts a new Claude
// Code whose first request carries the brief and the live worker.
class RestartCrownEndToEndTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void claudeCrownWritesItsBriefAndIsReplaced()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        MessagesApiServer model;
        QVERIFY(model.start());
        ManagedClaude managed;
        QVERIFY(managed.prepare(QStringLiteral("restart-e2e"), model.baseUrl(), tools.claude));
        // The crown may write without asking, as the owner's settings would allow.
        const QString settingsPath = managed.launch.home + QStringLiteral("/.claude/settings.json");
        QFile settingsFile(settingsPath);
        QVERIFY(settingsFile.open(QIODevice::ReadOnly));
        // The existing settings are read and written back whole, so the other keys in the file
        // survive; only the "permissions" key is replaced.
        QJsonObject settings = QJsonDocument::fromJson(settingsFile.readAll()).object();
        settingsFile.close();
        settings.insert("permissions", QJsonObject{{"allow", QJsonArray{"Write"}}});
        QVERIFY(settingsFile.open(QIODevice::WriteOnly | QIODevice::Truncate));
        settingsFile.write(QJsonDocument(settings).toJson());
        settingsFile.close();

        ScriptedDialogPresenter dialogs;
        SessionPersistence persistence(TestHome::makeDir(QStringLiteral("restart-e2e-config")));
        QRVNWindowController controller;
        SessionManager *manager = controller.sessionManager();
        // Persistence and the managed launch settings are put on the manager before the first
        // session is created, so both sessions start under them.
        manager->setPersistence(&persistence);
        managed.configure(*manager);
        const QString project = managed.launch.projectDir;
        const QString handoff = project + QStringLiteral("/.quorvane/handoff.md");

        SessionManager::CreateOptions crownOptions;
        crownOptions.name = QStringLiteral("crown");
        crownOptions.role = SessionRole::orchestrator;
        Session *crown = manager->createSession(AgentRegistry::provider(QStringLiteral("claude")), crownOptions);
        QVERIFY(crown);
        // The id is kept because the restart swaps the session: after the click the crown is
        // looked up again by this id and not through the old pointer.
        const QUuid crownID = crown->id();

        const QString workerBin = TestHome::makeDir(QStringLiteral("restart-e2e-bin")) + QStringLiteral("/fake-agent");
        QVERIFY(QFile::copy(QStringLiteral(QRVN_TEST_FIXTURES "/fake-agent-record.py"), workerBin));
        // The copy is launched directly as a command, so it needs the execute permission.
        QFile::setPermissions(workerBin, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        auto fake = std::make_shared<FakeAgentProvider>();
        fake->launchCommand = workerBin;
        fake->launchEnv = {{"FAKE_AGENT_STAY", "1"}};
        SessionManager::CreateOptions workerOptions;
        workerOptions.name = QStringLiteral("Wren");
        workerOptions.activate = false;
        workerOptions.worktreePath = TestHome::makeDir(QStringLiteral("restart-e2e-worker"));
        Session *worker = manager->createSession(fake, workerOptions);
        worker->setParentOrchestratorId(crownID);
        // Upper case without braces is the form in which the startup prompt is expected to name
        // the worker.
        const QString workerID = worker->id().toString(QUuid::WithoutBraces).toUpper();

        // Walks the manager's sessions at exit, so it also reaches the crown that replaced the
        // first one. The termination callback is cleared first, so that ending a process here does
        // not set off its handler. Being declared after the controller, the guard runs while the
        // manager still exists.
        auto stop = qScopeGuard([manager] {
            for (Session *s : manager->sessions()) {
                if (AgentTerminalView *view = s->terminalView()) {
                    view->setOnProcessTerminated({});
                    view->terminateProcess();
                }
            }
        });
        // The horizontal rule on the screen is the sign that the tool has drawn its interface; the
        // restart is not begun before that.
        QTRY_VERIFY_WITH_TIMEOUT(crown->terminalView()->currentScreenText().contains(QStringLiteral("───")), 120000);

        // The last line carries quotes and a command substitution. If a shell expanded it on the
        // way to the new crown, a file named pwned would appear, which the end of the test rules
        // out.
        const QString brief = QStringLiteral("## Что сделано\n- релиз собран\n## Открытые хвосты\n- Wren пишет тесты\n"
                                             "## Следующий шаг\n- выкатить\n## Договорённости\n- '$(touch pwned)'\n");
        // Two replies for one wrap-up: the tool call writes the file, and the text answers the
        // request that brings back the tool's result.
        model.addReply(ModelReply::callTool(QStringLiteral("Write"), {{"file_path", handoff}, {"content", brief}}));
        model.addReply(ModelReply::say(QStringLiteral("Бриф записан.")));

        RestartCrownCoordinator *coordinator = controller.restartCrown();
        coordinator->setPollIntervalMs(500);
        QVERIFY(coordinator->canRestart());
        coordinator->begin();
        QRVNRestartCrownPanel *panel = controller.restartCrownPanel();
        QTRY_VERIFY2_WITH_TIMEOUT(!panel->briefView()->isHidden(), qPrintable(crown->terminalView()->currentScreenText()),
                                  180000);
        const QList<RecordedRequest> wrapUp = model.scriptedRequests();
        QVERIFY(!wrapUp.isEmpty());
        QVERIFY(wrapUp.first().mentions(QStringLiteral("[quorvane] ПЕРЕЗАПУСК КОРОНЫ")));
        QCOMPARE(panel->briefView()->toPlainText(), brief);
        QCOMPARE(panel->primaryButton()->text(), QStringLiteral("Перезапустить корону"));

        model.addReply(ModelReply::say(QStringLiteral("Понял, жду указаний.")));
        // Counted before the click, so it is also the index of the new crown's first request: with
        // two requests recorded so far, that one is at index 2.
        const int before = model.scriptedRequests().size();
        panel->primaryButton()->click();
        QVERIFY(panel->isHidden());
        Session *fresh = manager->sessionWithId(crownID);
        QVERIFY(fresh);
        // The replacement must take the old crown's place at the front of the list, ahead of the
        // worker.
        QCOMPARE(manager->sessions().indexOf(fresh), 0);
        QTRY_VERIFY2_WITH_TIMEOUT(model.scriptedRequests().size() > before,
                                  qPrintable(fresh->terminalView()->currentScreenText()), 180000);
        const RecordedRequest first = model.scriptedRequests().at(before);
        const QString prompt = RestartCrown::startupPrompt(brief, {{"Wren", workerID}}, false);
        QVERIFY2(first.mentions(QStringLiteral("Ты — новая коронованная сессия")), first.body.constData());
        QVERIFY(first.mentions(QStringLiteral("- Wren (session_id: ") + workerID + QStringLiteral(")")));
        QVERIFY(first.mentions(QStringLiteral("- релиз собран")));
        QVERIFY(first.mentions(QStringLiteral("'$(touch pwned)'")));
        // Only the first 60 characters are compared, to show that the prompt arrived as the user's
        // message; the checks above cover the parts that come from the brief.
        QVERIFY(MessagesApiServer::lastUserText(first).contains(prompt.left(60)));
        QVERIFY(!QFile::exists(project + QStringLiteral("/pwned")));
        // The worker's link is by id, so it still holds after the restart because the new crown
        // has the old id.
        QCOMPARE(worker->parentOrchestratorId(), std::optional<QUuid>(crownID));
    }
};

QRVN_TEST(RestartCrownEndToEndTest)
} // namespace TestFile_RestartCrownEndToEndTest

#include "RestartCrownEndToEndTest.moc"
