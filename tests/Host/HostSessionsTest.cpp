#include "FakeAgentProvider.h"
#include "FifoWait.h"
#include "GitRepoFixture.h"
#include "HostWorkspaceCalls.h"
#include "HostWire.h"
#include "PrivateTmux.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include "Agent/Providers/ShellProvider.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "Host/HostBase64.h"
#include "Host/HostProject.h"
#include "Host/HostRuntime.h"
#include "Host/HostServer.h"
#include "Host/HostToken.h"
#include "Orchestration/OrchestrationServer.h"
#include "Platform/NotificationCenter.h"
#include "Session.h"
#include "SessionLaunchCommand.h"
#include "SessionManager.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QtTest>

#include <sys/stat.h>

namespace TestFile_HostSessionsTest {
namespace {
// The reply as an object, or {"error": text} for a failure.
QJsonObject answer(HostRuntime &runtime, const QString &op, const QJsonObject &args,
                   const std::shared_ptr<HostPeer> &client = nullptr)
{
    return hostCall(runtime, op, args, client);
}

// Installed agents by id: "claude" is the real provider (it can be crowned); any other id
// is a stand-in that runs cat.
std::function<AgentRegistry::ProviderRef(const std::optional<QString> &)> installed(const QStringList &ids)
{
    // The ids are captured by value because the runtime keeps this function long after the
    // caller's list has gone.
    return [ids](const std::optional<QString> &id) -> AgentRegistry::ProviderRef {
        for (const QString &have : ids) {
            // Without an id the first entry of the list is taken, which makes it the default
            // agent. With the id "grok" and the list {"codex"} the one entry is skipped and the
            // loop runs out.
            if (id && *id != have)
                continue;
            if (have == "claude")
                return AgentRegistry::provider("claude");
            auto fake = std::make_shared<FakeAgentProvider>();
            fake->agentId = have;
            // cat waits for input on its terminal, so the session has a live process without a
            // real agent being started.
            fake->launchCommand = "/bin/cat";
            return fake;
        }
        // Null means not installed. With an empty list that is the answer to the default too,
        // which the host then reports as agent 'default'.
        return nullptr;
    };
}

// A session without a process, registered with the manager as a restored tab would be.
Session *addSession(SessionManager &manager, const QString &agentId, SessionRole role = SessionRole::plain,
                    const std::optional<QUuid> &parent = std::nullopt)
{
    AgentRegistry::ProviderRef agent;
    if (agentId == "shell") {
        agent = std::make_shared<ShellProvider>();
    } else {
        // No launch command is set here: nothing in this helper starts a process, so the provider
        // serves for its id alone.
        auto fake = std::make_shared<FakeAgentProvider>();
        fake->agentId = agentId;
        agent = fake;
    }
    // Rows rely on this naming: a "claude" session is expected back as "claude-tab" and a "codex"
    // one as "codex-tab".
    auto *session = new Session(agentId + "-tab", std::nullopt, agent);
    // Manager, role and parent are set before the session is registered, because registering is
    // what makes the host send "session.added". Set afterwards, they would be missing from the
    // record in that event.
    session->setManager(&manager);
    session->setRole(role);
    session->setParentOrchestratorId(parent);
    manager.registerSession(session, false, false);
    return session;
}

using Runtime = HostTestRuntime;
} // namespace

// Slots build their own runtime or manager, yet the process still shares two things between them:
// OrchestrationServer::shared(), which is why two slots skip when it has a socket, and the default
// NotificationCenter, through which posts reach whatever runtime is alive.
class HostSessionsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // "session.create" for every role, its failures, and a project opened on the way.
    void create_data()
    {
        // A row without "project" in its args gets the test's own folder. The last three columns
        // are compared only when "error" is empty, and an empty "name" leaves the name unchecked.
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QStringList>("agents");
        QTest::addColumn<bool>("crownFirst");
        QTest::addColumn<QString>("error"); // "@" stands for the project path
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("agent");

        const QStringList none;
        // No agent is installed in this row and the request names another one, yet it succeeds:
        // the crown already there is handed back with "existing" set, before any agent is looked
        // up.
        QTest::newRow("crown exists: agent and resume ignored")
            << QJsonObject{{"role", "crown"}, {"agent", "codex"}, {"resume", "abc"}} << none << true << ""
            << "crown" << "claude-tab" << "claude";
        // Claude is found here, so the request gets as far as the socket. This text depends on no
        // control socket running in the process, which create() checks first.
        QTest::newRow("crown before the control socket")
            << QJsonObject{{"role", "crown"}} << QStringList{"claude"} << false
            << "the orchestration socket is not up yet — try again in a moment" << "" << "" << "";
        // The control socket is missing in this row as well, but the complaint is about the agent:
        // the agent is checked before the socket.
        QTest::newRow("crown without a crownable agent")
            << QJsonObject{{"role", "crown"}} << QStringList{"codex"} << false
            << "bad arguments: no installed agent that can be crowned" << "" << "" << "";
        QTest::newRow("plain grok not installed") << QJsonObject{{"agent", "grok"}} << QStringList{"codex"} << false
                                                  << "bad arguments: agent 'grok' is not installed on the host" << ""
                                                  << "" << "";
        // The request names no agent, so the message falls back to the word 'default' where the
        // row above has the id that was asked for.
        QTest::newRow("no agent installed") << QJsonObject{} << none << false
                                            << "bad arguments: agent 'default' is not installed on the host" << ""
                                            << "" << "";
        QTest::newRow("worktree on a folder that is no repository")
            << QJsonObject{{"worktree_branch", "feature"}} << QStringList{"codex"} << false
            << "bad arguments: @ is not a git repository" << "" << "" << "";
        // Once cleaned up, this branch name is empty and the request counts as one without a
        // worktree. That is why it succeeds in a folder that is no repository, where "feature" in
        // the row above fails.
        QTest::newRow("branch that sanitises to nothing")
            << QJsonObject{{"worktree_branch", "/// "}, {"name", "w"}} << QStringList{"codex"} << false << ""
            << "plain" << "w" << "codex";
        // Role names are matched with their exact case: "Plain" is refused although "plain" is the
        // default role.
        QTest::newRow("role Plain") << QJsonObject{{"role", "Plain"}} << QStringList{"codex"} << false
                                    << "bad arguments: role must be plain, crown, duty or shell" << "" << "" << "";
        QTest::newRow("duty without Claude") << QJsonObject{{"role", "duty"}} << QStringList{"codex"} << false
                                             << "bad arguments: the duty watcher needs Claude Code installed" << ""
                                             << "" << "";
        // The lookup has nothing to offer here and the shell is still created, so a shell does not
        // depend on an installed agent.
        QTest::newRow("shell") << QJsonObject{{"role", "shell"}} << none << false << "" << "shell" << "terminal"
                               << "shell";
        // A role of the wrong type is treated as absent, unlike a text that is no known role,
        // which is an error.
        QTest::newRow("role not a text is plain") << QJsonObject{{"role", 3}, {"name", ""}} << QStringList{"codex"}
                                                  << false << "" << "plain" << "" << "codex";
        // The key is present, so create() does not fill in the test's folder, and the host has to
        // deal with a number where a path belongs.
        QTest::newRow("missing project") << QJsonObject{{"project", 1}} << none << false
                                         << "bad arguments: 'project' is required" << "" << "" << "";
    }
    void create()
    {
        QFETCH(QJsonObject, args);
        QFETCH(QStringList, agents);
        QFETCH(bool, crownFirst);
        QFETCH(QString, error);
        QFETCH(QString, role);
        QFETCH(QString, name);
        QFETCH(QString, agent);
        // With a control socket up, the row that expects "the orchestration socket is not up yet"
        // would go on to create a crown instead of failing.
        if (OrchestrationServer::shared().socketPath())
            QSKIP("this process runs a control socket");
        Runtime host(QStringLiteral("create-") + QTest::currentDataTag());
        host.runtime.agentLookup = installed(agents);
        Session *crown = nullptr;
        if (crownFirst)
            crown = addSession(*host.manager(), "claude", SessionRole::orchestrator);
        // The trailing slash is deliberate input: further down the record must carry host.project
        // without it, which shows that the path is normalised before it is used.
        if (!args.contains("project"))
            args.insert("project", QString(host.project + "/")); // not open yet unless a crown was placed
        const QJsonObject reply = answer(host.runtime, "session.create", args);
        if (!error.isEmpty()) {
            // The whole reply is compared, so a failure may carry nothing besides its text.
            QCOMPARE(reply, (QJsonObject{{"error", QString(error).replace("@", host.project)}}));
            // A refused request must leave no session behind. The project may not have been opened
            // at all, hence the check for a null manager.
            if (SessionManager *manager = host.manager())
                QCOMPARE(manager->sessions().size(), crownFirst ? 1 : 0);
            return;
        }
        const QJsonObject session = reply.value("session").toObject();
        // A reply without "existing" reads as false here, so a new session may leave the key out.
        QCOMPARE(reply.value("existing").toBool(), crownFirst);
        QCOMPARE(session.value("role").toString(), role);
        QCOMPARE(session.value("agent").toString(), agent);
        QCOMPARE(session.value("project").toString(), host.project);
        QVERIFY(!session.contains("worktree"));
        if (!name.isEmpty())
            QCOMPARE(session.value("name").toString(), name);
        // Ids travel without braces and in upper case. QUuid prints lower case, so the expected
        // text has to be converted.
        if (crown)
            QCOMPARE(session.value("id").toString(), crown->id().toString(QUuid::WithoutBraces).toUpper());
        // A project opened by the request is announced before its session.
        const QStringList names = host.peer->names();
        // When a crown was placed first, the project was open before the request and no session
        // was made, so there is neither event to look for.
        if (!crownFirst) {
            // Index 0 means that opening the project was the first thing the peer heard, so a
            // client knows the project before it is told of a session in it.
            QCOMPARE(names.indexOf("project.opened"), 0);
            QCOMPARE(names.count("session.added"), 1);
            QCOMPARE(host.peer->events("session.added").first().value("session").toObject().value("id"),
                     session.value("id"));
            // No client has given a size yet, so a new session's terminal reports 80 by 24.
            QCOMPARE(session.value("cols").toInt(), 80);
            QCOMPARE(session.value("rows").toInt(), 24);
        }
    }

