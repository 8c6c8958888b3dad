#include "Agent/Limits/UsageSnapshot.h"
#include "Agent/Providers/AgentBinaryOverride.h"
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Terminal/CodexStateMonitor.h"
#include "Agent/Watchers/AuthRevival.h"
#include "Agent/Watchers/CodexAuthLogWatcher.h"
#include "Agent/Watchers/CodexUsageWatcher.h"
#include "AgentToolHome.h"
#include "EnvironmentVariable.h"
#include "AuthStallCoordinator.h"
#include "FakeLimitsService.h"
#include "GitRepoFixture.h"
#include "OrchestrationTestHosts.h"
#include "RecordedAuthNotices.h"
#include "Platform/NotificationCenter.h"
#include "ResponsesApiServer.h"
#include "Session.h"
#include "SessionEnvironment.h"
#include "SessionManager.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "ToolFiles.h"

#include <QProcess>
#include <QTimeZone>
#include <QtTest>

namespace TestFile_CodexUsageEndToEndTest {
namespace {

QStringList rollouts(const QString &home)
{
    return ToolFiles::find(home + QStringLiteral("/.codex/sessions"), QStringLiteral("rollout-*.jsonl"));
}

QJsonObject firstRecord(const QString &path, const QString &type)
{
    for (const QString &line : ToolFiles::readAll(path).split(QLatin1Char('\n'))) {
        const QJsonObject record = QJsonDocument::fromJson(line.toUtf8()).object();
        if (record.value(QLatin1String("type")).toString() == type)
            return record.value(QLatin1String("payload")).toObject();
    }
    return {};
}

// Interactive Codex in a session tab, as its users run it: its own HOME with the key in
// its configuration (the manager hands the child a fresh environment without the key's
// variable), and the app-server daemon it starts ended with the test.
struct CodexTab
{
    CodexTab(const QString &project, const QString &baseUrl, const QString &codex)
        : launch(AgentToolHome::prepareCodex(TestHome::makeDir(project), baseUrl))
        , home(launch.home)
    {
        configured = AgentToolHome::keepCodexKeyInConfig(launch);
        AgentBinaryOverride::set(codex, QStringLiteral("codex"));
        SessionManager::Environment parent;
        for (const QString &key : launch.environment.keys())
            parent.insert(key, launch.environment.value(key));
        manager.setProjectDir(launch.projectDir);
        manager.setParentEnvironment(parent);
    }
    ~CodexTab()
    {
        if (session) {
            session->terminalView()->setOnProcessTerminated({});
            session->terminalView()->terminateProcess();
        }
        AgentBinaryOverride::set(std::nullopt, QStringLiteral("codex"));
        AgentToolHome::endCodexDaemons(launch.home);
    }
    Session *open(const QString &initialPrompt)
    {
        SessionManager::CreateOptions options;
        options.initialPrompt = initialPrompt;
        session = manager.createSession(AgentRegistry::provider(QStringLiteral("codex")), options);
        return session;
    }

