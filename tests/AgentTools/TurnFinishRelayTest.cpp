/*
 * Two end-to-end checks that run an installed agent binary against a local scripted model server
 * and wait until the session's id turns up among the relays of a RecordingHost's manager. Both get
 * their launch arguments from turnFinishArgs, built from the session id and its event file path,
 * and both start an OrchEventsWatcher before the agent runs. The first lets the manager launch
 * Claude in a terminal view; the second runs Codex as a plain QProcess next to a session that was
 * merely added to the manager.
 */
#include "Agent/Providers/AgentBinaryOverride.h"
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "AgentToolHome.h"
#include "MessagesApiServer.h"
#include "OrchestrationTestHosts.h"
#include "Orchestration/OrchEvents.h"
#include "Orchestration/OrchEventsWatcher.h"
#include "ResponsesApiServer.h"
#include "SessionEnvironment.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QJsonDocument>
#include <QProcess>
#include <QtTest>

namespace TestFile_TurnFinishRelayTest {
// A worker's turn end, from the real agent's own hook to the relay of its manager: the
// marker path handed to the agent at launch, the agent touching it after its reply, and
// the events watcher delivering it as that session's turnFinished.
class TurnFinishRelayTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void claudeStopHookReachesTheRelay()
    {
        // Without the installed tools the test is skipped with their stated reason, not failed.
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));

        MessagesApiServer server;
        QVERIFY(server.start());
        server.addReply(ModelReply::say(QStringLiteral("Worker reply 5d1c")));
        const AgentToolHome::Launch launch =
            AgentToolHome::prepareClaude(TestHome::makeDir(QStringLiteral("turn-finish-claude")), server.baseUrl());

        AgentBinaryOverride::set(tools.claude, QStringLiteral("claude"));
        // The override outlives this function, so the guard clears it on every way out, including
        // the early return of a failed QVERIFY.
        auto forgetOverride = qScopeGuard([] { AgentBinaryOverride::set(std::nullopt, QStringLiteral("claude")); });

        const SessionManager::Environment parent = AgentToolHome::claudeManagerEnvironment(launch);

        RecordingHost host;
        InstalledWindows windows({&host});
        host.manager.setProjectDir(launch.projectDir);
        host.manager.setParentEnvironment(parent);
        auto watcher = OrchEventsWatcher::make();
        watcher->start();
        QVERIFY(watcher->isWatching());

        // The id is made here and handed to the manager, because the event file path in the launch
        // arguments is derived from it: path and session have to carry the same id for the relay
        // to be counted under it.
        const QUuid id = QUuid::createUuid();
        const auto claude = AgentRegistry::provider(QStringLiteral("claude"));
        SessionManager::CreateOptions options;
        options.id = id;
        options.launchArgs = claude->turnFinishArgs(OrchEvents::eventFilePath(id), id);
        options.initialPrompt = QStringLiteral("Report back when done");
        Session *session = host.manager.createSession(claude, options);
        QVERIFY(session);
        AgentTerminalView *view = session->terminalView();
        // Declared after the host, so it runs before the host and its session are destroyed. The
        // callback is emptied first, so ending the process here does not call it.
        auto stop = qScopeGuard([view] {
            view->setOnProcessTerminated({});
            view->terminateProcess();
        });

        QTRY_VERIFY2_WITH_TIMEOUT(view->currentScreenText().contains(QStringLiteral("Worker reply 5d1c")),
                                  qPrintable(view->currentScreenText()), 120000);
        // This wait also guards the next line, since first() must not be called on an empty list.
        QTRY_VERIFY2_WITH_TIMEOUT(host.manager.relaysFor(id) >= 1, qPrintable(view->currentScreenText()), 60000);
        QCOMPARE(host.manager.relayed.first().second, OrchestratorNotify::Event::turnFinished());
        // The event file has to be gone too; this is polled because the removal may come later
        // than the relay.
        QTRY_VERIFY(!QFile::exists(OrchEvents::eventFilePath(id)));
    }

    void codexExecNotifyReachesTheRelay()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));

        ResponsesApiServer server;
        QVERIFY(server.start());
        server.addReply(ModelReply::say(QStringLiteral("Codex worker answer")));
        const AgentToolHome::Launch launch =
            AgentToolHome::prepareCodex(TestHome::makeDir(QStringLiteral("turn-finish-codex")), server.baseUrl());

        RecordingHost host;
        InstalledWindows windows({&host});
        auto watcher = OrchEventsWatcher::make();
        watcher->start();
        // Codex runs outside the manager here, so this session lends its id to the event path and
        // to the relay count.
        const QUuid id = host.manager.addSession(QStringLiteral("codex worker"))->id();

        QProcess codex;
        codex.setProcessEnvironment(launch.environment);
        codex.setWorkingDirectory(launch.projectDir);
        const QStringList notify =
            AgentRegistry::provider(QStringLiteral("codex"))->turnFinishArgs(OrchEvents::eventFilePath(id), id);
        codex.start(tools.codex, notify + QStringList{QStringLiteral("exec"), QStringLiteral("--skip-git-repo-check"),
                                                       QStringLiteral("--sandbox"), QStringLiteral("danger-full-access"),
                                                       QStringLiteral("Do the task")});
        // Closing standard input gives the child an end of file, so it cannot sit waiting for more
        // input on the pipe.
        codex.closeWriteChannel();
        // Polling the state keeps the event loop turning, so the watcher can work while Codex
        // runs; a blocking waitForFinished would hold it up.
        QTRY_VERIFY_WITH_TIMEOUT(codex.state() == QProcess::NotRunning, 120000);
        // Reading drains the buffer, so the text is kept once for the failure messages below.
        const QString err = QString::fromUtf8(codex.readAllStandardError());
        QVERIFY2(codex.exitCode() == 0, qPrintable(err));
        QVERIFY2(QString::fromUtf8(codex.readAllStandardOutput()).contains(QStringLiteral("Codex worker answer")),
                 qPrintable(err));
        QTRY_VERIFY2_WITH_TIMEOUT(host.manager.relaysFor(id) == 1, qPrintable(err), 30000);
        QCOMPARE(host.manager.relayed.first().second, OrchestratorNotify::Event::turnFinished());
    }
};

QRVN_TEST(TurnFinishRelayTest)
} // namespace TestFile_TurnFinishRelayTest

#include "TurnFinishRelayTest.moc"