    // The worktree asked for with a session is made by git off the main thread: the
    // answer comes later, with the session in the new worktree.
    void createInNewWorktree()
    {
        Runtime host(QStringLiteral("create-worktree"));
        host.runtime.agentLookup = installed({QStringLiteral("codex")});
        QVERIFY(GitRepoFixture::initRepo(host.project));
        // callHost returns the final reply either way; the flag tells whether it came at once or
        // later. Without checking it, a worktree made on the main thread would pass as well.
        bool deferred = false;
        const QJsonObject reply = callHost(host.runtime, QStringLiteral("session.create"),
                                           {{"project", host.project}, {"worktree_branch", "feature"}}, nullptr, &deferred);
        QVERIFY(deferred);
        const QJsonObject session = reply.value("session").toObject();
        QVERIFY2(!session.isEmpty(), QJsonDocument(reply).toJson().constData());
        const QString worktree = session.value("worktree").toString();
        // The README comes from the repository's commit, so finding it shows that the folder was
        // really checked out and not merely created.
        QVERIFY(QFileInfo::exists(worktree + QStringLiteral("/README.md")));
        // Comparing only the end lets a prefix in front of the branch name pass. It also needs
        // gitOut to return the name without a trailing line feed.
        QVERIFY(GitRepoFixture::gitOut(worktree, {QStringLiteral("rev-parse"), QStringLiteral("--abbrev-ref"),
                                                  QStringLiteral("HEAD")})
                    .endsWith(QStringLiteral("feature")));
        QCOMPARE(host.manager()->sessions().size(), 1);
        QCOMPARE(host.manager()->sessions().first()->worktreePath(), std::optional<QString>(worktree));
    }

    // The owner closes the project while git is still making the worktree of a session
    // asked for in it: the close stands, and no agent starts there.
    void createInWorktreeOfClosedProject()
    {
        Runtime host(QStringLiteral("create-worktree-closed"));
        host.runtime.agentLookup = installed({QStringLiteral("codex")});
        QVERIFY(GitRepoFixture::initRepo(host.project));
        // The runtime is called directly here, not through callHost, because the test has to act
        // between the moment the work is put off and the moment it completes.
        HostAnswer answer = host.runtime.handle(QStringLiteral("session.create"),
                                                {{"op", "session.create"}, {"project", host.project},
                                                 {"worktree_branch", "feature"}},
                                                host.peer);
        // This points into the local answer, which therefore has to stay alive while the deferred
        // response is in use.
        auto *later = std::get_if<DeferredResponse>(&answer);
        QVERIFY(later);
        // The callback holds a share of this, so a completion that arrives after a failed check
        // has already left the test still writes to valid memory. The empty optional means not
        // answered yet.
        auto outcome = std::make_shared<std::optional<DeferredResponse::Outcome>>();
        later->work([outcome](const DeferredResponse::Outcome &done) { *outcome = done; });
        // Before the worktree can be ready: its completion waits for this thread.
        QVERIFY(!host.runtime.closeProject(host.project));
        // Clears what opening and closing the project announced, so that the empty list of names
        // below proves that nothing was sent after the close.
        host.peer->sent.clear();
        // The wait runs the event loop, and the completion needs that loop to get onto this
        // thread. A plain sleep would never see an outcome.
        QTRY_VERIFY_WITH_TIMEOUT(outcome->has_value(), 60000);
        // One star opens the shared pointer and the other the optional. The result is null if the
        // outcome is not an error.
        const auto *error = std::get_if<HostError>(&**outcome);
        QVERIFY2(error, "a session was made in the closed project");
        QCOMPARE(error->description(), HostError::noProject(host.project).description());
        // The late completion must not bring the project back in any form: not open, not
        // announced, and not in the saved list from which projects would be reopened.
        QVERIFY(!host.runtime.project(host.project));
        QCOMPARE(host.peer->names(), QStringList());
        QCOMPARE(HostRuntime::savedProjectPaths(host.root + QStringLiteral("/config")), QStringList());
    }