    AgentToolHome::Launch launch;
    ToolFiles::HomeSwitch home;
    bool configured = false;
    RecordingManager manager;
    Session *session = nullptr;
};

// The states one tab announces, in order.
struct StatesSeen
{
    StatesSeen()
    {
        NotificationCenter::defaultCenter().addObserver(Session::sessionStateDidChange, nullptr, &observer,
                                                        [this](const Notification &) {
                                                            if (session)
                                                                states << session->state();
                                                        });
    }
    QList<SessionState> states;
    Session *session = nullptr;
    QObject observer;
};

}

// Codex's state and usage read from the rollouts the real tool writes against the
// scripted Responses server. A failing QTRY waits three times its limit before it
// reports, so no limit here is so long that the test function's own watchdog (300 s)
// would end the run first and hide which step failed.
class CodexUsageEndToEndTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // With CODEX_HOME set by the owner, for the application and so for Codex, the rollout
    // lies in that folder and the watchers find it with their default sessions root.
    void execTurnIsFollowedFromItsRollout_data()
    {
        QTest::addColumn<bool>("ownCodexHome");
        QTest::newRow("home's .codex") << false;
        QTest::newRow("CODEX_HOME") << true;
    }
    void execTurnIsFollowedFromItsRollout()
    {
        QFETCH(bool, ownCodexHome);
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        ResponsesApiServer server;
        QVERIFY(server.start());
        server.addReply(ModelReply::say(QStringLiteral("Scripted codex answer")));
        AgentToolHome::Launch launch = AgentToolHome::prepareCodex(
            TestHome::makeDir(QStringLiteral("codex-usage-") + QTest::currentDataTag()), server.baseUrl(),
            QStringLiteral("GPT-5-Codex"));

        QString codexHome = launch.home + QStringLiteral("/.codex");
        EnvironmentVariable codexHomeVariable("CODEX_HOME");
        CodexStateMonitor::Options monitorOptions;
        CodexUsageWatcher::Options watcherOptions;
        if (ownCodexHome) {
            codexHome = launch.home + QStringLiteral("/codex home of the owner");
            QVERIFY(QDir().rename(launch.home + QStringLiteral("/.codex"), codexHome));
            codexHomeVariable.set(QFile::encodeName(codexHome));
            launch.environment.insert(QStringLiteral("CODEX_HOME"), codexHome);
        } else {
            monitorOptions.sessionsRoot = codexHome + QStringLiteral("/sessions");
            watcherOptions.sessionsRoot = monitorOptions.sessionsRoot;
        }
        CodexStateMonitor monitor(monitorOptions);
        QList<SessionState> states;
        monitor.setOnStateChange([&states](SessionState s) { states << s; });
        monitor.start(launch.projectDir);
        FakeLimitsService limits;
        QList<UsageSnapshot> snapshots;
        CodexUsageWatcher watcher(launch.projectDir, &limits, nullptr, QDateTime::currentDateTimeUtc(),
                                  [&snapshots](const UsageSnapshot &s) { snapshots << s; }, watcherOptions);

        QProcess codex;
        codex.setProcessEnvironment(launch.environment);
        codex.setWorkingDirectory(launch.projectDir);
        codex.start(tools.codex, {QStringLiteral("exec"), QStringLiteral("--skip-git-repo-check"),
                                  QStringLiteral("--sandbox"), QStringLiteral("danger-full-access"),
                                  QStringLiteral("Say something")});
        codex.closeWriteChannel();
        QTRY_VERIFY_WITH_TIMEOUT(codex.state() == QProcess::NotRunning, 120000);
        QVERIFY2(codex.exitCode() == 0, codex.readAllStandardError().constData());

        const auto written = [&codexHome] {
            return ToolFiles::find(codexHome + QStringLiteral("/sessions"), QStringLiteral("rollout-*.jsonl"));
        };
        QTRY_COMPARE_WITH_TIMEOUT(written().size(), 1, 20000);
        const QString rollout = written().first();
        QTRY_VERIFY2_WITH_TIMEOUT(!snapshots.isEmpty()
                                      && snapshots.last().tokensIn == ScriptedModelServer::inputTokensPerReply,
                                  qPrintable(ToolFiles::readAll(rollout)), 30000);
        const UsageSnapshot last = snapshots.last();
        QCOMPARE(last.tokensOut, qint64(ScriptedModelServer::outputTokensPerReply));
        QCOMPARE(last.model, std::optional<QString>(firstRecord(rollout, "turn_context").value("model").toString().toLower()));
        QCOMPARE(last.model, std::optional<QString>("gpt-5-codex"));
        QCOMPARE(last.sessionID, std::optional<QString>(firstRecord(rollout, "session_meta").value("id").toString()));
        QCOMPARE(last.transcriptPath, std::optional<QString>(rollout));
        QTRY_VERIFY2_WITH_TIMEOUT(!states.isEmpty() && states.last() == SessionState::userInput,
                                  qPrintable(ToolFiles::readAll(rollout)), 30000);
        // Without rate-limit headers from the server, the rollout carries none to hand on.
        QVERIFY(limits.adopted().isEmpty());
    }

    void managedTabChangesStateAndShowsUsage()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        ResponsesApiServer server;
        QVERIFY(server.start());
        server.addReply(ModelReply::say(QStringLiteral("Interactive codex answer 3f9e")).delayed(3000));
        // The typed question's reply is slow too: a turn that ends within one read of the
        // rollout is never seen at work.
        server.addReply(ModelReply::say(QStringLiteral("Typed answer 51c0")).delayed(3000));
        CodexTab tab(QStringLiteral("codex-tab"), server.baseUrl(), tools.codex);
        QVERIFY(tab.configured);
        const AgentToolHome::Launch &launch = tab.launch;

