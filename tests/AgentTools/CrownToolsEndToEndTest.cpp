/*
 * Three tests run real agent command-line tools against scripted model servers and check that tool
 * calls reach sessions held by a session manager in the test process. A scripted reply names a
 * tool, the agent runs it through its bridge to an OrchestrationServer socket, and the agent's
 * next model request carries the result, which the assertions read. The two Claude tests share
 * CrownBench, while the Codex test wires its own server, host and processes. Replies must be
 * queued before the turn that uses them, and a turn's place among the recorded requests tells
 * which result it holds.
 */
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "AgentToolHome.h"
#include "BuiltBridge.h"
#include "FakeAgentProvider.h"
#include "FakeAgentReport.h"
#include "ManagedClaude.h"
#include "MessagesApiServer.h"
#include "ResponsesApiServer.h"
#include "OrchestrationTestHosts.h"
#include "Orchestration/OrchestrationServer.h"
#include "Orchestration/OrchestrationService.h"
#include "Orchestration/OrchestratorConfig.h"
#include "RestartCrown.h"
#include "Session.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QProcess>
#include <QtTest>


namespace TestFile_CrownToolsEndToEndTest {
namespace {
// Real Claude Code against the scripted model, the crown's bridge wired to a control
// socket of the test's own, and a fake worker "Wren" that waits for a line of input.
struct CrownBench
{
    // Members are destroyed in reverse order: the windows, which were given the host's address, go
    // before the host, and the host goes while the server, the Claude settings and the model still
    // exist. Keep that order when adding a member.
    MessagesApiServer model;
    ManagedClaude managed;
    OrchestrationServer server;
    RecordingHost host;
    std::unique_ptr<InstalledWindows> windows;
    // Stays null unless start() reaches its last step. The session is created by the host's
    // manager, so the pointer is good only as long as that session is.
    Session *worker = nullptr;