    // The role name and the owner's attention, as a client reads them from a record.
    void records_data()
    {
        // Role and state are enum values stored as ints and cast back in records(). The parent and
        // flag numbers are this test's own codes.
        QTest::addColumn<QString>("agent");
        QTest::addColumn<int>("role"); // SessionRole
        QTest::addColumn<int>("parent"); // 0 none, 1 a live crown, 2 an exited crown, 3 a closed crown
        QTest::addColumn<int>("state"); // SessionState
        QTest::addColumn<int>("flag"); // 0 none, 1 auth-stalled, 2 unrelayed notice
        QTest::addColumn<QString>("roleName");
        QTest::addColumn<bool>("attention");
        const int plain = int(SessionRole::plain);
        const int waits = int(SessionState::needsAttention);
        const int idle = int(SessionState::idle);
        // A waiting worker is its crown's concern while the crown lives, so the owner is not
        // called. In the next two rows the crown has exited or is gone, and the same state does
        // call for the owner.
        QTest::newRow("worker waits, crown lives") << "claude" << plain << 1 << waits << 0 << "worker" << false;
        QTest::newRow("worker waits, crown exited") << "claude" << plain << 2 << waits << 0 << "worker" << true;
        QTest::newRow("worker waits, crown closed") << "claude" << plain << 3 << waits << 0 << "worker" << true;
        QTest::newRow("worker idle, crown closed") << "claude" << plain << 3 << idle << 0 << "worker" << false;
        // A stalled sign-in raises attention even though the session is idle; the state alone
        // would give false.
        QTest::newRow("auth-stalled and idle") << "claude" << plain << 0 << idle << 1 << "plain" << true;
        // A notice that was not relayed raises attention even under a live crown, where merely
        // waiting does not.
        QTest::newRow("unrelayed notice, crown lives") << "claude" << plain << 1 << idle << 2 << "worker" << true;
        QTest::newRow("plain waits without a crown") << "claude" << plain << 0 << waits << 0 << "plain" << true;
        // The shell check comes before the parent check: a parent turns a plain agent into a
        // "worker" but leaves a shell a "shell". The crown row below shows the same for a crown's
        // role.
        QTest::newRow("shell with a crown") << "shell" << plain << 1 << idle << 0 << "shell" << false;
        QTest::newRow("codex with a crown") << "codex" << plain << 1 << idle << 0 << "worker" << false;
        QTest::newRow("crown with a parent") << "claude" << int(SessionRole::orchestrator) << 1 << idle << 0
                                             << "crown" << false;
        QTest::newRow("duty") << "claude" << int(SessionRole::duty) << 0 << idle << 0 << "duty" << false;
    }
    void records()
    {
        QFETCH(QString, agent);
        QFETCH(int, role);
        QFETCH(int, parent);
        QFETCH(int, state);
        QFETCH(int, flag);
        QFETCH(QString, roleName);
        QFETCH(bool, attention);
        SessionManager manager;
        Session *crown = addSession(manager, "claude", SessionRole::orchestrator);
        // The crown exists in every row, including those with parent 0. What differs is whether
        // the second session points to it.
        crown->setState(parent == 2 ? SessionState::exited : SessionState::idle);
        // For a closed crown the child keeps an id that no session in the manager has, so a fresh
        // random one gives the same situation without closing anything.
        const QUuid parentId = parent == 3 ? QUuid::createUuid() : crown->id();
        Session *session = addSession(manager, agent, SessionRole(role),
                                      parent ? std::optional<QUuid>(parentId) : std::nullopt);
        session->setState(SessionState(state));
        if (flag == 1)
            session->setAuthStalledAt(QDateTime::currentDateTimeUtc());
        if (flag == 2)
            session->setUnrelayedNoticeAt(QDateTime::currentDateTimeUtc());
        const QJsonObject info = HostRuntime::sessionInfo(*session, "/p");
        QCOMPARE(info.value("role").toString(), roleName);
        QCOMPARE(info.value("attention").toBool(), attention);
        // The parent is reported whenever one is set, even if that crown no longer exists, so a
        // client has to expect an id it cannot find.
        QCOMPARE(info.contains("parent"), parent != 0);
        if (parent)
            QCOMPARE(info.value("parent").toString(), parentId.toString(QUuid::WithoutBraces).toUpper());
    }

    // The whole record of a session without a terminal, and the keys that come and go.
    void recordKeys()
    {
        SessionManager manager;
        Session *session = addSession(manager, "codex");
        const QString id = session->id().toString(QUuid::WithoutBraces).toUpper();
        // Comparing the whole object also proves what is absent: "exit_code", "worktree",
        // "branch", "cost_usd" and the other optional keys are left out while unset, not sent as
        // null or zero.
        QCOMPARE(HostRuntime::sessionInfo(*session, "/p"),
                 (QJsonObject{{"id", id}, {"project", "/p"}, {"name", "codex-tab"}, {"role", "plain"},
                              {"agent", "codex"}, {"agent_name", "codex"}, {"model", ""}, {"state", "idle"},
                              {"hidden", false}, {"auth_stalled", false}, {"unrelayed_notice", false},
                              {"attention", false}}));
        // From here each setter adds an optional key, except the last, which turns "hidden" to
        // true. The negative code checks that the sign survives.
        session->setExitCode(-9);
        session->setWorktreePath("/p/wt");
        session->setBranch("b");
        session->setEffort("high");
        session->setContextPercent(12.5);
        session->setCostUSD(0.25);
        session->setAgentSessionID("conv");
        session->setDismissedAt(QDateTime::currentDateTimeUtc());
        const QJsonObject info = HostRuntime::sessionInfo(*session, "/p");
        QCOMPARE(info.value("exit_code"), QJsonValue(-9));
        QCOMPARE(info.value("worktree"), QJsonValue("/p/wt"));
        QCOMPARE(info.value("branch"), QJsonValue("b"));
        QCOMPARE(info.value("effort"), QJsonValue("high"));
        QCOMPARE(info.value("context_percent"), QJsonValue(12.5));
        QCOMPARE(info.value("cost_usd"), QJsonValue(0.25));
        QCOMPARE(info.value("agent_session_id"), QJsonValue("conv"));
        QCOMPARE(info.value("hidden"), QJsonValue(true));
        // The size belongs to the terminal. This session has none, so both keys stay away even
        // when everything else is filled in.
        QVERIFY(!info.contains("cols") && !info.contains("rows"));
    }