        StatesSeen seen;
        QList<SessionState> &states = seen.states;
        Session *&session = seen.session;
        session = tab.open(QStringLiteral("First question for codex"));
        QVERIFY(session);
        AgentTerminalView *view = session->terminalView();
        QVERIFY(dynamic_cast<CodexStateMonitor *>(&session->stateMonitor()));
        QVERIFY(dynamic_cast<CodexUsageWatcher *>(session->usageWatcher()));
        QTRY_VERIFY2_WITH_TIMEOUT(!server.scriptedRequests().isEmpty(),
                                  qPrintable(view->currentScreenText() + server.summary()), 60000);
        QVERIFY2(server.scriptedRequests().size() == 1, qPrintable(view->currentScreenText() + server.summary()));
        QVERIFY(ResponsesApiServer::userTexts(server.scriptedRequests().first())
                    .contains(QStringLiteral("First question for codex")));
        // The reply is slow: the tab is seen at work, then waiting, from its rollout.
        QTRY_VERIFY2_WITH_TIMEOUT(states.contains(SessionState::generating), qPrintable(view->currentScreenText()),
                                  60000);
        // The change is announced from the main queue after the state is set: the wait is
        // for both, or a loaded machine reads the list before the last announcement.
        QTRY_VERIFY2_WITH_TIMEOUT(session->state() == SessionState::userInput && states.last() == SessionState::userInput,
                                  qPrintable(view->currentScreenText()), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(session->tokensIn(), qint64(ScriptedModelServer::inputTokensPerReply), 30000);
        QCOMPARE(session->model(), QStringLiteral("gpt-5-codex"));
        QVERIFY(session->agentSessionID().has_value());
        QCOMPARE(session->agentTranscriptPath(), std::optional<QString>(rollouts(launch.home).value(0)));

        // A text typed into the tab reaches the model, and the tab works and waits again.
        states.clear();
        session->sendText(QStringLiteral("Typed question for codex"), true);
        const auto typedArrived = [&server] {
            for (const RecordedRequest &request : server.requests()) {
                if (ResponsesApiServer::userTexts(request).contains(QStringLiteral("Typed question for codex")))
                    return true;
            }
            return false;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(typedArrived(), qPrintable(view->currentScreenText()), 60000);
        QTRY_VERIFY2_WITH_TIMEOUT(states.contains(SessionState::generating) && session->state() == SessionState::userInput,
                                  qPrintable(view->currentScreenText()), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(session->tokensIn() > ScriptedModelServer::inputTokensPerReply, 30000);
    }

    // An owner who moved Codex's home with CODEX_HOME exported where the application was
    // started (an interactive shell's start-up file, which the tab's login shell does not
    // read): the tab's Codex is handed that home too. It finds the owner's configuration
    // and sign-in there rather than starting signed out in an empty ~/.codex, and writes
    // its rollout where the tab's watchers look.
    void tabUsesTheOwnersMovedCodexHome()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        ResponsesApiServer server;
        QVERIFY(server.start());
        server.addReply(ModelReply::say(QStringLiteral("Answer from the moved home 6d2a")).delayed(3000));
        CodexTab tab(QStringLiteral("codex-moved-home"), server.baseUrl(), tools.codex);
        QVERIFY(tab.configured);
        const QString standard = tab.launch.home + QStringLiteral("/.codex");
        const QString codexHome = tab.launch.home + QStringLiteral("/codex home of the owner");
        QVERIFY(QDir().rename(standard, codexHome));
        // Back before the tab ends the daemons its Codex started, which it looks for there.
        auto moveBack = qScopeGuard([standard, codexHome] {
            QDir(standard).removeRecursively();
            QDir().rename(codexHome, standard);
        });
        EnvironmentVariable codexHomeVariable("CODEX_HOME");
        codexHomeVariable.set(QFile::encodeName(codexHome));
        SessionManager::Environment parent;
        for (const QString &key : tab.launch.environment.keys())
            parent.insert(key, tab.launch.environment.value(key));
        parent.insert(QStringLiteral("CODEX_HOME"), codexHome);
        tab.manager.setParentEnvironment(parent);

        Session *session = tab.open(QStringLiteral("Question for the moved home"));
        QVERIFY(session);
        AgentTerminalView *view = session->terminalView();
        QTRY_VERIFY2_WITH_TIMEOUT(!server.scriptedRequests().isEmpty(),
                                  qPrintable(view->currentScreenText() + server.summary()), 60000);
        QVERIFY(ResponsesApiServer::userTexts(server.scriptedRequests().first())
                    .contains(QStringLiteral("Question for the moved home")));
        QTRY_VERIFY2_WITH_TIMEOUT(session->tokensIn() == qint64(ScriptedModelServer::inputTokensPerReply),
                                  qPrintable(view->currentScreenText()), 60000);
        const QStringList written =
            ToolFiles::find(codexHome + QStringLiteral("/sessions"), QStringLiteral("rollout-*.jsonl"));
        QCOMPARE(written.size(), qsizetype(1));
        QCOMPARE(session->agentTranscriptPath(), std::optional<QString>(written.first()));
        QVERIFY(!QFileInfo::exists(standard + QStringLiteral("/sessions")));
    }

    // Two workers refused with 401 wait, marked; the owner signs in again (Codex rewrites
    // its auth.json) and each is told once to carry on. Their answers are the signs of
    // life that take the marks away; the pinned Codex records a reply only as a completed
    // item.
    void signInAgainRevivesTheWaitingWorkersAndClearsTheirMarks()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        ResponsesApiServer server;
        QVERIFY(server.start());
        for (int i = 0; i < 200; ++i)
            server.addReply(ModelReply::fail(401, QStringLiteral("invalid x-api-key")));
        CodexTab tab(QStringLiteral("codex-revive"), server.baseUrl(), tools.codex);
        QVERIFY(tab.configured);

        RecordedAuthNotices stalls([&tab] { return tab.manager.sessions(); });
        const QList<RecordedAuthNotices::Notice> &notices = stalls.notices;

        const QUuid crown = QUuid::createUuid();
        QList<Session *> workers;
        for (const QString &prompt : {QStringLiteral("First worker's task"), QStringLiteral("Second worker's task")}) {
            SessionManager::CreateOptions options;
            options.initialPrompt = prompt;
            options.parentOrchestratorId = crown;
            workers << tab.manager.createSession(AgentRegistry::provider(QStringLiteral("codex")), options);
            QVERIFY(workers.last());
        }
        auto stop = qScopeGuard([&workers] {
            for (Session *worker : workers) {
                worker->terminalView()->setOnProcessTerminated({});
                worker->terminalView()->terminateProcess();
            }
        });
        const auto screens = [&workers] {
            QString text;
            for (const Session *worker : workers)
                text += worker->terminalView()->currentScreenText() + QLatin1Char('\n');
            return text;
        };
        // One notice for the episode, updated in place (by its identifier) as the second
        // worker joins: on a loaded machine the two stalls can come a debounce apart.
        const auto episodes = [&notices] {
            QSet<QString> identifiers;
            for (const RecordedAuthNotices::Notice &n : notices)
                identifiers.insert(n.identifier);
            return identifiers.size();
        };
        for (Session *worker : workers)
            QTRY_VERIFY2_WITH_TIMEOUT(worker->isAuthStalled(), qPrintable(screens()), 90000);
        QTRY_VERIFY_WITH_TIMEOUT(!notices.isEmpty() && notices.last().body.contains(workers[0]->name())
                                     && notices.last().body.contains(workers[1]->name()),
                                 10000);
        const qsizetype toldBeforeSignIn = notices.size();

        // Signed in again: the service answers from now on.
        server.setScriptFilter([](const RecordedRequest &) { return false; });
        QFile auth(tab.launch.home + QStringLiteral("/.codex/auth.json"));
        QVERIFY(auth.open(QIODevice::WriteOnly | QIODevice::Truncate));
        auth.write("{}");
        auth.close();

        const auto revivals = [&server] {
            int count = 0;
            for (const RecordedRequest &request : server.requests()) {
                for (const QString &text : ResponsesApiServer::userTexts(request))
                    count += text.contains(QStringLiteral("Authentication is working again")) ? 1 : 0;
            }
            return count;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(revivals() >= 2, qPrintable(screens()), 60000);
        for (Session *worker : workers)
            QTRY_VERIFY2_WITH_TIMEOUT(!worker->isAuthStalled(), qPrintable(screens()), 30000);
        QCOMPARE(revivals(), 2);
        const auto said = [&notices] {
            QStringList lines;
            for (const RecordedAuthNotices::Notice &n : notices)
                lines << n.title + QStringLiteral(": ") + n.body + QStringLiteral(" [") + n.identifier + QLatin1Char(']');
            return lines.join(QLatin1Char('\n'));
        };
        // Nothing more after the sign-in.
        QVERIFY2(episodes() == 1 && notices.size() == toldBeforeSignIn,
                 qPrintable(said() + QStringLiteral("\n") + screens()));
    }

    // A tab restored on a later day resumes a conversation begun earlier: Codex goes on
    // writing the rollout where it began, in that day's folder. The tab follows it: it is
    // seen at work and waiting, its tokens count and it keeps that rollout. Codex files a
    // rollout by its own local day, so a time zone whose date differs from the
    // application's stands for a conversation begun on another day.
    void resumedTabFollowsItsConversationFromAnotherDay()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        ResponsesApiServer server;
        QVERIFY(server.start());
        server.addReply(ModelReply::say(QStringLiteral("Answer of the first day 7a21")));
        server.addReply(ModelReply::say(QStringLiteral("Answer after the restore 9b54")).delayed(3000));
        CodexTab tab(QStringLiteral("codex-resumed"), server.baseUrl(), tools.codex);
        QVERIFY(tab.configured);
        const AgentToolHome::Launch &launch = tab.launch;

        // The dates of UTC+14 and UTC-12 always differ: one of them is not today here.
        const QDate today = QDate::currentDate();
        const QString farEast = QStringLiteral("Etc/GMT-14");
        const bool farEastIsToday = QDateTime::currentDateTimeUtc().toTimeZone(QTimeZone(farEast.toLatin1())).date()
                                    == today;
        QProcessEnvironment firstDay = launch.environment;
        firstDay.insert(QStringLiteral("TZ"), farEastIsToday ? QStringLiteral("Etc/GMT+12") : farEast);
        QProcess codex;
        codex.setProcessEnvironment(firstDay);
        codex.setWorkingDirectory(launch.projectDir);
        codex.start(tools.codex, {QStringLiteral("exec"), QStringLiteral("--skip-git-repo-check"),
                                  QStringLiteral("First day question")});
        codex.closeWriteChannel();
        QTRY_VERIFY_WITH_TIMEOUT(codex.state() == QProcess::NotRunning, 120000);
        QVERIFY2(codex.exitCode() == 0, codex.readAllStandardError().constData());
        QCOMPARE(rollouts(launch.home).size(), 1);
        const QString rollout = rollouts(launch.home).first();
        QVERIFY2(!rollout.contains(today.toString(QStringLiteral("/yyyy/MM/dd/"))), qPrintable(rollout));
        const QString conversation = firstRecord(rollout, "session_meta").value("id").toString();
        QVERIFY(!conversation.isEmpty());
        // Codex's last write of that day is well before the restore.
        QTest::qWait(1100);

        StatesSeen seen;
        QList<SessionState> &states = seen.states;
        Session *&session = seen.session;
        const auto codexProvider = AgentRegistry::provider(QStringLiteral("codex"));
        SessionManager::CreateOptions options;
        options.launchArgs = codexProvider->resumeArguments(conversation);
        options.knownAgentSessionID = conversation;
        options.knownTranscriptPath = rollout;
        options.initialPrompt = QStringLiteral("Question after the restore");
        session = tab.manager.createSession(codexProvider, options);
        tab.session = session;
        QVERIFY(session);
        AgentTerminalView *view = session->terminalView();
        QTRY_VERIFY2_WITH_TIMEOUT(server.scriptedRequests().size() == 2,
                                  qPrintable(view->currentScreenText() + server.summary()), 90000);
        QVERIFY(ResponsesApiServer::userTexts(server.scriptedRequests().last())
                    .contains(QStringLiteral("Question after the restore")));
        QTRY_VERIFY2_WITH_TIMEOUT(states.contains(SessionState::generating), qPrintable(view->currentScreenText()),
                                  60000);
        QTRY_VERIFY2_WITH_TIMEOUT(session->state() == SessionState::userInput && states.last() == SessionState::userInput,
                                  qPrintable(view->currentScreenText()), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(session->tokensIn() >= ScriptedModelServer::inputTokensPerReply, 30000);
        QCOMPARE(rollouts(launch.home), QStringList{rollout});
        QCOMPARE(session->agentSessionID(), std::optional<QString>(conversation));
        QCOMPARE(session->agentTranscriptPath(), std::optional<QString>(rollout));
    }

    // Codex asks the owner to approve a command within a turn and records nothing of it in
    // the rollout: the tab, at work from the rollout, waits for its owner while the question
    // is on screen, and goes on with the turn once the owner approves.
    void approvalQuestionWaitsForTheOwner()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        ResponsesApiServer server;
        QVERIFY(server.start());
        CodexTab tab(QStringLiteral("codex-approval"), server.baseUrl(), tools.codex);
        QVERIFY(tab.configured);
        const QString made = tab.launch.projectDir + QStringLiteral("/made-after-approval");
        server.addReply(ModelReply::callTool(
            QStringLiteral("exec_command"),
            QJsonObject{{"cmd", QStringLiteral("touch '%1'").arg(made)},
                        {"sandbox_permissions", "require_escalated"},
                        {"justification", "Make a file outside the sandbox"}}));
        server.addReply(ModelReply::say(QStringLiteral("Made it 2d7e")));

        StatesSeen seen;
        SessionManager::CreateOptions options;
        options.launchArgs = {QStringLiteral("--ask-for-approval"), QStringLiteral("on-request"),
                              QStringLiteral("--sandbox"), QStringLiteral("read-only")};
        options.initialPrompt = QStringLiteral("Make the file");
        seen.session = tab.manager.createSession(AgentRegistry::provider(QStringLiteral("codex")), options);
        tab.session = seen.session;
        QVERIFY(seen.session);
        AgentTerminalView *view = seen.session->terminalView();
        QTRY_VERIFY2_WITH_TIMEOUT(view->currentScreenText().contains(QStringLiteral("Would you like to run")),
                                  qPrintable(view->currentScreenText() + server.summary()), 90000);
        QTRY_VERIFY2_WITH_TIMEOUT(seen.session->state() == SessionState::needsAttention,
                                  qPrintable(view->currentScreenText()), 30000);
        QVERIFY(!QFile::exists(made));

        // "1. Yes, proceed" is chosen.
        view->sendViewInput("\r");
        QTRY_VERIFY2_WITH_TIMEOUT(QFile::exists(made), qPrintable(view->currentScreenText()), 30000);
        QTRY_VERIFY2_WITH_TIMEOUT(server.scriptedRequests().size() == 2,
                                  qPrintable(view->currentScreenText() + server.summary()), 60000);
        QTRY_VERIFY2_WITH_TIMEOUT(seen.session->state() == SessionState::userInput,
                                  qPrintable(view->currentScreenText()), 60000);
    }