    // Stops at the first step that fails and returns false. The model has to start first because
    // its base URL goes into the settings that prepare() writes, and the server has to listen
    // before the bridge is wired to it.
    bool start(const QString &name, const QString &claude)
    {
        if (!model.start() || !managed.prepare(name, model.baseUrl(), claude))
            return false;
        // The name keeps the sockets of different tests apart: "crown-e2e" gives
        // orchestrator-crown-e2e.sock in the runtime directory.
        server.start(qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/orchestrator-") + name
                     + QStringLiteral(".sock"));
        if (!server.isListening())
            return false;
        useBuiltBridge(host.manager, server);
        windows = std::make_unique<InstalledWindows>(QList<OrchestrationHost *>{&host});
        managed.configure(host.manager);

        const QString agentPath = TestHome::makeDir(name + QStringLiteral("-bin")) + QStringLiteral("/fake-agent");
        // QFile::copy never overwrites, so a file already at this path makes start() fail.
        if (!QFile::copy(QStringLiteral(QRVN_TEST_FIXTURES "/fake-agent-record.py"), agentPath))
            return false;
        // The copy is launched as a program, so it gets the execute bit here whatever mode the
        // fixture has.
        QFile::setPermissions(agentPath, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        auto fake = std::make_shared<FakeAgentProvider>();
        fake->launchCommand = agentPath;
        fake->launchEnv = {{"FAKE_AGENT_STAY", "1"}};
        SessionManager::CreateOptions workerOptions;
        workerOptions.name = QStringLiteral("Wren");
        workerOptions.activate = false;
        worker = host.manager.createSession(fake, workerOptions);
        return worker != nullptr;
    }
};
}

// A crowned Claude Code tab, end to end: created through the session manager with the
// crown's bridge wiring, it starts "quorvane mcp-bridge", is offered the quorvane tools,
// and the scripted model's calls reach the application through the control socket.
class CrownToolsEndToEndTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void crownedClaudeListsAndSays()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));

        CrownBench bench;
        QVERIFY(bench.start(QStringLiteral("crown-e2e"), tools.claude));
        MessagesApiServer &model = bench.model;
        RecordingHost &host = bench.host;
        Session *worker = bench.worker;
        // The worker must have printed its banner before the crown exists, otherwise the text sent
        // by the say call could arrive before the fake agent is up.
        QTRY_VERIFY2_WITH_TIMEOUT(worker->terminalView()->currentScreenText().contains("FAKE-AGENT-UP"),
                                  qPrintable(fakeAgentReport(worker)), 60000);

        // The id is made up before the crown is created, so the worker can be linked to it first.
        // The same id goes into crownOptions.id below, and that is what joins the two.
        const QUuid crownId = QUuid::createUuid();
        worker->setParentOrchestratorId(crownId);
        const QString workerId = OrchestrationService::idText(worker->id());
        // Three replies give three requests. The prompt is answered with the list call, the
        // request holding the list result with the say call, and the request holding the say
        // result with plain text. So turns[1] has the list and turns[2] the outcome of say.
        model.addReply(ModelReply::callTool(QStringLiteral("mcp__quorvane__list"), QJsonObject()));
        model.addReply(ModelReply::callTool(QStringLiteral("mcp__quorvane__say"),
                                            QJsonObject{{"session_id", workerId}, {"text", "hello from the crown 7f3a"}}));
        model.addReply(ModelReply::say(QStringLiteral("Handed it over.")));

        SessionManager::CreateOptions crownOptions;
        crownOptions.id = crownId;
        crownOptions.role = SessionRole::orchestrator;
        crownOptions.initialPrompt = QStringLiteral("Tell the worker hello");
        Session *crown = host.manager.createSession(AgentRegistry::provider(QStringLiteral("claude")), crownOptions);
        QVERIFY(crown);
        AgentTerminalView *view = crown->terminalView();
        // A failed QVERIFY returns from the test, so the clean-up sits in a guard. It is declared
        // after the bench and therefore runs while the sessions still exist. The exit handlers are
        // cleared first so that ending the processes does not call them.
        auto stop = qScopeGuard([view, worker] {
            view->setOnProcessTerminated({});
            view->terminateProcess();
            worker->terminalView()->setOnProcessTerminated({});
            worker->terminalView()->terminateProcess();
        });

        // Only the say call puts this text on the worker's screen. On a timeout the crown's screen
        // is printed, since that shows how far Claude Code got.
        QTRY_VERIFY2_WITH_TIMEOUT(worker->terminalView()->currentScreenText().contains("hello from the crown 7f3a"),
                                  qPrintable(view->currentScreenText()), 90000);
        // The worker can show the text before the crown has sent the say result back to the model,
        // so the third request needs its own wait. turns[2] below relies on it.
        QTRY_VERIFY2_WITH_TIMEOUT(model.scriptedRequests().size() >= 3, qPrintable(view->currentScreenText()), 120000);
        const QList<RecordedRequest> turns = model.scriptedRequests();
        // MCP tools may join the offer after the first turn: the crown saw them by the time
        // it called them.
        QStringList offered;
        // The names of all turns are pooled. Repeats do no harm, as the list is only searched.
        for (const RecordedRequest &turn : turns)
            offered += MessagesApiServer::toolNames(turn);
        for (const QString &tool : OrchestratorConfig::toolNames())
            QVERIFY2(offered.contains("mcp__quorvane__" + tool), qPrintable(offered.join(',')));
        // The request after the list call carries the list.
        const QStringList ids = MessagesApiServer::toolUseIds(turns[1]);
        // Checked before first() is called, which must not be used on an empty list.
        QVERIFY(!ids.isEmpty());
        const QString listed = MessagesApiServer::toolResults(turns[1]).value(ids.first());
        QVERIFY2(listed.contains(workerId) && listed.contains("\"Wren\""), qPrintable(listed));
        // A request repeats the conversation so far, so turns[2] holds the ids of both calls, list
        // and then say. The last one is the say call.
        const QStringList sayIds = MessagesApiServer::toolUseIds(turns[2]);
        QVERIFY(MessagesApiServer::toolResults(turns[2]).value(sayIds.last()).contains("\"sent\":true"));
    }

    // A restarted crown of real Claude Code: the old Claude Code and its bridge are gone,
    // the new one has the crown's id, and its own list() call finds the worker that the old
    // crown spawned, whose link to the crown was never touched.
    void replacedCrownListsTheInheritedWorker()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        CrownBench bench;
        QVERIFY(bench.start(QStringLiteral("crown-replace-e2e"), tools.claude));
        MessagesApiServer &model = bench.model;
        RecordingHost &host = bench.host;
        // Nothing is typed into the worker in this test, so there is no wait for its banner. It
        // only has to exist and be linked.
        Session *worker = bench.worker;
        const QUuid crownId = QUuid::createUuid();
        worker->setParentOrchestratorId(crownId);
        const QString workerId = OrchestrationService::idText(worker->id());
        // QUuid adds braces by default. They are left out so that the id is matched on a command
        // line whether or not it is written with them.
        const QString crownText = crownId.toString(QUuid::WithoutBraces);

        model.addReply(ModelReply::say(QStringLiteral("Ready.")));
        SessionManager::CreateOptions crownOptions;
        crownOptions.id = crownId;
        crownOptions.name = QStringLiteral("crown");
        crownOptions.role = SessionRole::orchestrator;
        crownOptions.initialPrompt = QStringLiteral("Start");
        Session *crown = host.manager.createSession(AgentRegistry::provider(QStringLiteral("claude")), crownOptions);
        QVERIFY(crown);
        // The guard asks the manager for its sessions when it runs, because the crown is replaced
        // halfway and a pointer captured here would be to the old one.
        auto stop = qScopeGuard([&host] {
            for (Session *s : host.manager.sessions()) {
                s->terminalView()->setOnProcessTerminated({});
                s->terminalView()->terminateProcess();
            }
        });
        // The bridges that name this crown, by their command lines.
        auto bridges = [&crownText] {
            // Returns process ids as text, read afresh from /proc at each call, so the waits below
            // can poll it. An entry whose cmdline cannot be opened, such as a process that ended
            // after the listing, is skipped.
            QStringList found;
            for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
                QFile cmdline(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
                if (!cmdline.open(QIODevice::ReadOnly))
                    continue;
                const QByteArray line = cmdline.readAll();
                // Both parts are needed: "mcp-bridge" alone would match the bridge of another
                // crown, and the id alone could match another process that was given it as an
                // argument.
                if (line.contains("mcp-bridge") && QString::fromUtf8(line).contains(crownText, Qt::CaseInsensitive))
                    found << pid;
            }
            return found;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(model.scriptedRequests().size() >= 1, qPrintable(crown->terminalView()->currentScreenText()),
                                  120000);
        // The bridge is a separate process, so the first model request does not prove that it is
        // there. The restart waits for it so that there is an old process id to compare with.
        QTRY_VERIFY_WITH_TIMEOUT(bridges().size() == 1, 60000);
        const QStringList oldBridge = bridges();

        // The old crown has already asked for its one turn, so these two replies are meant for its
        // replacement: a list call first, then the closing text.
        model.addReply(ModelReply::callTool(QStringLiteral("mcp__quorvane__list"), QJsonObject()));
        model.addReply(ModelReply::say(QStringLiteral("Wren is mine.")));
        RestartCrown::Plan plan;
        plan.crownID = crownId;
        plan.name = crown->name();
        plan.agentID = QStringLiteral("claude");
        plan.tabIndex = 1;
        plan.handoffPath = bench.managed.launch.projectDir + QStringLiteral("/.quorvane/handoff.md");
        // The new crown's requests are found by position. If the old crown made one request,
        // before is 1, the new ones are at 1 and 2, and the wait below is for a total of 3.
        const int before = model.scriptedRequests().size();
        Session *fresh = host.manager.replaceCrown(plan, QStringLiteral("## Что сделано\n- Wren пишет тесты\n"),
                                                   AgentRegistry::provider(QStringLiteral("claude")));
        // The worker's link holds only the crown's id, so the replacement must take over that id
        // to inherit the worker.
        QVERIFY(fresh && fresh->id() == crownId);
        QTRY_VERIFY2_WITH_TIMEOUT(model.scriptedRequests().size() >= before + 2,
                                  qPrintable(fresh->terminalView()->currentScreenText()), 180000);
        const RecordedRequest first = model.scriptedRequests().at(before);
        // The handoff text passed above names Wren but gives no session id, so this line shows
        // that the new crown is told of its workers before it makes any call.
        QVERIFY(first.mentions(QStringLiteral("- Wren (session_id: ") + workerId + QLatin1Char(')')));
        const RecordedRequest afterList = model.scriptedRequests().at(before + 1);
        const QStringList ids = MessagesApiServer::toolUseIds(afterList);
        QVERIFY(!ids.isEmpty());
        const QString listed = MessagesApiServer::toolResults(afterList).value(ids.first());
        QVERIFY2(listed.contains(workerId) && listed.contains("\"Wren\""), qPrintable(listed));
        QCOMPARE(worker->parentOrchestratorId(), std::optional<QUuid>(crownId));
        // One bridge for the crown, and not the old one.
        QTRY_VERIFY2_WITH_TIMEOUT(bridges().size() == 1 && bridges() != oldBridge, qPrintable(bridges().join(',')), 60000);
        // The worker and the new crown: the replaced session must not remain in the manager.
        QCOMPARE(host.manager.sessions().size(), 2);
    }

    // Codex offers the bridge's tools under a name of its own; with the crown's launch
    // arguments, "codex exec" calls "list" by that name and gets the list back.
    void codexExecCallsList()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        OrchestrationServer server;
        server.start(qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/orchestrator-codex.sock"));
        QVERIFY(server.isListening());
        RecordingHost host;
        InstalledWindows windows({&host});
        // This session supplies the crown's id and role. The Codex process itself is started by
        // runCodex and not by the manager.
        Session *crown = host.manager.addSession(QStringLiteral("crown"));
        crown->setRole(SessionRole::orchestrator);
        Session *worker = host.manager.addSession(QStringLiteral("Lark"));
        worker->setParentOrchestratorId(crown->id());
        auto spec = OrchestratorConfig::crownSpec(crown->id(), server);
        QVERIFY(spec);
        // Replaces the bridge command that crownSpec chose with the built application. It has to
        // happen before crownLaunchArgs turns the spec into arguments.
        spec->bridgeCommand = QStringLiteral(QRVN_APP_EXECUTABLE);
        const auto codexProvider = AgentRegistry::provider(QStringLiteral("codex"));
        const auto crownArgs = codexProvider->crownLaunchArgs(*spec);
        QVERIFY(crownArgs);

        // Runs one codex exec against a fresh model script; the requests it made.
        auto runCodex = [&](const QList<ModelReply> &replies, const QString &name) -> QList<RecordedRequest> {
            // Each run has its own model server, so requests of the two runs never mix. A server
            // that does not start gives an empty list, which the callers' checks turn into a
            // failure.
            ResponsesApiServer model;
            if (!model.start())
                return {};
            for (const ModelReply &r : replies)
                model.addReply(r);
            const AgentToolHome::Launch launch = AgentToolHome::prepareCodex(TestHome::makeDir(name), model.baseUrl());
            QProcess codex;
            codex.setProcessEnvironment(launch.environment);
            codex.setWorkingDirectory(launch.projectDir);
            codex.start(tools.codex, *crownArgs + QStringList{"exec", "--skip-git-repo-check", "--sandbox",
                                                              "danger-full-access", "List your workers"});
            // Closing the pipe gives Codex an end of file on standard input, so it cannot sit
            // waiting for more.
            codex.closeWriteChannel();
            // qWaitFor keeps this thread's event loop turning while Codex runs, which
            // waitForFinished would not. Running out of time is not reported here: the requests
            // made so far are returned and the caller judges them.
            [[maybe_unused]] const bool ended = QTest::qWaitFor([&] { return codex.state() == QProcess::NotRunning; }, 90000);
            qDebug().noquote() << codex.readAllStandardError().right(2000);
            return model.scriptedRequests();
        };

        // A scripted call must use the exact name Codex offers, which is not known in advance.
        // This first run only collects the offer, and the second run makes the call.
        const QList<RecordedRequest> first = runCodex({ModelReply::say(QStringLiteral("Looked."))}, "codex-crown-1");
        QVERIFY(!first.isEmpty());
        // Codex offers an MCP server's tools as one namespace of functions.
        QString listName;
        // The name is put together from both levels: a namespace N holding a function "list" gives
        // "N::list". An entry without inner tools yields an empty array and is passed over.
        for (const QJsonValue &t : first.first().json.value("tools").toArray()) {
            const QJsonObject ns = t.toObject();
            if (!ns.value("name").toString().contains(QLatin1String("quorvane")))
                continue;
            for (const QJsonValue &inner : ns.value("tools").toArray()) {
                if (inner.toObject().value("name").toString() == QLatin1String("list"))
                    listName = ns.value("name").toString() + QStringLiteral("::list");
            }
        }
        QVERIFY2(!listName.isEmpty(), qPrintable(ResponsesApiServer::toolNames(first.first()).join(',')));

        const QList<RecordedRequest> second =
            runCodex({ModelReply::callTool(listName, QJsonObject()), ModelReply::say(QStringLiteral("Lark is there."))},
                     "codex-crown-2");
        // One request is answered with the call and the next brings its output, so second[1] is
        // the one to read.
        QCOMPARE(second.size(), 2);
        const QHash<QString, QString> outputs = ResponsesApiServer::functionOutputs(second[1]);
        // The script makes a single call. The count also guards begin().value() below, which must
        // not be read on an empty hash.
        QCOMPARE(outputs.size(), 1);
        QVERIFY2(outputs.begin().value().contains(OrchestrationService::idText(worker->id())),
                 qPrintable(outputs.begin().value()));
    }
};

QRVN_TEST(CrownToolsEndToEndTest)
} // namespace TestFile_CrownToolsEndToEndTest

#include "CrownToolsEndToEndTest.moc"
