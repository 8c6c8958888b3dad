/*
 * Starts three Claude sessions one after another and asks the orchestration service, in the name
 * of an orchestrator session, for the "result" of each until its scripted answer comes back. Each
 * reply is queued just before its session is created and awaited before the next one is queued, so
 * the shared model server cannot hand an answer to the wrong agent. At the end the three sessions
 * are asked again and their conversation ids compared.
 */
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "AgentToolHome.h"
#include "ManagedClaude.h"
#include "MessagesApiServer.h"
#include "OrchestrationTestHosts.h"
#include "Orchestration/OrchestrationService.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_WorkerResultEndToEndTest {
// "result" reads real Claude Code transcripts: the duty watcher's and then two workers'
// scripted answers come back, all working in one project folder, each its own.
class WorkerResultEndToEndTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void resultReadsTheScriptedAnswers()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        MessagesApiServer model;
        QVERIFY(model.start());
        ManagedClaude managed;
        QVERIFY(managed.prepare(QStringLiteral("result-e2e"), model.baseUrl(), tools.claude));

        // The agents run with their own HOME; the application reads transcripts under its
        // HOME, which on a real machine is the same folder.
        const QByteArray ownHome = qgetenv("HOME");
        qputenv("HOME", managed.launch.home.toUtf8());
        // The variable belongs to the whole process, so it is put back on every way out. The guard
        // that stops the agents is declared later and so runs first, while HOME still points at
        // their folder.
        auto restoreHome = qScopeGuard([ownHome] { qputenv("HOME", ownHome); });

        RecordingHost host;
        InstalledWindows windows({&host});
        managed.configure(host.manager);
        // The caller of each "result" request: its id goes to the service as the one who asks, and
        // the workers are placed under it.
        Session *crown = host.manager.addSession(QStringLiteral("crown"));
        crown->setRole(SessionRole::orchestrator);
        const auto claude = AgentRegistry::provider(QStringLiteral("claude"));
        QList<Session *> started;
        // The list is captured by reference, so sessions added after this point are stopped too,
        // and a test that fails early stops just those it had started.
        auto stop = qScopeGuard([&started] {
            for (Session *s : started) {
                s->terminalView()->setOnProcessTerminated({});
                s->terminalView()->terminateProcess();
            }
        });
        // A response without a "result" object gives an empty one here, so its text is empty and
        // the polling below goes on instead of failing at once.
        auto result = [&](Session *s) {
            return OrchestrationService::shared()
                .handle(OrchestrationService::idText(crown->id()), QStringLiteral("result"),
                        {{"session_id", OrchestrationService::idText(s->id())}})
                .value("result")
                .toObject();
        };

        model.addReply(ModelReply::say(QStringLiteral("Duty watch acknowledged 41b2")));
        SessionManager::CreateOptions dutyOptions;
        dutyOptions.role = SessionRole::duty;
        dutyOptions.initialPrompt = QStringLiteral("Watch the logs");
        Session *duty = host.manager.createSession(claude, dutyOptions);
        started << duty;
        // Each poll asks the service afresh. The text has to match in full, so an answer still
        // missing or belonging to another session keeps the wait going until it times out with the
        // screen as its message.
        QTRY_VERIFY2_WITH_TIMEOUT(result(duty).value("text").toString() == QStringLiteral("Duty watch acknowledged 41b2"),
                                  qPrintable(duty->terminalView()->currentScreenText()), 90000);

        model.addReply(ModelReply::say(QStringLiteral("Worker finished the task 9c0e")));
        SessionManager::CreateOptions workerOptions;
        workerOptions.initialPrompt = QStringLiteral("Do the task");
        Session *worker = host.manager.createSession(claude, workerOptions);
        // The parent is set after creation but before the first "result" request for this worker;
        // the duty session gets no parent.
        worker->setParentOrchestratorId(crown->id());
        started << worker;
        QTRY_VERIFY2_WITH_TIMEOUT(result(worker).value("text").toString() == QStringLiteral("Worker finished the task 9c0e"),
                                  qPrintable(worker->terminalView()->currentScreenText()), 90000);
        QVERIFY(result(worker).value("has_result").toBool());

        // A second worker in the same folder: every tab still answers its own words.
        model.addReply(ModelReply::say(QStringLiteral("Second worker done 5d7a")));
        // The same options are used again with just the prompt changed, so the two workers differ
        // in their conversation and not in how they are launched.
        workerOptions.initialPrompt = QStringLiteral("Do the other task");
        Session *second = host.manager.createSession(claude, workerOptions);
        second->setParentOrchestratorId(crown->id());
        started << second;
        QTRY_VERIFY2_WITH_TIMEOUT(result(second).value("text").toString() == QStringLiteral("Second worker done 5d7a"),
                                  qPrintable(second->terminalView()->currentScreenText()), 90000);
        // Past the watchers' 3-second look at the folder: a watcher following the newest
        // transcript of the folder would have moved by now.
        QTest::qWait(4000);
        // The older sessions are asked again because a mix-up would show in them: their answers
        // were right before the second worker started.
        QCOMPARE(result(duty).value("text").toString(), QStringLiteral("Duty watch acknowledged 41b2"));
        QCOMPARE(result(worker).value("text").toString(), QStringLiteral("Worker finished the task 9c0e"));
        QCOMPARE(result(second).value("text").toString(), QStringLiteral("Second worker done 5d7a"));
        QSet<QString> conversations;
        for (Session *s : {duty, worker, second}) {
            // The id is optional, so it is checked before it is read.
            QVERIFY(s->agentSessionID());
            conversations.insert(*s->agentSessionID());
        }
        // A set drops duplicates, so a size of three means that no two sessions share a
        // conversation.
        QCOMPARE(conversations.size(), 3);
    }
};

QRVN_TEST(WorkerResultEndToEndTest)
} // namespace TestFile_WorkerResultEndToEndTest

#include "WorkerResultEndToEndTest.moc"