    // A question Codex asks before its first prompt (its sign-in menu without a key, its
    // folder trust question for a folder it does not know) flags the tab, tells the owner
    // and the crown that the tab waits for its owner, and holds what is sent to it. Once the
    // owner trusts the folder the task given at launch goes to the model.
    void startupQuestionWaitsForTheOwner_data()
    {
        QTest::addColumn<QString>("configuration");
        QTest::addColumn<QString>("question");
        QTest::newRow("sign-in menu") << QString() << QStringLiteral("Choose how you want to use Codex.");
        QTest::newRow("folder trust") << QStringLiteral("untrusted") << QStringLiteral("Trust this folder?");
    }
    void startupQuestionWaitsForTheOwner()
    {
        QFETCH(QString, configuration);
        QFETCH(QString, question);
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        ResponsesApiServer server;
        QVERIFY(server.start());
        server.addReply(ModelReply::say(QStringLiteral("Answer after the question 8c1d")));
        CodexTab tab(QStringLiteral("codex-first-run-") + QTest::currentDataTag(), server.baseUrl(), tools.codex);
        QVERIFY(tab.configured);
        const QString config = tab.launch.home + QStringLiteral("/.codex/config.toml");
        if (configuration.isEmpty()) {
            // No provider and no key: Codex's own first start. Its background server stays
            // off as in every test home; installing it copies Codex's whole executable,
            // which under a loaded machine kept the menu away for over a minute and a half.
            QFile file(config);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write("[features]\ndaemon_auto_start = false\n");
        } else {
            QString text = ToolFiles::readAll(config);
            const qsizetype projects = text.indexOf(QStringLiteral("[projects."));
            QVERIFY(projects > 0);
            text.remove(projects, text.indexOf(QStringLiteral("[analytics]")) - projects);
            QFile file(config);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(text.toUtf8());
            // Codex asks about a folder it does not know only in a repository.
            QCOMPARE(GitRepoFixture::git(tab.launch.projectDir, {QStringLiteral("init"), QStringLiteral("-q")}).exitCode, 0);
        }

        Session *session = tab.open(QStringLiteral("Task given at launch"));
        QVERIFY(session);
        AgentTerminalView *view = session->terminalView();
        QTRY_VERIFY2_WITH_TIMEOUT(view->currentScreenText().contains(question), qPrintable(view->currentScreenText()),
                                  90000);
        QTRY_COMPARE_WITH_TIMEOUT(session->state(), SessionState::needsAttention, 10000);
        QVERIFY(session->waitsAtStartupConfirmation());
        QTRY_COMPARE_WITH_TIMEOUT(tab.manager.relaysFor(session->id()), 1, 10000);
        QCOMPARE(tab.manager.relayed.first().second, OrchestratorNotify::Event::waitingForOwner());
        const Session::SendReceipt receipt = session->sendText(QStringLiteral("Steer while asked"), true);
        QVERIFY(receipt.held);
        QVERIFY(server.scriptedRequests().isEmpty());
        if (configuration.isEmpty())
            return;

        // "1. Trust and continue" is chosen.
        view->sendViewInput("\r");
        QTRY_VERIFY2_WITH_TIMEOUT(server.scriptedRequests().size() >= 1, qPrintable(view->currentScreenText()), 60000);
        QVERIFY(ResponsesApiServer::userTexts(server.scriptedRequests().first())
                    .contains(QStringLiteral("Task given at launch")));
        QTRY_VERIFY2_WITH_TIMEOUT(session->state() != SessionState::needsAttention, qPrintable(view->currentScreenText()),
                                  30000);
        QVERIFY(!session->waitsAtStartupConfirmation());
    }

