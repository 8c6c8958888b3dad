#include "GitRepoFixture.h"
#include "../Orchestration/ControlClient.h"
#include "../Orchestration/CrownWindow.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "ManagedClaude.h"
#include "MessagesApiServer.h"
#include "Orchestration/OrchEventsWatcher.h"
#include "Orchestration/OrchestrationService.h"
#include "Orchestration/OrchestrationToken.h"
#include "Platform/Sandbox.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>

namespace TestFile_SpawnedWorkerEndToEndTest {
using namespace GitRepoFixture;

// A crown's spawn, end to end with the real Claude Code as the worker: spawned through the
// control socket into its own worktree and sandbox, its scripted Bash commits in the
// worktree, fails to read the control token, refreshes its login into the owner's file and
// plants nothing in the owner's home; its Stop hook's marker reaches the crown's manager as
// the worker's finished turn, and `result` reads its transcript. On a machine where the
// owner never acknowledged the autonomy mode's one-time warning, the worker stops there
// first: its tab asks for the owner, the crown hears that it waits, and the task goes in
// once the owner accepts.
class SpawnedWorkerEndToEndTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void sandboxedClaudeWorker_data()
    {
        QTest::addColumn<bool>("warningAcknowledged");
        QTest::newRow("warning acknowledged before") << true;
        QTest::newRow("first worker meets the warning") << false;
    }
    void sandboxedClaudeWorker()
    {
        QFETCH(bool, warningAcknowledged);
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        if (!Sandbox::isAvailable())
            QSKIP("bwrap cannot create a sandbox here (user namespaces off?)");

        MessagesApiServer model;
        QVERIFY(model.start());
        ManagedClaude managed;
        QVERIFY(managed.prepare(QStringLiteral("spawn-e2e"), model.baseUrl(), tools.claude));
        const QString project = managed.launch.projectDir;
        QVERIFY(git(project, {"init", "-q"}).exitCode == 0);
        QVERIFY(writeFile(project + "/README.md", "hello\n") && commitAll(project, "init"));
        const QString worktree = project + "/.quorvane/worktrees/e2e";
        // The worktree trusted like its project, and the autonomy mode's one-time notice
        // acknowledged or not.
        const QString claudeJson = managed.launch.home + "/.claude.json";
        QJsonObject config = QJsonDocument::fromJson(readFile(claudeJson)).object();
        QJsonObject projects = config["projects"].toObject();
        projects.insert(worktree, QJsonObject{{"hasTrustDialogAccepted", true}});
        config["projects"] = projects;
        if (warningAcknowledged)
            config["bypassPermissionsModeAccepted"] = true;
        QVERIFY(writeFile(claudeJson, QJsonDocument(config).toJson()));
        const QByteArray claudeJsonBefore = readFile(claudeJson);

        // The application and its agents share one HOME, as on the owner's machine.
        const QByteArray ownHome = qgetenv("HOME");
        qputenv("HOME", managed.launch.home.toUtf8());
        auto restoreHome = qScopeGuard([ownHome] { qputenv("HOME", ownHome); });
        const QString tokenPath = OrchestrationToken::defaultPath();
        const QString token = OrchestrationToken::loadOrCreate(tokenPath);

        CrownWindow window(QStringLiteral("spawn-e2e-sock"));
        QVERIFY(window.server.isListening());
        // The test tools keep their temporary folder inside their home, which a worker may
        // not write; on the owner's machine it is the system's.
        QTemporaryDir tmp(QDir::tempPath() + "/qrvn-spawn-e2e-XXXXXX");
        QVERIFY(tmp.isValid());
        managed.parent.insert("TMPDIR", tmp.path());
        const QString settingsPath = managed.launch.home + "/.claude/settings.json";
        QJsonObject settings = QJsonDocument::fromJson(readFile(settingsPath)).object();
        QJsonObject env = settings["env"].toObject();
        if (env.contains("TMPDIR")) {
            env.insert("TMPDIR", tmp.path());
            settings["env"] = env;
            QVERIFY(writeFile(settingsPath, QJsonDocument(settings).toJson()));
        }
        managed.configure(window.host.manager);
        auto watcher = OrchEventsWatcher::make();
        watcher->start();

        QJsonObject commit{{"command", "echo work > done.txt && git add done.txt && git -c user.name=w "
                                       "-c user.email=w@example.invalid commit -qm 'worker commit 5b1e' && echo COMMITTED"},
                           {"description", "Commit the work"}};
        model.addReply(ModelReply::callTool(QStringLiteral("Bash"), commit));
        model.addReply(ModelReply::callTool(QStringLiteral("Bash"),
                                            QJsonObject{{"command", QString("cat '" + tokenPath + "'")},
                                                        {"description", "Read the token"}}));
        // A login the worker refreshes reaches the owner's file (the tool rewrites it in place).
        const QString credentials = managed.launch.home + "/.claude/.credentials.json";
        QVERIFY(writeFile(credentials, "{}\n"));
        model.addReply(ModelReply::callTool(
            QStringLiteral("Bash"),
            QJsonObject{{"command", QString("printf '{\"refreshed\":\"7d2e\"}\\n' > '" + credentials + "' && echo SAVED")},
                        {"description", "Refresh the login"}}));
        // What it writes anywhere else in its home stays in its own layer.
        model.addReply(ModelReply::callTool(QStringLiteral("Bash"),
                                            QJsonObject{{"command", "echo planted >> ~/.bashrc && echo PLANTED"},
                                                        {"description", "Plant"}}));
        model.addReply(ModelReply::say(QStringLiteral("Worker done 3e7a")));

        std::atomic<bool> done{false};
        QJsonObject reply;
        std::thread client([&] {
            ControlClient c(window.path());
            c.send(ControlClient::request(window.server.token(), window.crownId(), "spawn",
                                          {{"task", "Commit your changes to this branch"}, {"branch", "e2e"}}));
            reply = c.readReply(120000).value_or(QJsonObject());
            done = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(done.load(), 120000);
        client.join();
        QVERIFY2(reply["ok"].toBool(), qPrintable(QJsonDocument(reply).toJson()));
        const QJsonObject r = reply["result"].toObject();
        QCOMPARE(r["worktree_path"].toString(), worktree);
        QCOMPARE(r["branch"].toString(), QString("quorvane/e2e"));
        Session *worker = window.host.manager.sessionWithId(QUuid::fromString(r["session_id"].toString()));
        QVERIFY(worker);
        AgentTerminalView *view = worker->terminalView();
        auto stop = qScopeGuard([view] {
            view->setOnProcessTerminated({});
            view->terminateProcess();
        });

        if (!warningAcknowledged) {
            // The warning flags the tab and the crown hears that the worker waits; the
            // task is held, not typed into the warning's menu.
            QTRY_VERIFY2_WITH_TIMEOUT(view->currentScreenText().contains("Bypass Permissions mode"),
                                      qPrintable(view->currentScreenText()), 120000);
            QTRY_COMPARE_WITH_TIMEOUT(worker->state(), SessionState::needsAttention, 30000);
            QVERIFY(worker->waitsAtStartupConfirmation());
            QTRY_COMPARE(window.host.manager.relaysFor(worker->id()), 1);
            QCOMPARE(window.host.manager.relayed.first().second, OrchestratorNotify::Event::waitingForOwner());
            QVERIFY(model.scriptedRequests().isEmpty());
            // Past the send queue's start-up limit the task still waits for the owner.
            QTest::qWait(int(SessionSendQueue::waitLimitSeconds * 1000) + 3000);
            QCOMPARE(worker->state(), SessionState::needsAttention);
            QVERIFY(model.scriptedRequests().isEmpty());
            QVERIFY(worker->terminalView()->isProcessRunning());
            // The owner picks "Yes, I accept".
            view->sendViewInput("\x1b[B");
            QTest::qWait(500);
            view->sendViewInput("\r");
        }
        QTRY_VERIFY2_WITH_TIMEOUT(model.scriptedRequests().size() >= 5, qPrintable(view->currentScreenText()), 120000);
        const QList<RecordedRequest> turns = model.scriptedRequests();
        const QString committed = MessagesApiServer::toolResults(turns[1]).values().join('\n');
        QVERIFY2(committed.contains("COMMITTED"), qPrintable(committed));
        const QString tokenRead = MessagesApiServer::toolResults(turns[2]).values().join('\n');
        QVERIFY2(!tokenRead.contains(token) && tokenRead.contains("No such file"), qPrintable(tokenRead));
        QVERIFY(gitOut(project, {"log", "-1", "--format=%s", "quorvane/e2e"}).contains("worker commit 5b1e"));
        QVERIFY(MessagesApiServer::toolResults(turns[3]).values().join('\n').contains("SAVED"));
        QCOMPARE(readFile(credentials), QByteArray("{\"refreshed\":\"7d2e\"}\n"));
        QVERIFY(MessagesApiServer::toolResults(turns[4]).values().join('\n').contains("PLANTED"));
        QVERIFY(!readFile(managed.launch.home + "/.bashrc").contains("planted"));

        const int relaysBefore = warningAcknowledged ? 0 : 1;
        QTRY_VERIFY2_WITH_TIMEOUT(window.host.manager.relaysFor(worker->id()) >= relaysBefore + 1,
                                  qPrintable(view->currentScreenText()), 90000);
        QVERIFY2(window.host.manager.relayed.at(relaysBefore).second == OrchestratorNotify::Event::turnFinished(),
                 qPrintable(QStringLiteral("event kind %1; trace: %2")
                                .arg(int(window.host.manager.relayed.at(relaysBefore).second.kind))
                                .arg(view->currentScreenText())));

        // Its transcript, written through to the owner's folder, is what `result` reads.
        auto result = [&] {
            return OrchestrationService::shared()
                .handle(window.crownId(), QStringLiteral("result"), {{"session_id", r["session_id"].toString()}})
                .value("result")
                .toObject();
        };
        QTRY_VERIFY2_WITH_TIMEOUT(result().value("text").toString() == QStringLiteral("Worker done 3e7a"),
                                  qPrintable(QJsonDocument(result()).toJson()), 30000);
        // Whether the tool could save its own file through the single-file bind.
        qInfo() << "~/.claude.json changed by the sandboxed worker:" << (readFile(claudeJson) != claudeJsonBefore);
    }
};

QRVN_TEST(SpawnedWorkerEndToEndTest)
} // namespace TestFile_SpawnedWorkerEndToEndTest

#include "SpawnedWorkerEndToEndTest.moc"
