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

// "result" reads real Claude Code transcripts: the duty watcher's and then a worker's
// scripted answer come back, both sessions working in one project folder.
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
        auto restoreHome = qScopeGuard([ownHome] { qputenv("HOME", ownHome); });

        RecordingHost host;
        InstalledWindows windows({&host});
        managed.configure(host.manager);
        Session *crown = host.manager.addSession(QStringLiteral("crown"));
        crown->setRole(SessionRole::orchestrator);
        const auto claude = AgentRegistry::provider(QStringLiteral("claude"));
        QList<Session *> started;
        auto stop = qScopeGuard([&started] {
            for (Session *s : started) {
                s->terminalView()->setOnProcessTerminated({});
                s->terminalView()->terminateProcess();
            }
        });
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
        QTRY_VERIFY2_WITH_TIMEOUT(result(duty).value("text").toString() == QStringLiteral("Duty watch acknowledged 41b2"),
                                  qPrintable(duty->terminalView()->currentScreenText()), 90000);

        model.addReply(ModelReply::say(QStringLiteral("Worker finished the task 9c0e")));
        SessionManager::CreateOptions workerOptions;
        workerOptions.initialPrompt = QStringLiteral("Do the task");
        Session *worker = host.manager.createSession(claude, workerOptions);
        worker->setParentOrchestratorId(crown->id());
        started << worker;
        QTRY_VERIFY2_WITH_TIMEOUT(result(worker).value("text").toString() == QStringLiteral("Worker finished the task 9c0e"),
                                  qPrintable(worker->terminalView()->currentScreenText()), 90000);
        QVERIFY(result(worker).value("has_result").toBool());
    }
};

QRVN_TEST(WorkerResultEndToEndTest)
#include "WorkerResultEndToEndTest.moc"