    // A tab's turn the service refuses with 401: the pinned Codex logs the turn error to
    // its log database only, and that record is the tab's one stall. The tab's own
    // watchers are the ones looked at: a second usage watcher on the same folder would
    // compete with the tab's for its rollout, which one tab alone may follow.
    void refusedLoginIsOneStallFromTheLogDatabase()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        ResponsesApiServer server;
        QVERIFY(server.start());
        for (int i = 0; i < 40; ++i)
            server.addReply(ModelReply::fail(401, QStringLiteral("invalid x-api-key")));
        CodexTab tab(QStringLiteral("codex-refused"), server.baseUrl(), tools.codex);
        QVERIFY(tab.configured);
        const AgentToolHome::Launch &launch = tab.launch;

        // What the log database holds, read as the tab's watcher reads it.
        CodexAuthLogWatcher authLog(launch.home + QStringLiteral("/.codex/log/codex-tui.log"), 500);
        QList<CodexStallDetector::Hit> hits;
        const QUuid token = authLog.subscribe([&hits](const CodexStallDetector::Hit &hit) { hits << hit; });
        auto unsubscribe = qScopeGuard([&authLog, token] { authLog.unsubscribe(token); });

        RecordedAuthNotices stalls([&tab] { return tab.manager.sessions(); });
        const QList<RecordedAuthNotices::Notice> &notices = stalls.notices;