    // "sessions.list" filters by a normalized project path; a session is named by its UUID.
    void listAndLookup_data()
    {
        // When "expected" holds an error, the reply must equal it as a whole; when "sessions" is a
        // number, the length of the list is compared instead.
        QTest::addColumn<QString>("op");
        QTest::addColumn<QJsonObject>("args"); // "@" in "project" stands for the project's path under ~
        QTest::addColumn<QJsonObject>("expected"); // "sessions" counts when a number
        QTest::newRow("list with ~ and a trailing slash") << "sessions.list" << QJsonObject{{"project", "~/@/"}}
                                                          << QJsonObject{{"sessions", 2}};
        // A project that is not open gives an empty list, not the error other operations may give
        // for it.
        QTest::newRow("list of a project not open") << "sessions.list" << QJsonObject{{"project", "/nowhere"}}
                                                    << QJsonObject{{"sessions", 0}};
        QTest::newRow("list without a filter") << "sessions.list" << QJsonObject{} << QJsonObject{{"sessions", 3}};
        // A filter of the wrong type is ignored, so the three sessions of both projects come back.
        QTest::newRow("list with a filter that is no text") << "sessions.list" << QJsonObject{{"project", 5}}
                                                            << QJsonObject{{"sessions", 3}};
        // A fixed id that no session here has. The errors repeat it in the case the client used,
        // lower in one row and upper in another, not in the host's own form.
        const QString lower = "0f8e3c2a-5b7d-4e1f-9a6c-3d2b1e0f4a5c";
        QTest::newRow("close a non-UUID") << "session.close" << QJsonObject{{"session", "tab-1"}}
                                          << QJsonObject{{"error", "bad arguments: 'session' must be a session id"}};
        // QUuid::fromString would accept the braces, so the host has to be stricter than Qt's
        // parser to refuse this.
        QTest::newRow("braced UUID") << "session.send" << QJsonObject{{"session", QString("{" + lower + "}")}, {"text", "x"}}
                                     << QJsonObject{{"error", "bad arguments: 'session' must be a session id"}};
        QTest::newRow("session missing") << "session.resize" << QJsonObject{}
                                         << QJsonObject{{"error", "bad arguments: 'session' must be a session id"}};
        // "!" is not base64 either, yet the error names the session: the id is resolved before the
        // other arguments are examined.
        QTest::newRow("lower-case unknown id") << "session.input" << QJsonObject{{"session", lower}, {"data", "!"}}
                                               << QJsonObject{{"error", QString("no such session: " + lower)}};
        // This id is well formed but equals QUuid's null value, so a parser that tests for failure
        // with isNull() alone would wrongly call it malformed.
        QTest::newRow("all-zero id") << "session.detach" << QJsonObject{{"session", QUuid().toString(QUuid::WithoutBraces)}}
                                     << QJsonObject{{"error", QString("no such session: " + QUuid().toString(QUuid::WithoutBraces))}};
        QTest::newRow("unknown id before a bad argument")
            << "session.transcript" << QJsonObject{{"session", lower.toUpper()}, {"offset", "x"}}
            << QJsonObject{{"error", QString("no such session: " + lower.toUpper())}};
    }
    void listAndLookup()
    {
        QFETCH(QString, op);
        QFETCH(QJsonObject, args);
        QFETCH(QJsonObject, expected);
        // The folders have to lie under the real home for "~" to lead to them, and the random
        // number keeps repeated or parallel runs apart.
        const QString under = "list-" + QString::number(QRandomGenerator::global()->generate());
        const QString home = QDir::homePath();
        QDir(home).mkpath(under + "/a");
        QDir(home).mkpath(under + "/b");
        HostRuntime runtime(TestHome::makeDir(under + "-config"), nullptr);
        QVERIFY(std::holds_alternative<HostProject *>(runtime.openProject(home + "/" + under + "/a", false)));
        QVERIFY(std::holds_alternative<HostProject *>(runtime.openProject(home + "/" + under + "/b", false)));
        SessionManager *a = runtime.project(home + "/" + under + "/a")->sessionManager();
        // Project a holds a codex session followed by a shell, and b holds one codex session. That
        // gives the counts 2 and 3 in the rows, and the order matters to the check on the second
        // entry below.
        addSession(*a, "codex");
        addSession(*a, "shell");
        addSession(*runtime.project(home + "/" + under + "/b")->sessionManager(), "codex");
        // Only a text is rewritten: the row with the number 5 must reach the host unchanged.
        // "~/@/" becomes "~/" plus the random folder and "/a/".
        if (args.value("project").isString())
            args.insert("project", args.value("project").toString().replace("@", under + "/a"));
        const QJsonObject reply = answer(runtime, op, args);
        if (!expected.value("sessions").isDouble()) {
            QCOMPARE(reply, expected);
            return;
        }
        const QJsonArray sessions = reply.value("sessions").toArray();
        QCOMPARE(sessions.size(), expected.value("sessions").toInt());
        // The row with "/nowhere" has an empty list and nothing to index. The one other row with a
        // text filter returns two sessions, so index 1 exists.
        if (args.value("project").isString() && !sessions.isEmpty()) {
            QCOMPARE(sessions.at(0).toObject().value("project").toString(), home + "/" + under + "/a");
            QCOMPARE(sessions.at(1).toObject().value("role").toString(), QString("shell"));
        }
    }

