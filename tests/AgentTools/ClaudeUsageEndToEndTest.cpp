#include "Agent/Catalog/ShortModelName.h"
#include "Agent/Limits/UsageSnapshot.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Watchers/AuthRevival.h"
#include "Agent/Watchers/LocalCommandReporting.h"
#include "Agent/Watchers/SessionJSONLWatcher.h"
#include "AuthStallCoordinator.h"
#include "ManagedClaude.h"
#include "RecordedAuthNotices.h"
#include "MessagesApiServer.h"
#include "RecordingCrownJournal.h"
#include "Session.h"
#include "TestRegistry.h"
#include "ToolFiles.h"

#include <QProcess>
#include <QtTest>

namespace TestFile_ClaudeUsageEndToEndTest {
namespace {

class AutosaveCounter final : public SessionManager
{
public:
    int autosaves = 0;
    void autosave(double) override { ++autosaves; }
};

// Ends the tab's tool with the test.
auto endedWithTheTest(AgentTerminalView *view)
{
    return qScopeGuard([view] {
        view->setOnProcessTerminated({});
        view->terminateProcess();
    });
}

// Waits for the tab's prompt and asks the model something.
void sayHello(Session *session)
{
    QTRY_VERIFY2_WITH_TIMEOUT(session->state() == SessionState::userInput,
                              qPrintable(session->terminalView()->currentScreenText()), 90000);
    session->sendText(QStringLiteral("Say hello"), true);
}

}

// Usage, conversation and model switch of real Claude Code tabs, read from the transcripts
// the tool writes against the scripted Messages server.
class ClaudeUsageEndToEndTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void crownTabShowsUsageAdoptsItsConversationAndSwitchesModel()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));

        MessagesApiServer server;
        QVERIFY(server.start());
        server.addReply(ModelReply::say(QStringLiteral("First answer 7c1f")));

        ManagedClaude claude;
        QVERIFY(claude.prepare(QStringLiteral("usage-project"), server.baseUrl(), tools.claude));
        ToolFiles::HomeSwitch home(claude.launch.home);
        QList<RecordingCrownJournal::Call> journal;
        const auto journalGuard = RecordingCrownJournal::install(&journal);

        AutosaveCounter manager;
        claude.configure(manager);
        SessionManager::CreateOptions options;
        options.role = SessionRole::orchestrator;
        Session *session = manager.createSession(AgentRegistry::provider(QStringLiteral("claude")), options);
        QVERIFY(session);
        AgentTerminalView *view = session->terminalView();
        auto stop = qScopeGuard([view] {
            view->setOnProcessTerminated({});
            view->terminateProcess();
        });
        QVERIFY(session->usageWatcher());
        auto *local = dynamic_cast<LocalCommandReporting *>(session->usageWatcher());
        QVERIFY(local);
        int localCommands = 0;
        local->setOnLocalCommandOutput([&localCommands, next = local->onLocalCommandOutput()](std::optional<QDateTime> at) {
            ++localCommands;
            next(at);
        });

        QTRY_VERIFY2_WITH_TIMEOUT(session->state() == SessionState::userInput, qPrintable(view->currentScreenText()),
                                  90000);
        const int savesBefore = manager.autosaves;
        session->sendText(QStringLiteral("Tell me something about usage"), true);
        QTRY_COMPARE_WITH_TIMEOUT(server.scriptedRequests().size(), 1, 60000);
        QTRY_VERIFY2_WITH_TIMEOUT(session->tokensIn() > 0, qPrintable(view->currentScreenText()), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(session->agentSessionID().has_value(), 30000);

        const QStringList files =
            ToolFiles::find(claude.launch.home + QStringLiteral("/.claude/projects"), QStringLiteral("*.jsonl"));
        QCOMPARE(files.size(), 1);
        const QString transcript = files.first();
        const QString model = server.scriptedRequests().first().json.value(QStringLiteral("model")).toString();
        QCOMPARE(session->tokensIn(), qint64(ScriptedModelServer::inputTokensPerReply));
        QCOMPARE(session->model(), shortModelName(model));
        QVERIFY2(session->model().size() < model.size(), qPrintable(model));
        QCOMPARE(session->agentTranscriptPath(), std::optional<QString>(transcript));
        QCOMPARE(QFileInfo(transcript).completeBaseName(), *session->agentSessionID());
        QTRY_VERIFY_WITH_TIMEOUT(session->tokensOut() > 0, 30000);

        // One conversation, adopted once.
        QCOMPARE(manager.autosaves - savesBefore, 1);
        QCOMPARE(journal.size(), 1);
        QCOMPARE(journal.first().sessionID, *session->agentSessionID());
        QCOMPARE(journal.first().projectDir, claude.launch.projectDir);

        // The owner switches the model by typing the slash command into the tool.
        QTRY_VERIFY_WITH_TIMEOUT(session->state() == SessionState::userInput, 30000);
        const QString target = shortModelName(model) == QLatin1String("haiku") ? QStringLiteral("sonnet")
                                                                                : QStringLiteral("haiku");
        session->switchModel(target);
        QCOMPARE(session->model(), target);
        // With a warm cache the tool first asks whether to switch; the owner accepts.
        QTRY_VERIFY2_WITH_TIMEOUT(view->currentScreenText().contains(QStringLiteral("Set model to"))
                                      || view->currentScreenText().contains(QStringLiteral("Switch model?")),
                                  qPrintable(view->currentScreenText()), 60000);
        if (view->currentScreenText().contains(QStringLiteral("Switch model?")))
            view->sendText(QStringLiteral("\r"));
        QTRY_VERIFY2_WITH_TIMEOUT(view->currentScreenText().contains(QStringLiteral("Set model to")),
                                  qPrintable(view->currentScreenText()), 60000);
        // The pinned tool records the command's output line in some runs and not in
        // others; when it does, the line must reach the session.
        if (!QTest::qWaitFor([&] { return localCommands >= 1; }, 30000))
            qInfo("no local command output within 30 s");
        if (ToolFiles::readAll(transcript).contains(QStringLiteral("<local-command-stdout>")))
            QTRY_VERIFY_WITH_TIMEOUT(localCommands >= 1, 20000);
        else
            qWarning("the tool recorded no <local-command-stdout> line for /model this time");

        // The next text goes out (after the command's output, else after the 30 s wait)
        // and the tool asks the new model for it.
        server.addReply(ModelReply::say(QStringLiteral("Second answer 9d2e")));
        session->sendText(QStringLiteral("Which model answers now?"), true);
        QTRY_VERIFY2_WITH_TIMEOUT(server.scriptedRequests().size() == 2, qPrintable(view->currentScreenText()), 90000);
        const QString switched = server.scriptedRequests().at(1).json.value(QStringLiteral("model")).toString();
        QCOMPARE(shortModelName(switched), target);
        QVERIFY(session->heldTickets().isEmpty());
    }

    // A worker refused with 401 waits while the tool retries; the owner signs in again
    // (Claude Code's credentials are rewritten, the service answers again) and the worker
    // is revived while the refused attempt's retry line is still counting down on its
    // screen. That line is no second stall: the owner is told once and the crown hears
    // of it once, and the worker's answer takes the mark away.
    void revivedWorkerIsNotStalledAgainByTheLineStillShown()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));

        MessagesApiServer server;
        QVERIFY(server.start());
        for (int i = 0; i < 10; ++i)
            server.addReply(ModelReply::fail(401, QStringLiteral("invalid x-api-key")));

        ManagedClaude claude;
        QVERIFY(claude.prepare(QStringLiteral("revive-project"), server.baseUrl(), tools.claude));
        ToolFiles::HomeSwitch home(claude.launch.home);
        AutosaveCounter manager;
        claude.configure(manager);

        RecordedAuthNotices stalls([&manager] { return manager.sessions(); });
        const QList<RecordedAuthNotices::Notice> &notices = stalls.notices;

        SessionManager::CreateOptions options;
        options.parentOrchestratorId = QUuid::createUuid();
        Session *session = manager.createSession(AgentRegistry::provider(QStringLiteral("claude")), options);
        QVERIFY(session);
        AgentTerminalView *view = session->terminalView();
        auto stop = endedWithTheTest(view);
        sayHello(session);
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY2_WITH_TIMEOUT(session->isAuthStalled(), qPrintable(view->currentScreenText()), 30000);
        // The tool waits longer before each attempt: the fifth refusal's line stays some
        // 16 s, well past the next credential poll.
        QTRY_VERIFY2_WITH_TIMEOUT(view->currentScreenText().contains(QStringLiteral("attempt 5/")),
                                  qPrintable(view->currentScreenText()), 60000);

        server.setScriptFilter([](const RecordedRequest &) { return false; });
        QVERIFY(QDir().mkpath(claude.launch.home + QStringLiteral("/.claude")));
        QFile credentials(claude.launch.home + QStringLiteral("/.claude/.credentials.json"));
        QVERIFY(credentials.open(QIODevice::WriteOnly | QIODevice::Truncate));
        credentials.write("{}");
        credentials.close();

        const QString revival = QStringLiteral("Authentication is working again");
        const auto revived = [&server, &revival] {
            for (const RecordedRequest &request : server.requests()) {
                if (MessagesApiServer::lastUserText(request).contains(revival))
                    return true;
            }
            return false;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(!session->isAuthStalled(), qPrintable(view->currentScreenText()), 60000);
        QTRY_VERIFY2_WITH_TIMEOUT(revived(), qPrintable(view->currentScreenText()), 30000);
        QCOMPARE(view->currentScreenText().count(revival), 1);
        QCOMPARE(notices.size(), 1);
        QVERIFY2(notices.first().body.contains(session->name()), qPrintable(notices.first().body));
    }

    // A turn the service refuses with 401: the line the tool writes is one stall.
    void refusedLoginIsOneStall()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));

        MessagesApiServer server;
        QVERIFY(server.start());
        for (int i = 0; i < 4; ++i)
            server.addReply(ModelReply::fail(401, QStringLiteral("invalid x-api-key")));
        const AgentToolHome::Launch launch =
            AgentToolHome::prepareClaude(TestHome::makeDir(QStringLiteral("stall-project")), server.baseUrl());

        SessionJSONLWatcher::Options options;
        options.resolveIntervalMs = 200;
        options.projectsRoot = launch.home + QStringLiteral("/.claude/projects");
        QList<UsageSnapshot> snapshots;
        SessionJSONLWatcher watcher(launch.projectDir, std::nullopt, std::nullopt, nullptr,
                                    [&snapshots](const UsageSnapshot &s) { snapshots << s; }, options);
        QList<AgentStallDetector::Stall> stalls;
        watcher.setOnStall([&stalls](const AgentStallDetector::Stall &s) { stalls << s; });

        QProcess process;
        process.setProcessEnvironment(launch.environment);
        process.setWorkingDirectory(launch.projectDir);
        process.start(tools.claude, {QStringLiteral("-p"), QStringLiteral("Say hello")});
        process.closeWriteChannel();
        QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 120000);

        const QString projects = launch.home + QStringLiteral("/.claude/projects");
        QTRY_VERIFY_WITH_TIMEOUT(!ToolFiles::find(projects, QStringLiteral("*.jsonl")).isEmpty(), 20000);
        const QString transcript = ToolFiles::readAll(ToolFiles::find(projects, QStringLiteral("*.jsonl")).first());
        // The pinned tool retries a 401 (up to 10 times) and records each refusal as a
        // "system" line with an error object (kept as a fixture); the scripted refusals
        // run out before it gives up. The first refusal is the stall, and only it.
        QVERIFY2(transcript.contains(QStringLiteral("\"status\":401")), qPrintable(transcript.right(2000)));
        QTRY_VERIFY_WITH_TIMEOUT(stalls.size() == 1, 5000);
        QVERIFY2(stalls.first().text.contains(QStringLiteral("401")), qPrintable(stalls.first().text));
        QTest::qWait(1000);
        QCOMPARE(stalls.size(), 1);
    }

    // An interactive tab refused with 401: the tool only shows its retries on screen, and
    // writes nothing until it gives up minutes later. The tab is marked at the first
    // retry, the owner is told once (as the owner of a tab, not of a sub-agent), and the
    // mark goes when the service answers again.
    void interactiveRefusalIsNoticedAtOnce()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));

        MessagesApiServer server;
        QVERIFY(server.start());
        // Enough refusals that the tool retries for some 15 s, well past the notice's
        // 2 s settling time.
        constexpr int refusals = 6;
        for (int i = 0; i < refusals; ++i)
            server.addReply(ModelReply::fail(401, QStringLiteral("invalid x-api-key")));
        server.addReply(ModelReply::say(QStringLiteral("Signed in again 4b7e")));

        ManagedClaude claude;
        QVERIFY(claude.prepare(QStringLiteral("stall-tab-project"), server.baseUrl(), tools.claude));
        ToolFiles::HomeSwitch home(claude.launch.home);
        AutosaveCounter manager;
        claude.configure(manager);

        RecordedAuthNotices stalls([&manager] { return manager.sessions(); });
        const QList<RecordedAuthNotices::Notice> &notices = stalls.notices;

        Session *session = manager.createSession(AgentRegistry::provider(QStringLiteral("claude")), {});
        QVERIFY(session);
        AgentTerminalView *view = session->terminalView();
        auto stop = endedWithTheTest(view);
        sayHello(session);
        if (QTest::currentTestFailed())
            return;

        QTRY_VERIFY2_WITH_TIMEOUT(session->isAuthStalled(), qPrintable(view->currentScreenText()), 30000);
        // Marked while the tool still retries: nothing of it is in the transcript yet.
        QVERIFY2(server.scriptedRequests().size() <= refusals, qPrintable(view->currentScreenText()));
        QTRY_COMPARE_WITH_TIMEOUT(notices.size(), 1, 10000);
        QCOMPARE(notices.first().title, StallNotice::title(false));
        QVERIFY2(notices.first().body.contains(session->name()), qPrintable(notices.first().body));

        QTRY_VERIFY2_WITH_TIMEOUT(!session->isAuthStalled(), qPrintable(view->currentScreenText()), 90000);
        QVERIFY(view->currentScreenText().contains(QStringLiteral("Signed in again 4b7e")));
        QCOMPARE(server.scriptedRequests().size(), refusals + 1);
        QCOMPARE(notices.size(), 1);
    }

    // A worker that writes the tool's retry words in its own reply ("401 … · retrying in
    // 3s · attempt 1/10") has not lost its login: its tab stays unmarked and the owner is
    // not sent to sign in. When its next turn is refused for real, the stall reported is
    // the tool's own retry line, seen once the service has refused the request.
    void workerQuotingARetryLineIsNoStall()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));

        MessagesApiServer server;
        QVERIFY(server.start());
        const QString quoted = QStringLiteral("401 token revoked 9d2f \u00B7 retrying in 3s \u00B7 attempt 1/10");
        server.addReply(ModelReply::say(quoted));
        constexpr int refusals = 6;
        for (int i = 0; i < refusals; ++i)
            server.addReply(ModelReply::fail(401, QStringLiteral("invalid x-api-key")));
        server.addReply(ModelReply::say(QStringLiteral("Signed in again 4b7e")));

        ManagedClaude claude;
        QVERIFY(claude.prepare(QStringLiteral("quoted-retry-project"), server.baseUrl(), tools.claude));
        ToolFiles::HomeSwitch home(claude.launch.home);
        AutosaveCounter manager;
        claude.configure(manager);

        RecordedAuthNotices recorded([&manager] { return manager.sessions(); });
        const QList<RecordedAuthNotices::Notice> &notices = recorded.notices;

        SessionManager::CreateOptions options;
        options.parentOrchestratorId = QUuid::createUuid();
        Session *session = manager.createSession(AgentRegistry::provider(QStringLiteral("claude")), options);
        QVERIFY(session);
        AgentTerminalView *view = session->terminalView();
        auto stop = endedWithTheTest(view);

        struct Seen
        {
            QString text;
            qsizetype requests; // how many the server had been asked by then
        };
        QList<Seen> stalls;
        auto *reporter = dynamic_cast<StallReporting *>(session->usageWatcher());
        QVERIFY(reporter);
        const StallReporting::StallHandler relay = reporter->onStall();
        reporter->setOnStall([&stalls, &server, relay](const AgentStallDetector::Stall &stall) {
            stalls << Seen{stall.text, server.scriptedRequests().size()};
            relay(stall);
        });

        sayHello(session);
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY2_WITH_TIMEOUT(view->currentScreenText().contains(QStringLiteral("token revoked 9d2f"))
                                      && session->state() == SessionState::userInput,
                                  qPrintable(view->currentScreenText()), 60000);
        session->sendText(QStringLiteral("Carry on"), true);

        QTRY_VERIFY2_WITH_TIMEOUT(session->isAuthStalled(), qPrintable(view->currentScreenText()), 30000);
        QCOMPARE(stalls.size(), 1);
        QVERIFY2(stalls.first().text.contains(QStringLiteral("invalid x-api-key")), qPrintable(stalls.first().text));
        QVERIFY2(stalls.first().requests >= 2, qPrintable(view->currentScreenText()));
        QTRY_COMPARE_WITH_TIMEOUT(notices.size(), 1, 10000);

        QTRY_VERIFY2_WITH_TIMEOUT(!session->isAuthStalled(), qPrintable(view->currentScreenText()), 90000);
        QVERIFY(view->currentScreenText().contains(QStringLiteral("Signed in again 4b7e")));
        QCOMPARE(stalls.size(), 1);
        QCOMPARE(notices.size(), 1);
    }
};

QRVN_TEST(ClaudeUsageEndToEndTest)
} // namespace TestFile_ClaudeUsageEndToEndTest

#include "ClaudeUsageEndToEndTest.moc"