        Session *session = tab.open(QStringLiteral("A question the service refuses"));
        QVERIFY(session);
        AgentTerminalView *view = session->terminalView();
        QTRY_VERIFY2_WITH_TIMEOUT(!server.scriptedRequests().isEmpty(), qPrintable(view->currentScreenText()), 60000);
        QTRY_VERIFY2_WITH_TIMEOUT(session->isAuthStalled(), qPrintable(view->currentScreenText()), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(notices.size(), 1, 10000);
        QCOMPARE(notices.first().title, StallNotice::title(false));

        // The stall is the tab's own conversation's refusal, found in the database.
        QVERIFY(session->agentSessionID());
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(hits.cbegin(), hits.cend(),
                                             [&session](const CodexStallDetector::Hit &hit) {
                                                 return hit.sessionID == *session->agentSessionID()
                                                        && hit.stall.text.contains(QStringLiteral("401"));
                                             }),
                                 10000);
        QVERIFY(!QFile::exists(launch.home + QStringLiteral("/.codex/log/codex-tui.log")));
        QTest::qWait(6000);
        QCOMPARE(notices.size(), 1);
    }
};

QRVN_TEST(CodexUsageEndToEndTest)
} // namespace TestFile_CodexUsageEndToEndTest

#include "CodexUsageEndToEndTest.moc"