    // One strict reader: padded standard base64 only.
    void base64_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QByteArray>("bytes");
        // An empty text is a valid encoding of no bytes. The result is an optional that holds an
        // empty array, which differs from the empty optional of a failure.
        QTest::newRow("empty") << "" << true << QByteArray();
        QTest::newRow("one byte, two pads") << "aQ==" << true << QByteArray("i");
        QTest::newRow("two bytes, one pad") << "aGk=" << true << QByteArray("hi");
        QTest::newRow("control bytes") << "Gw0K" << true << QByteArray("\x1b\r\n");
        // Qt's decoder accepts this text by default, so the refusal has to come from the host's
        // own strict reading.
        QTest::newRow("missing padding") << "aQ" << false << QByteArray();
        QTest::newRow("too much padding") << "aQ===" << false << QByteArray();
        QTest::newRow("padding in the middle") << "aQ==aGk=" << false << QByteArray();
        QTest::newRow("line break") << "aGk=\n" << false << QByteArray();
        QTest::newRow("line break inside") << "aG\nk=" << false << QByteArray();
        // This row and the three after it are four characters long, so a check that the length is
        // a multiple of four would let them through. Their characters have to be checked.
        QTest::newRow("blank") << "aG k" << false << QByteArray();
        QTest::newRow("URL alphabet") << "-_-_" << false << QByteArray();
        QTest::newRow("foreign letter") << "aGé=" << false << QByteArray();
        QTest::newRow("not base64") << "!!!!" << false << QByteArray();
    }
    void base64()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(QByteArray, bytes);
        const std::optional<QByteArray> decoded = HostBase64::decode(text);
        QCOMPARE(decoded.has_value(), valid);
        if (valid) {
            QCOMPARE(*decoded, bytes);
            // A text that is accepted must be the exact encoding of its bytes, so encoding them
            // again has to give the same text back.
            QCOMPARE(HostBase64::encode(bytes), text);
        }
    }

    // A slice of a transcript: bounds, a cap on the size and a session without one.
    void transcript_data()
    {
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<bool>("known");
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<qint64>("length");
        QTest::addColumn<bool>("eof");
        // 5 MiB is 5242880 bytes, more than the largest slice of 4194304. A smaller file would end
        // before the cap was reached and the cap row would prove nothing.
        const qint64 size = 5 * 1024 * 1024;
        QTest::newRow("defaults") << QJsonObject{} << true << qint64(0) << qint64(524288) << false;
        // The offset 5242890 is pulled back to the size, 5242880. The reply reports that corrected
        // offset, no bytes and the end of the file, so a client that reads on simply finds nothing
        // more.
        QTest::newRow("offset past the end") << QJsonObject{{"offset", size + 10}} << true << size << qint64(0) << true;
        // -5 becomes 0, and the ten bytes are counted from there, not from the negative position.
        QTest::newRow("negative offset") << QJsonObject{{"offset", -5}, {"max", 10}} << true << qint64(0) << qint64(10)
                                         << false;
        QTest::newRow("max of ten million") << QJsonObject{{"max", 10000000}} << true << qint64(0) << qint64(4194304)
                                            << false;
        // 5242877 plus 3 bytes is exactly the size, so "eof" is true although the slice is not
        // empty.
        QTest::newRow("to the end") << QJsonObject{{"offset", size - 3}} << true << size - 3 << qint64(3) << true;
        // Zero is honoured, not replaced by the default of 524288. The slice is empty, but 7 is
        // short of the size, so this is not the end.
        QTest::newRow("max of zero") << QJsonObject{{"max", 0}, {"offset", 7}} << true << qint64(7) << qint64(0)
                                     << false;
        QTest::newRow("no transcript") << QJsonObject{} << false << qint64(0) << qint64(0) << true;
    }
    void transcript()
    {
        QFETCH(QJsonObject, args);
        QFETCH(bool, known);
        QFETCH(qint64, offset);
        QFETCH(qint64, length);
        QFETCH(bool, eof);
        Runtime host(QStringLiteral("transcript-") + QTest::currentDataTag());
        Session *session = addSession(*host.manager(), "claude");
        const QString path = host.root + "/t.jsonl";
        QByteArray content(5 * 1024 * 1024, 'x');
        // Letters repeat every 26 bytes, so a slice read from a slightly wrong offset shows up as
        // different bytes. The last three, from 5242877, are "def" because 5242877 modulo 26 is 3.
        // A file of one letter would hide such a mistake.
        for (qsizetype i = 0; i < content.size(); ++i)
            content[i] = char('a' + i % 26);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
        // Closing writes out what QFile still buffers; the host opens the file itself and would
        // otherwise see a shorter one.
        file.close();
        if (known)
            session->setAgentTranscriptPath(path);
        args.insert("session", session->id().toString(QUuid::WithoutBraces));
        const QJsonObject reply = answer(host.runtime, "session.transcript", args);
        QCOMPARE(reply.value("eof").toBool(), eof);
        QCOMPARE(reply.value("offset").toInteger(), offset);
        const std::optional<QByteArray> data = HostBase64::decode(reply.value("data").toString());
        QVERIFY(data);
        QCOMPARE(data->size(), length);
        // Without a transcript the reply is a success with a null path, size 0 and "eof" true,
        // which a client can tell from the failure for a file that cannot be read.
        if (!known) {
            QVERIFY(reply.value("path").isNull());
            QCOMPARE(reply.value("size").toInteger(), 0);
            return;
        }
        QCOMPARE(reply.value("path").toString(), path);
        QCOMPARE(reply.value("size").toInteger(), qint64(content.size()));
        QCOMPARE(*data, content.mid(offset, length));
        // A transcript that went away is a failure naming it.
        QFile::remove(path);
        // The session still has the path, so this also shows that the file is opened anew for each
        // request and nothing is kept from the first read.
        QCOMPARE(answer(host.runtime, "session.transcript", args),
                 (QJsonObject{{"error", QString("cannot read " + path)}}));
    }

    // The agent writes its transcript, so a worker can put something else at that path:
    // nothing but a regular file is read, and the host's main thread never waits on it.
    void transcriptNotAFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("readable");
        QTest::newRow("FIFO") << "fifo" << false;
        QTest::newRow("character device") << "device" << false;
        QTest::newRow("folder") << "folder" << false;
        QTest::newRow("link to a transcript") << "link" << true;
    }
    void transcriptNotAFile()
    {
        QFETCH(QString, kind);
        QFETCH(bool, readable);
        Runtime host(QStringLiteral("transcript-not-a-file-") + QTest::currentDataTag());
        Session *session = addSession(*host.manager(), "claude");
        QString path = host.root + "/t.jsonl";
        QStringList fifos;
        if (kind == "fifo") {
            // Opening a FIFO for reading normally blocks until somebody opens it for writing, and
            // nobody does so here. A plain open would stop the host's main thread.
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
            fifos << path;
        } else if (kind == "device") {
            // Reading /dev/zero never reaches an end, so a reader that goes on until end of file
            // would not return.
            path = "/dev/zero";
        } else if (kind == "folder") {
            QVERIFY(QDir().mkpath(path));
        } else {
            // A link is followed to its target, and the target is what must be a regular file.
            // Refusing links as such would break this row.
            QFile real(host.root + "/real.jsonl");
            QVERIFY(real.open(QIODevice::WriteOnly) && real.write("{}\n") == 3);
            real.close();
            QVERIFY(QFile::link(real.fileName(), path));
        }
        session->setAgentTranscriptPath(path);
        const QJsonObject args{{"session", session->id().toString(QUuid::WithoutBraces)}, {"max", 1000}};
        QJsonObject reply;
        // The call runs under a time limit, so a blocked read is reported as a failure instead of
        // hanging the whole test run.
        QVERIFY2(FifoWait::returnsHereWithin([&] { reply = answer(host.runtime, "session.transcript", args); }, fifos),
                 "the host waited on the FIFO");
        if (!readable) {
            // The error is the same as for a missing transcript, so a client has one case to
            // handle whatever lies at the path.
            QCOMPARE(reply, (QJsonObject{{"error", QString("cannot read " + path)}}));
            return;
        }
        QCOMPARE(reply.value("size").toInteger(), 3);
        QCOMPARE(HostBase64::decode(reply.value("data").toString()), std::optional<QByteArray>("{}\n"));
        QVERIFY(reply.value("eof").toBool());
    }

    // Notifications become events only for sessions of open projects, and an update only
    // when the record changed.
    void events()
    {
        Runtime host("events");
        SessionManager *manager = host.manager();
        Session *session = addSession(*manager, "codex");
        const QString id = session->id().toString(QUuid::WithoutBraces).toUpper();
        // Registering the session is enough for the event; nothing was posted by hand yet.
        QCOMPARE(host.peer->events("session.added").size(), 1);
        NotificationCenter &center = NotificationCenter::defaultCenter();
        const QVariantMap which{{"sessionID", QVariant::fromValue(session->id())}};
        // Nothing changed since "session.added" carried the record, so this post must stay silent.
        center.post(Session::sessionStateDidChange, manager, which);
        QCOMPARE(host.peer->events("session.updated").size(), 0);
        session->setState(SessionState::generating);
        center.post(Session::sessionStateDidChange, manager, which);
        // This post names no session, and the record is the same as after the state change. One
        // update for both posts shows that records are compared and not that posts are counted.
        center.post(Session::sessionUsageDidChange, manager);
        QCOMPARE(host.peer->events("session.updated").size(), 1);
        QCOMPARE(host.peer->events("session.updated").first().value("session").toObject().value("state"),
                 QJsonValue("generating"));
        // Another window's manager is not the host's business.
        SessionManager stranger;
        Session *foreign = addSession(stranger, "codex");
        foreign->setState(SessionState::thinking);
        center.post(Session::sessionStateDidChange, &stranger);
        // The id in this post belongs to the host's own session, but the sender is the other
        // manager. The sender decides, so nothing may be sent.
        center.post(Session::sessionSendDidFail, &stranger, which);
        // The three messages include the one "session.added" and the one "session.updated" counted
        // above; an event caused by the stranger would make it four.
        QCOMPARE(host.peer->sent.size(), 3);

        center.post(Session::sessionSendDidFail, manager, {{"sessionID", QVariant::fromValue(session->id())},
                                                           {"ticket", qint64(7)}});
        // Without a ticket the event is still sent, only without that key. The next post has a
        // ticket but no session and is dropped, so three posts give two events.
        center.post(Session::sessionSendDidFail, manager, {{"sessionID", QVariant::fromValue(session->id())}});
        center.post(Session::sessionSendDidFail, manager, {{"ticket", 3}});
        QCOMPARE(host.peer->events("session.send_failed"),
                 (QList<QJsonObject>{{{"event", "session.send_failed"}, {"session", id}, {"ticket", 7}},
                                     {{"event", "session.send_failed"}, {"session", id}}}));

        const QUuid crown = QUuid::createUuid();
        center.post(Session::orchestratorNoticeDidFire, manager,
                    {{"sessionID", QVariant::fromValue(session->id())}, {"event", "exited"},
                     {"deliveredTo", "crown"}, {"crownID", QVariant::fromValue(crown)}, {"exitCode", 2}});
        // This id belongs to no session, so there is no "name" to add. Missing texts become empty,
        // while "crown" and "exit_code" are left out altogether.
        center.post(Session::orchestratorNoticeDidFire, manager, {{"sessionID", QVariant::fromValue(crown)}});
        QCOMPARE(host.peer->events("orchestrator.notice"),
                 (QList<QJsonObject>{{{"event", "orchestrator.notice"}, {"session", id}, {"kind", "exited"},
                                      {"delivered_to", "crown"}, {"crown", crown.toString(QUuid::WithoutBraces).toUpper()},
                                      {"exit_code", 2}, {"name", "codex-tab"}},
                                     {{"event", "orchestrator.notice"},
                                      {"session", crown.toString(QUuid::WithoutBraces).toUpper()},
                                      {"kind", ""},
                                      {"delivered_to", ""}}}));

        // A closed project's sessions leave without "session.removed".
        const qsizetype before = host.peer->sent.size();
        // Exactly one more message may follow, "project.closed". A client has to drop the
        // project's sessions itself when it reads that.
        QVERIFY(!host.runtime.closeProject(host.project));
        QCOMPARE(host.peer->sent.size(), before + 1);
        QCOMPARE(host.peer->sent.last().value("event"), QJsonValue("project.closed"));
    }

    // One client attaches while another closes the session (here both in one write): the
    // attachment, which runs after the replies, finds the session gone and sends nothing.
    void attachRacingClose()
    {
        const QString dir = TestHome::makeDir("attach-close");
        const QString project = dir + "/p";
        QDir().mkpath(project);
        HostRuntime runtime(dir + "/config", nullptr);
        HostServer server(dir + "/config", &runtime, dir + "/run/host.sock");
        QVERIFY(!server.start());
        // Declared after the runtime and the server, the guard runs before either is destroyed. It
        // also runs when a failed check leaves the test early, so no shell is left behind.
        auto cleanup = qScopeGuard([&runtime] { endProcesses(runtime); });
        RawHostClient client(dir + "/run/host.sock");
        QVERIFY(client.greet(*HostToken::read(dir + "/config")));
        const std::optional<QJsonObject> created =
            client.call({{"id", 2}, {"op", "session.create"}, {"project", project}, {"role", "shell"}});
        QVERIFY(created && created->value("ok").toBool());
        const QString id = created->value("result").toObject().value("session").toObject().value("id").toString();
        // Both requests go out in one write so that the close can be handled before the attachment
        // queued by the first request gets its turn. Two writes with a wait between them would let
        // the attachment go through.
        QVERIFY(client.write(HostProtocol::encode({{"id", 3}, {"op", "session.attach"}, {"session", id}})
                             + HostProtocol::encode({{"id", 4}, {"op", "session.close"}, {"session", id}})));
        QStringList seen;
        // The second ping is asked after the first is answered, so the attachment queued
        // by the first request has run by the time it is answered.
        for (const int ping : {5, 6}) {
            QVERIFY(client.write(HostProtocol::encode({{"id", ping}, {"op", "ping"}})));
            // Reads on until this ping's own reply. Events have no such id, so they are noted and
            // passed over.
            for (;;) {
                const std::optional<QByteArray> line = client.readLine(30000);
                QVERIFY2(line, qPrintable(seen.join(", ")));
                const QJsonObject message = HostProtocol::decode(*line).value_or(QJsonObject());
                // Events are noted by name and replies by id, so a failing check prints the order
                // in which things arrived.
                seen << (message.contains("event") ? message.value("event").toString()
                                                   : QString::number(message.value("id").toInt()));
                if (message.value("id") == ping)
                    break;
            }
        }
        // A snapshot would mean that the attachment had gone ahead for a session that was already
        // closed.
        QVERIFY2(!seen.contains("snapshot"), qPrintable(seen.join(", ")));
        QCOMPARE(seen.count("session.removed"), 1);
        QVERIFY(runtime.attached(QUuid::fromString(id)).isEmpty());
    }

    // A real shell in a real pseudo-terminal, driven over the host socket: output reaches
    // the attached client, input and resize land, and a close is announced once and ends
    // the stream.
    void shellOverTheSocket()
    {
        const QString dir = TestHome::makeDir("shell-socket");
        const QString project = dir + "/p";
        QDir().mkpath(project);
        HostRuntime runtime(dir + "/config", nullptr);
        HostServer server(dir + "/config", &runtime, dir + "/run/host.sock");
        const std::optional<HostServer::BindError> bindError = server.start();
        QVERIFY2(!bindError, bindError ? qPrintable(bindError->message) : "");
        auto cleanup = qScopeGuard([&runtime] { endProcesses(runtime); });
        RawHostClient client(dir + "/run/host.sock");
        QVERIFY(client.isConnected());
        QVERIFY(client.greet(*HostToken::read(dir + "/config")));

        const std::optional<QJsonObject> created =
            client.call({{"id", 2}, {"op", "session.create"}, {"project", project}, {"role", "shell"}});
        QVERIFY(created && created->value("ok").toBool());
        const QString id = created->value("result").toObject().value("session").toObject().value("id").toString();
        QCOMPARE(id, id.toUpper());
        // The pointer is good until the session is closed further down; the checks after that go
        // by id.
        Session *session = runtime.project(project)->sessionManager()->sessions().first();

        // Everything the client reads from now on, replies and events alike.
        QList<QJsonObject> seen;
        // Reads and records messages until one satisfies the match or the time is up. The match is
        // tried only after a new message, though it may look at everything recorded so far. With a
        // match that is always false this simply collects whatever arrives within the time.
        const auto until = [&](const std::function<bool(const QJsonObject &)> &match, int timeoutMs = 15000) {
            const QDeadlineTimer deadline(timeoutMs);
            while (!deadline.hasExpired()) {
                // The time can run out between the loop's check and this call, so at least one
                // millisecond is passed on.
                const std::optional<QByteArray> line = client.readLine(int(qMax<qint64>(1, deadline.remainingTime())));
                if (!line)
                    return false;
                seen << HostProtocol::decode(*line).value_or(QJsonObject());
                if (match(seen.last()))
                    return true;
            }
            return false;
        };
        // The id alone is not enough, since a missing id reads as 0; a reply is recognised by "ok"
        // as well.
        const auto reply = [](int id) {
            return [id](const QJsonObject &m) { return m.value("id").toInt() == id && m.contains("ok"); };
        };
        // The terminal's output may be split between events at any byte, so the pieces are joined
        // before they are searched. Data that does not decode leaves a "?" in the text.
        const auto output = [&seen, &id] {
            QByteArray all;
            for (const QJsonObject &m : seen) {
                if (m.value("event") == QJsonValue("output") && m.value("session").toString() == id)
                    all += HostBase64::decode(m.value("data").toString()).value_or("?");
            }
            return all;
        };
        const auto send = [&client](const QJsonObject &request) { return client.write(HostProtocol::encode(request)); };

        QVERIFY(send({{"id", 3}, {"op", "session.attach"}, {"session", id.toLower()}}));
        QVERIFY(until(reply(3)));
        QCOMPARE(seen.last().value("result").toObject(), (QJsonObject{{"attached", true}}));
        // A second attach keeps one attachment; a detach ends it at once.
        QVERIFY(send({{"id", 30}, {"op", "session.attach"}, {"session", id}}));
        QVERIFY(until(reply(30)));
        // The reply comes before the attachment itself has run, so the count needs a wait. After
        // the detach below it must be zero at once, without one.
        QTRY_COMPARE(runtime.attached(session->id()).size(), 1);
        QVERIFY(send({{"id", 31}, {"op", "session.detach"}, {"session", id}}));
        QVERIFY(until(reply(31)));
        QCOMPARE(seen.last().value("result").toObject(), (QJsonObject{{"detached", true}}));
        QCOMPARE(runtime.attached(session->id()).size(), 0);
        QVERIFY(send({{"id", 32}, {"op", "session.attach"}, {"session", id}}));
        QVERIFY(until(reply(32)));
        QTRY_COMPARE(runtime.attached(session->id()).size(), 1);
        // The terminal echoes the typed line, which contains "mark-$((6*7))" but not "mark-42".
        // Finding "mark-42" therefore proves that the shell ran the command.
        const QByteArray command = "echo mark-$((6*7))\n";
        QVERIFY(send({{"id", 4}, {"op", "session.input"}, {"session", id}, {"data", QString(command.toBase64())}}));
        QVERIFY(until(reply(4)));
        // The count is of decoded bytes, 19 for this line, not of the 28 base64 characters that
        // were sent.
        QCOMPARE(seen.last().value("result").toObject(), (QJsonObject{{"written", command.size()}}));
        QVERIFY2(until([&](const QJsonObject &) { return output().contains("mark-42"); }), output().constData());

        QVERIFY(send({{"id", 5}, {"op", "session.input"}, {"session", id}, {"data", ""}}));
        QVERIFY(until(reply(5)));
        QCOMPARE(seen.last().value("result").toObject(), (QJsonObject{{"written", 0}}));
        // These six characters lack their padding and are refused, as the strict reader in the
        // base64 rows demands.
        QVERIFY(send({{"id", 6}, {"op", "session.input"}, {"session", id}, {"data", "ZWNobw"}}));
        QVERIFY(until(reply(6)));
        QCOMPARE(seen.last().value("error").toString(), QString("bad arguments: 'data' must be base64"));

        QVERIFY(send({{"id", 7}, {"op", "session.resize"}, {"session", id}, {"cols", 5000}, {"rows", 1}}));
        QVERIFY(until(reply(7)));
        // Sizes outside the range are corrected rather than refused: 5000 columns become 1000 and
        // one row becomes 2. The reply tells the client what was really set.
        QCOMPARE(seen.last().value("result").toObject(), (QJsonObject{{"cols", 1000}, {"rows", 2}}));
        // A number written as text counts as missing, and the message names both keys even though
        // "cols" is fine.
        QVERIFY(send({{"id", 8}, {"op", "session.resize"}, {"session", id}, {"cols", 100}, {"rows", "24"}}));
        QVERIFY(until(reply(8)));
        QCOMPARE(seen.last().value("error").toString(), QString("bad arguments: 'cols' and 'rows' are required"));
        QVERIFY(send({{"id", 9}, {"op", "session.resize"}, {"session", id}, {"cols", 100}, {"rows", 30}}));
        QVERIFY(until(reply(9)));
        // The shell redraws after the change of size; what is typed meanwhile may be lost.
        until([](const QJsonObject &) { return false; }, 800);
        QVERIFY(send({{"id", 10}, {"op", "session.input"}, {"session", id},
                      {"data", QString(QByteArray("stty size\n").toBase64())}}));
        // stty prints rows before columns. Inside tmux the shell can have one row less, as the
        // status line takes one by default, so 29 is accepted beside 30. The "\r" marks the end of
        // the line as the terminal writes it.
        QVERIFY2(until([&](const QJsonObject &) { return output().contains("29 100\r") || output().contains("30 100\r"); }),
                 output().right(300).toPercentEncoding(" -").constData());

        // A shell the host sees as exited still takes what is typed.
        session->setState(SessionState::exited);
        QVERIFY(send({{"id", 11}, {"op", "session.input"}, {"session", id},
                      {"data", QString(QByteArray("echo after-$((5*5))\n").toBase64())}}));
        QVERIFY(until(reply(11)));
        // "echo after-$((5*5))" and its line feed make 20 bytes. An agent's session in the same
        // state refuses input, as inputToEndedAgent() shows.
        QCOMPARE(seen.last().value("result").toObject(), (QJsonObject{{"written", 20}}));
        QVERIFY2(until([&](const QJsonObject &) { return output().contains("after-25"); }), output().constData());

        // A client that goes away leaves no attachment behind.
        {
            RawHostClient other(dir + "/run/host.sock");
            QVERIFY(other.greet(*HostToken::read(dir + "/config")));
            QVERIFY(other.call({{"id", 2}, {"op", "session.attach"}, {"session", id}}));
            QTRY_COMPARE(runtime.attached(session->id()).size(), 2);
        }
        QTRY_COMPARE(runtime.attached(session->id()).size(), 1);

        QVERIFY(send({{"id", 12}, {"op", "session.close"}, {"session", id}}));
        QVERIFY(until(reply(12)));
        QCOMPARE(seen.last().value("result").toObject(), (QJsonObject{{"closed", true}}));
        // Messages from this index on were read after the reply to the close, and none of them may
        // be output.
        const qsizetype closedAt = seen.size();
        until([](const QJsonObject &) { return false; }, 1500);
        QList<QJsonObject> removed;
        // The search for "session.removed" starts at the beginning because the event may arrive
        // before the reply as well as after it; either way there must be exactly one.
        for (qsizetype i = 0; i < seen.size(); ++i) {
            if (seen.at(i).value("event") == QJsonValue("session.removed"))
                removed << seen.at(i);
            if (i >= closedAt)
                QVERIFY2(seen.at(i).value("event") != QJsonValue("output"), "output after the close");
        }
        QCOMPARE(removed, (QList<QJsonObject>{{{"event", "session.removed"}, {"session", id}, {"project", project}}}));
        QVERIFY(send({{"id", 13}, {"op", "session.close"}, {"session", id}}));
        QVERIFY(until(reply(13)));
        QCOMPARE(seen.last().value("error").toString(), "no such session: " + id);
        QCOMPARE(runtime.attached(QUuid::fromString(id)).size(), 0);
    }

    // A non-shell session whose agent ended refuses input; a session without a terminal
    // echoes a resize.
    void inputToEndedAgent()
    {
        Runtime host("ended");
        Session *session = addSession(*host.manager(), "codex");
        const QString id = session->id().toString(QUuid::WithoutBraces);
        // The data is valid base64, so the refusal comes from the session: one that has no
        // terminal is answered as if its process had exited.
        QCOMPARE(answer(host.runtime, "session.input", {{"session", id}, {"data", "aQ=="}}),
                 (QJsonObject{{"error", "the session's process has exited"}}));
        // With no terminal to limit the size, the numbers come back as sent, whereas the live
        // shell in shellOverTheSocket() gets 1000 and 2.
        QCOMPARE(answer(host.runtime, "session.resize", {{"session", id}, {"cols", 5000}, {"rows", 1}}),
                 (QJsonObject{{"cols", 5000}, {"rows", 1}}));
        host.runtime.agentLookup = installed({"codex"});
        const QJsonObject made = answer(host.runtime, "session.create", {{"project", host.project}});
        const QString live = made.value("session").toObject().value("id").toString();
        Session *running = host.manager()->sessionWithId(QUuid::fromString(live));
        QVERIFY(running && running->terminalView());
        // Only the recorded state changes here; the terminal view is still there. So for an agent
        // the state decides that input is refused.
        running->setState(SessionState::exited);
        QCOMPARE(answer(host.runtime, "session.input", {{"session", live}, {"data", "aQ=="}}),
                 (QJsonObject{{"error", "the session's process has exited"}}));
        // The session counts as exited, but the wrong type of 'text' is reported: this argument is
        // checked before the process.
        QCOMPARE(answer(host.runtime, "session.send", {{"session", live}, {"text", 4}}),
                 (QJsonObject{{"error", "bad arguments: 'text' is required"}}));
        // Operations other helpers add run by name before the chain, and unknown names stay unknown.
        host.runtime.addOperation("test.echo", [](const QJsonObject &args, const std::shared_ptr<HostPeer> &) {
            return HostAnswer(QJsonObject{{"echo", args.value("x")}});
        });
        QCOMPARE(answer(host.runtime, "test.echo", {{"x", 1}}), (QJsonObject{{"echo", 1}}));
        // Op names are compared with their case, so this one does not reach "session.create".
        QCOMPARE(answer(host.runtime, "session.Create", {}), (QJsonObject{{"error", "unknown op 'session.Create'"}}));
    }

    // Stopping the host names the tmux sessions its shells run in, once per folder, and
    // no agent's: the shells outlive the host and the owner is told so.
    void stopNamesShellsTmuxSessions()
    {
        if (OrchestrationServer::shared().socketPath())
            QSKIP("this process runs a control socket");
        if (QStandardPaths::findExecutable("tmux").isEmpty())
            QSKIP("no tmux");
        // The shells' tmux runs on a server of the test's own, ended with it.
        PrivateTmux tmux(QStringLiteral("stop-shells-tmux"));
        Runtime host(QStringLiteral("stop-shells"));
        QVERIFY(host.manager());
        // This has to come before the first shell is created, or that shell would start on the
        // tmux server of whoever runs the test. The private tmux is declared before the host and
        // so is destroyed after it.
        tmux.applyTo(*host.manager());
        host.runtime.agentLookup = installed({"codex"});
        // The handler does nothing, so the host goes on running after "host.stop" and can be asked
        // a second time below.
        host.runtime.onStopRequested = [](const QString &) {};
        // With no shells the list is present and empty, not left out.
        QCOMPARE(answer(host.runtime, "host.stop", {}), (QJsonObject{{"stopping", true}, {"tmux_shells", QJsonArray()}}));
        // Two shells share one folder and the third session is an agent's. The expected list has a
        // single name: the shells count once and the agent not at all.
        for (const QString &role : {"shell", "shell", "plain"})
            QVERIFY(answer(host.runtime, "session.create", {{"project", host.project}, {"role", role}}).contains("session"));
        QCOMPARE(answer(host.runtime, "host.stop", {}),
                 (QJsonObject{{"stopping", true},
                              {"tmux_shells", QJsonArray{SessionLaunchCommand::tmuxSessionName(host.project)}}}));
    }
};

// The class is declared in a .cpp file with Q_OBJECT, so the .moc file included at the end has to
// stay; without it the class's meta-object code is not compiled in.
QRVN_TEST(HostSessionsTest)
} // namespace TestFile_HostSessionsTest

#include "HostSessionsTest.moc"
