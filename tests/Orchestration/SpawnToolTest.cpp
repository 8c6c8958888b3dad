/*
 * Sends spawn requests from a client thread over a real control socket and holds the JSON reply
 * against what the session manager and git then show. One window, one repository and one fake
 * agent are set up before the first test and shared until the last. The tests do not remove what
 * earlier ones spawned, so checks that a call left nothing compare a snapshot taken before it with
 * one taken after, not with an empty repository. Tests that change the window registry, a setting
 * or a testing hook put it back through a scope guard, because the tests after them spawn through
 * the same window.
 */
#include "GitRepoFixture.h"
#include "Agent/Providers/AgentBinaryOverride.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "ControlClient.h"
#include "GitRunner.h"
#include "CrownWindow.h"
#include "Orchestration/OrchEvents.h"
#include "Orchestration/SpawnTool.h"
#include "Platform/Sandbox.h"
#include "Platform/UserDefaults.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QtTest>

#include <atomic>
#include <thread>

namespace TestFile_SpawnToolTest {
using namespace GitRepoFixture;

namespace {
// Works on a copy, so setting the owner's execute bit leaves the fixture script as it is. The
// returned path is what the agent override starts in place of a real command line tool.
QString copyAgent()
{
    const QString target = TestHome::makeDir("spawn-agent-bin") + "/fake-agent";
    QFile::copy(QStringLiteral(QRVN_TEST_FIXTURES "/fake-agent-record.py"), target);
    QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return target;
}

// Every worktree path and local branch of the repository: what a rejected call must leave.
QString gitState(const QString &repo)
{
    // The porcelain listing gives path, head commit and branch for each worktree, so a moved head
    // shows up as well as an added or lost entry. The marker line keeps the two listings apart in
    // one string, and a single comparison covers both.
    return gitOut(repo, {"worktree", "list", "--porcelain"}) + "\n--\n" + gitOut(repo, {"branch", "--list"});
}

// Text that does not parse as JSON gives an empty object, so a bad record shows up in the caller's
// own checks of argv and env.
QJsonObject recordOf(const QString &worktree)
{
    return QJsonDocument::fromJson(readFile(worktree + "/fake-agent-record.json")).object();
}

// Each element keeps its position, as a value that is no string becomes an empty one instead of
// being dropped. Callers depend on that when they look up the argument after an option.
QStringList argvOf(const QJsonObject &record)
{
    QStringList out;
    for (const QJsonValue &v : record["argv"].toArray())
        out << v.toString();
    return out;
}
}

// The spawn tool through the real control socket, the real service and a real session
// manager, in a real git repository; the worker agent is a stand-in that records how it
// was started (inside the sandbox where bwrap runs).
class SpawnToolTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<CrownWindow> m_window;
    // Stands on main, while the branch quorvane/earlier is one commit ahead with earlier.txt.
    // Whether a worktree holds that file tells which branch it was started from.
    QString m_repo;
    // One script serves as the binary for claude, codex and grok alike, so any of the three that
    // gets picked starts it.
    QString m_agent;

    // Sends one spawn request and returns the whole reply. The client blocks on its socket in a
    // second thread while this thread keeps its event loop running, which lets the window's server
    // take the request and answer it. An empty crown means the window's own.
    QJsonObject call(const QJsonObject &args, const QString &crown = {})
    {
        // Set by the client after it has stored the reply, so a true value seen here means the
        // reply is complete.
        std::atomic<bool> done{false};
        QJsonObject reply;
        // Token and session id are read on this thread before the client starts, which leaves the
        // client thread with plain strings and no call into the window's server for them.
        const QString token = m_window->server.token();
        const QString session = crown.isEmpty() ? m_window->crownId() : crown;
        std::thread client([&] {
            ControlClient c(m_window->path());
            c.send(ControlClient::request(token, session, "spawn", args));
            reply = c.readReply(120000).value_or(QJsonObject{{"no", "reply"}});
            done = true;
        });
        // The result is not needed for control flow: the join below has to happen either way,
        // because destroying a thread that is still joinable ends the process. The client's read
        // has the same limit of 120 seconds.
        [[maybe_unused]] const bool finished = QTest::qWaitFor([&] { return done.load(); }, 120000);
        client.join();
        return reply;
    }
    // Registers this window's host as the only one. The callable holds a bare pointer into
    // m_window, so it must not be called once the window is gone. Tests that replace or empty the
    // registry call this again when they finish.
    void installWindow()
    {
        RecordingHost *host = &m_window->host;
        OrchestrationHosts::setWindowed([host] { return QList<OrchestrationHost *>{host}; });
    }
    // Looks the worker up by the id in the reply. Text that is no UUID turns into the null id, so
    // callers check the pointer before they use it.
    Session *sessionOf(const QJsonObject &result)
    {
        return m_window->host.manager.sessionWithId(QUuid::fromString(result["session_id"].toString()));
    }

private Q_SLOTS:
    // The order matters: the repository gets its extra branch and returns to main before it
    // becomes the project directory, and the agent overrides are in place before any test can
    // spawn.
    void initTestCase()
    {
        m_window = std::make_unique<CrownWindow>("spawn-sock");
        QVERIFY(m_window->server.isListening());
        m_repo = makeRepo("spawn-repo");
        QVERIFY(!m_repo.isEmpty());
        // A branch another worker left, one commit ahead of main.
        QVERIFY(git(m_repo, {"checkout", "-q", "-b", "quorvane/earlier"}).exitCode == 0);
        // This file exists on quorvane/earlier alone, and backgroundAndBase uses it to tell that
        // base from main.
        QVERIFY(writeFile(m_repo + "/earlier.txt", "from the earlier worker\n"));
        QVERIFY(commitAll(m_repo, "earlier work"));
        // Back to main, since a spawn that names no base starts from the branch checked out here.
        QVERIFY(git(m_repo, {"checkout", "-q", "main"}).exitCode == 0);
        m_window->host.manager.setProjectDir(m_repo);
        m_agent = copyAgent();
        for (const char *agent : {"claude", "codex", "grok"})
            AgentBinaryOverride::set(m_agent, agent);
    }
    // Workers are stopped while the window still exists, as the loop reaches their terminal views
    // through its session manager. The overrides are cleared next and the window goes last.
    void cleanupTestCase()
    {
        for (Session *s : m_window->host.manager.sessions()) {
            if (AgentTerminalView *view = s->terminalView()) {
                // The callback is replaced by an empty one before the process is ended, so that
                // ending it does not run the handler while everything is being taken down.
                view->setOnProcessTerminated({});
                view->terminateProcess();
            }
        }
        for (const char *agent : {"claude", "codex", "grok"})
            AgentBinaryOverride::set(std::nullopt, agent);
        m_window.reset();
    }

    // Each row holds the request's arguments as JSON text, the session that calls and the exact
    // error. The JSON is parsed in the test, so a row can carry a value of the wrong type, such as
    // a number for the task.
    void rejectedCallsLeaveNothing_data()
    {
        QTest::addColumn<QString>("args");
        QTest::addColumn<QString>("crown"); // empty: the window's crown
        QTest::addColumn<QString>("error");
        QTest::newRow("task missing") << R"({"branch":"x"})" << "" << "Bad arguments: 'task' is required";
        // The raw string leaves \n for the JSON parser, which makes it a real line feed: a task of
        // blanks and line breaks counts as missing.
        QTest::newRow("task blank") << R"({"task":" \n "})" << "" << "Bad arguments: 'task' is required";
        QTest::newRow("task a number") << R"({"task":5})" << "" << "Bad arguments: 'task' is required";
        // The blanks around the name are gone in the message, so the base is trimmed before it is
        // looked up and reported.
        QTest::newRow("unknown base branch")
            << R"({"task":"t","branch":"nobase","base_branch":" nope "})" << ""
            << "Bad arguments: base_branch 'nope' is not a local branch";
        QTest::newRow("agent not a candidate")
            << R"({"task":"t","agent":"shell"})" << "" << "Bad arguments: 'agent' must be one of claude|codex|grok";
        // Tier names are matched with their case: "Light" is refused although "light" is valid.
        QTest::newRow("tier capitalised")
            << R"({"task":"t","tier":"Light"})" << "" << "Bad arguments: 'tier' must be one of light|standard|heavy";
        // A value with leading hyphens could be read as an option of its own on the agent's
        // command line, so it has to be refused as a model id.
        QTest::newRow("model like an option")
            << R"({"task":"t","model":"--dangerously"})" << ""
            << "Bad arguments: 'model' value '--dangerously' is not a valid model id";
        // Words the spawn's own check lets through but the agent's command line does not
        // take: the worker would run on its default while the reply named the model.
        QTest::newRow("model beginning with an underscore")
            << R"({"task":"t","model":"_x"})" << "" << "Bad arguments: 'model' value '_x' is not a valid model id";
        QTest::newRow("model beginning with an at sign")
            << R"({"task":"t","agent":"codex","model":"@cf/model"})" << ""
            << "Bad arguments: 'model' value '@cf/model' is not a valid model id";
        // The refused id is quoted back in full, all 129 characters, so the expected text is built
        // from the same repeated letter.
        QTest::newRow("model longer than the command line takes")
            << QString(R"({"task":"t","model":")" + QString(129, 'a') + R"("})") << ""
            << QString("Bad arguments: 'model' value '" + QString(129, 'a') + "' is not a valid model id");
        // Here the session id cannot be parsed, and in the next row it is well formed but belongs
        // to no session. Both get the same answer, and neither is replaced by the window's own
        // crown.
        QTest::newRow("crown not a uuid") << R"({"task":"t"})" << "current" << "No Quorvane project window is available.";
        QTest::newRow("crown nobody owns")
            << R"({"task":"t"})" << "0B0B0B0B-0000-4000-8000-000000000000" << "No Quorvane project window is available.";
    }
    void rejectedCallsLeaveNothing()
    {
        QFETCH(QString, args);
        QFETCH(QString, crown);
        QFETCH(QString, error);
        const QString before = gitState(m_repo);
        const qsizetype sessions = m_window->host.manager.sessions().size();
        const QJsonObject reply = call(QJsonDocument::fromJson(args.toUtf8()).object(), crown);
        // The whole object is compared, so an extra key such as a partial result would fail the
        // test too.
        QCOMPARE(reply, (QJsonObject{{"ok", false}, {"error", error}}));
        // A refusal must come before git is touched, or else undo what git did: no worktree and no
        // branch may be left over.
        QCOMPARE(gitState(m_repo), before);
        QCOMPARE(m_window->host.manager.sessions().size(), sessions);
    }

    // The owner's tier setting is checked as a named model is: one the agent's command
    // line would leave off is refused, not launched as the agent's default under its name.
    void tierOverrideTheCommandLineCannotTake()
    {
        const QString key = "quorvane.orch.tier.claude.light";
        QVERIFY(UserDefaults::standard().setValue(key, "_x"));
        // The setting is removed on each way out, including a failed check, as a leftover "_x"
        // would make later claude spawns of the light tier fail.
        auto restore = qScopeGuard([&] { UserDefaults::standard().remove(key); });
        const QString before = gitState(m_repo);
        const qsizetype sessions = m_window->host.manager.sessions().size();
        // The request itself is valid and names no model. The bad id comes in through the setting
        // alone, which is why the error names the tier as well as the id.
        const QJsonObject reply = call({{"task", "t"}, {"agent", "claude"}, {"tier", "light"}});
        QCOMPARE(reply, (QJsonObject{{"ok", false},
                                     {"error", "Bad arguments: tier 'light' maps to an invalid model id '_x'"}}));
        QCOMPARE(gitState(m_repo), before);
        QCOMPARE(m_window->host.manager.sessions().size(), sessions);
    }

    // Repeats the client thread of call(), which is bound to m_window, for a second window whose
    // project directory is a plain folder.
    void noRepository()
    {
        // The other window's registry entry replaces this one's until it goes.
        auto reinstall = qScopeGuard([this] { installWindow(); });
        // Declared after the guard and therefore destroyed before it: this window is gone by the
        // time the guard registers m_window's host again. With the two swapped, its destruction
        // would come after the reinstall.
        CrownWindow other("spawn-sock-norepo");
        other.host.manager.setProjectDir(TestHome::makeDir("spawn-not-a-repo"));
        std::atomic<bool> done{false};
        QJsonObject reply;
        std::thread client([&] {
            ControlClient c(other.path());
            c.send(ControlClient::request(other.server.token(), other.crownId(), "spawn", {{"task", "t"}}));
            reply = c.readReply(120000).value_or(QJsonObject());
            done = true;
        });
        // Keeps the event loop turning while it waits, so the other window's server can answer the
        // blocked client.
        QTRY_VERIFY_WITH_TIMEOUT(done.load(), 120000);
        client.join();
        QCOMPARE(reply, (QJsonObject{{"ok", false}, {"error", "Could not create worktree: not inside a git repository"}}));
    }

    // branch: what the reply and git must both name ("agent-*" for a generated name).
    void branchNames_data()
    {
        QTest::addColumn<QString>("args");
        QTest::addColumn<QString>("branch");
        // The slash and the blank each become a hyphen, so "feat/a b" turns into "feat-a-b", and
        // the prefix "quorvane/" goes in front.
        QTest::newRow("slash and blank become hyphens") << R"({"branch":"feat/a b"})" << "quorvane/feat-a-b";
        // Hyphens and underscores are taken off both ends in any mixture, while the hyphen inside
        // "trim-me" stays.
        QTest::newRow("ends stripped") << R"({"branch":"__-trim-me-_"})" << "quorvane/trim-me";
        // Three slashes become three hyphens, stripping the ends leaves nothing, and a name is
        // generated as if none had been given.
        QTest::newRow("only slashes") << R"({"branch":"///"})" << "quorvane/agent-*";
        QTest::newRow("empty") << R"({"branch":""})" << "quorvane/agent-*";
        // Unlike a task of the wrong type, a branch that is no string does not refuse the call; it
        // counts as not given.
        QTest::newRow("not a string") << R"({"branch":7})" << "quorvane/agent-*";
        // The worktree manager lower-cases and folds this one: the reply names git's branch.
        QTest::newRow("capitals and underscores (F1)") << R"({"branch":"Fix_Login"})" << "git";
    }
    void branchNames()
    {
        QFETCH(QString, args);
        QFETCH(QString, branch);
        QJsonObject a = QJsonDocument::fromJson(args.toUtf8()).object();
        // The rows leave out the task because it plays no part in the name; without it the call
        // would be refused.
        a.insert("task", "Do the thing");
        const QJsonObject reply = call(a);
        QVERIFY2(reply["ok"].toBool(), qPrintable(QJsonDocument(reply).toJson()));
        const QJsonObject result = reply["result"].toObject();
        const QString worktree = result["worktree_path"].toString();
        // Git itself is asked, inside the new worktree, which branch is checked out there. The
        // reply has to agree with that in every row, whatever name was expected.
        const QString actual = gitOut(worktree, {"rev-parse", "--abbrev-ref", "HEAD"});
        QCOMPARE(result["branch"].toString(), actual);
        // A generated name ends in six lower-case hexadecimal digits that differ from run to run,
        // so its form is checked and not its value. For the "git" row the comparison above is the
        // whole test.
        if (branch.endsWith('*'))
            QVERIFY2(QRegularExpression("^quorvane/agent-[0-9a-f]{6}$").match(actual).hasMatch(), qPrintable(actual));
        else if (branch != "git")
            QCOMPARE(actual, branch);
        QVERIFY(gitOut(m_repo, {"branch", "--list", actual}).contains(actual));
    }

    void workerLaunch()
    {
        // The null id stands for no active session, so the comparison further down also holds
        // where nothing was active before the call.
        const QUuid before = m_window->host.manager.activeSession() ? m_window->host.manager.activeSession()->id() : QUuid();
        const QJsonObject reply = call({{"task", "Write the report; commit your changes"},
                                        {"branch", "launch"},
                                        {"tier", "standard"},
                                        {"background", "true"}});
        QVERIFY2(reply["ok"].toBool(), qPrintable(QJsonDocument(reply).toJson()));
        const QJsonObject r = reply["result"].toObject();
        Session *worker = sessionOf(r);
        QVERIFY(worker);
        QCOMPARE(r["name"].toString(), worker->name());
        QCOMPARE(r["agent"].toString(), QString("claude"));
        QCOMPARE(r["hidden"], QJsonValue(false)); // "true" as a string is no Boolean
        QVERIFY(!worker->isDismissed());
        QCOMPARE(r["model"].toString(), QString("sonnet"));
        // Values that do not apply are left out of the reply, not sent empty, so the absence of
        // the key is what counts. The same goes for the fallback keys below.
        QVERIFY(!r.contains("reasoning_effort"));
        // The request named no agent, so the primary one is taken; backgroundAndBase names one and
        // gets "explicit".
        QCOMPARE(r["selection_reason"].toString(), QString("primary"));
        QVERIFY(!r.contains("fallback_from") && !r.contains("spent_window") && !r.contains("tier_note"));
        QCOMPARE(r["selection"].toString(), QString("claude (the primary agent) \u00B7 model sonnet"));
        QCOMPARE(worker->parentOrchestratorId(), std::optional<QUuid>(m_window->crown->id()));
        QCOMPARE(worker->spawnModel(), std::optional<QString>("sonnet"));
        QCOMPARE(worker->spawnReasoningEffort(), std::optional<QString>());
        QCOMPARE(worker->worktreePath(), std::optional<QString>(r["worktree_path"].toString()));
        const QUuid active = m_window->host.manager.activeSession() ? m_window->host.manager.activeSession()->id() : QUuid();
        // A worker started in the foreground is shown but must not take the place of the session
        // the user is in.
        QCOMPARE(active, before);

        // How the agent was started: the task as its first message, the hook's marker of
        // this worker, the model, and prompts off only inside the sandbox.
        const QString worktree = r["worktree_path"].toString();
        // The reply can arrive before the agent process has got as far as writing its record, so
        // the file is waited for.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(worktree + "/fake-agent-record.json"), 60000);
        const QJsonObject record = recordOf(worktree);
        const QStringList argv = argvOf(record);
        // The task has to be one whole element of the list: had the launch split it at its blanks
        // or at the semicolon, no element would match.
        QVERIFY2(argv.contains("Write the report; commit your changes"), qPrintable(argv.join(' ')));
        const int model = argv.indexOf("--model");
        // A missing option gives index -1, which is ruled out first, as the argument after it
        // would otherwise be element 0.
        QVERIFY(model >= 0 && argv.value(model + 1) == "sonnet");
        // The event file's path is part of a longer argument, so it is searched for in the joined
        // text and not as an element.
        QVERIFY2(argv.join(' ').contains(OrchEvents::eventFilePath(worker->id())), qPrintable(argv.join(' ')));
        const int mode = argv.indexOf("--permission-mode");
        QVERIFY(mode >= 0);
        const bool sandboxed = Sandbox::isAvailable();
        QCOMPARE(argv.value(mode + 1), sandboxed ? QString("bypassPermissions") : QString("acceptEdits"));
        QCOMPARE(record["env"].toObject().contains("IS_SANDBOX"), sandboxed);
    }

    void backgroundAndBase()
    {
        const QJsonObject reply = call({{"task", "Test the earlier branch"},
                                        {"branch", "tester"},
                                        {"base_branch", "quorvane/earlier"},
                                        {"agent", "codex"},
                                        {"tier", "heavy"},
                                        {"background", true}});
        QVERIFY2(reply["ok"].toBool(), qPrintable(QJsonDocument(reply).toJson()));
        const QJsonObject r = reply["result"].toObject();
        Session *worker = sessionOf(r);
        QVERIFY(worker);
        // A real Boolean is honoured here, in contrast to the string "true" in workerLaunch.
        QCOMPARE(r["hidden"], QJsonValue(true));
        QVERIFY(worker->isDismissed());
        QVERIFY(m_window->host.manager.activeSession() != worker);
        QCOMPARE(r["agent"].toString(), QString("codex"));
        QCOMPARE(r["selection_reason"].toString(), QString("explicit"));
        QCOMPARE(r["reasoning_effort"].toString(), QString("high"));
        // For codex the heavy tier is expressed as a reasoning effort and no model, the reverse of
        // claude's standard tier, which gives a model and no effort.
        QVERIFY(!r.contains("model"));
        QCOMPARE(worker->spawnReasoningEffort(), std::optional<QString>("high"));
        // Started from the worker's branch, not from main.
        QVERIFY(QFile::exists(r["worktree_path"].toString() + "/earlier.txt"));

        // A blank base counts as none: the repository's current branch.
        const QJsonObject blank = call({{"task", "t"}, {"branch", "blank-base"}, {"base_branch", "   "}});
        QVERIFY2(blank["ok"].toBool(), qPrintable(QJsonDocument(blank).toJson()));
        QVERIFY(!QFile::exists(blank["result"].toObject()["worktree_path"].toString() + "/earlier.txt"));
    }

    // After git made the worktree, the crown's window closed, or the creation path refused
    // the worker (its sandbox could not be applied): no worker, and no worktree or branch.
    void lateFailuresRemoveTheWorktree_data()
    {
        QTest::addColumn<bool>("windowCloses");
        QTest::addColumn<QString>("error");
        QTest::newRow("window closed") << true << "No Quorvane project window is available.";
        // The second failure comes from building the sandbox, so the row exists only where one is
        // available.
        if (Sandbox::isAvailable())
            QTest::newRow("sandbox refused") << false << "The worker was not started: its sandbox could not be set up here.";
    }
    void lateFailuresRemoveTheWorktree()
    {
        QFETCH(bool, windowCloses);
        QFETCH(QString, error);
        const QString before = gitState(m_repo);
        const qsizetype sessions = m_window->host.manager.sessions().size();
        // Where the worktree of branch "late" is put. The hook needs the path before the call
        // returns, and the error reply does not carry it.
        const QString worktree = m_repo + "/.quorvane/worktrees/late";
        // Runs between the making of the worktree and the creation of the worker. It captures
        // locals by reference, so it has to be cleared before they go; the guard below is declared
        // after them and is therefore destroyed first.
        SpawnTool::setBeforeCreateForTesting([&] {
            if (windowCloses)
                OrchestrationHosts::setWindowed({});
            else // the worktree no longer resolves when the creation path builds the sandbox
                QDir(worktree).removeRecursively();
        });
        auto restore = qScopeGuard([this] {
            SpawnTool::setBeforeCreateForTesting({});
            installWindow();
        });
        const QJsonObject reply = call({{"task", "t"}, {"branch", "late"}});
        QCOMPARE(reply, (QJsonObject{{"ok", false}, {"error", error}}));
        QCOMPARE(gitState(m_repo), before);
        // Checked apart from the git state, which lists registered worktrees and would not show a
        // directory left behind on disk.
        QVERIFY(!QFileInfo::exists(worktree));
        QCOMPARE(m_window->host.manager.sessions().size(), sessions);
    }

    // Two spawns of one branch at once: the other call made the worktree after this one
    // first looked at the repository, and this one's creation found it there. When this
    // call then fails late, the other worker's worktree, work and branch stay.
    void lateFailureKeepsAWorktreeItFound()
    {
        const QString worktree = m_repo + "/.quorvane/worktrees/shared";
        // A small state file for the wrapper: "armed" until git is asked for its common directory,
        // then "next", and removed once the other spawn has been played.
        const QString stage = TestHome::path() + "/other-spawn-stage";
        const QString wrapper = TestHome::path() + "/git-with-other-spawn";
        // Makes one single-quoted shell word. A quote inside closes the word, adds an escaped
        // quote and opens it again: it's becomes 'it'\''s'.
        auto quote = [](QString text) -> QString { return "'" + text.replace("'", "'\\''") + "'"; };
        // The creation finds the registry, then lists the worktrees to look for its branch:
        // the other call's worktree, with uncommitted work, appears just before that listing.
        QVERIFY(writeFile(stage, "armed\n"));
        // Stands in front of git and passes each command on unchanged. Blanks around the joined
        // arguments let the patterns match whole words at either end. The stage file is removed
        // before the worktree is added, so this happens once, and the addition calls the real git
        // directly and does not come back through the wrapper.
        QVERIFY(writeFile(wrapper, ("#!/bin/sh\n"
                                    "git=" + quote(QStandardPaths::findExecutable("git")) + "\n"
                                    "stage=" + quote(stage) + "\n"
                                    "case \" $* \" in\n"
                                    "*' --git-common-dir '*)\n"
                                    "  [ -f \"$stage\" ] && echo next > \"$stage\";;\n"
                                    "*' worktree list '*)\n"
                                    "  if [ \"$(cat \"$stage\" 2>/dev/null)\" = next ]; then\n"
                                    "    rm -f \"$stage\"\n"
                                    "    \"$git\" -C " + quote(m_repo) + " worktree add -q -b quorvane/shared -- "
                                    + quote(worktree) + " main >/dev/null 2>&1\n"
                                    "    echo 'the other worker' > " + quote(worktree + "/work.txt") + "\n"
                                    "  fi;;\n"
                                    "esac\n"
                                    "exec \"$git\" \"$@\"\n").toUtf8()));
        QVERIFY(QFile::setPermissions(wrapper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        GitRunner::setExecutableForTesting(wrapper);
        // The window disappears only after this call has found the other one's worktree, which
        // makes it fail at the point where it would clean up after itself.
        SpawnTool::setBeforeCreateForTesting([] { OrchestrationHosts::setWindowed({}); });
        auto restore = qScopeGuard([this] {
            GitRunner::setExecutableForTesting({});
            SpawnTool::setBeforeCreateForTesting({});
            installWindow();
        });
        const QJsonObject reply = call({{"task", "t"}, {"branch", "shared"}});
        QCOMPARE(reply, (QJsonObject{{"ok", false}, {"error", "No Quorvane project window is available."}}));
        // The stage file is gone only if the wrapper reached its second step, so this shows that
        // the other spawn really took place.
        QVERIFY(!QFile::exists(stage));
        // The file was never committed, so removing the worktree would have lost it for good.
        QCOMPARE(readFile(worktree + "/work.txt"), QByteArray("the other worker\n"));
        QVERIFY(gitOut(m_repo, {"branch", "--list", "quorvane/shared"}).contains("quorvane/shared"));
    }

    // A task is the worker's first message, never shell text.
    void taskArrivesAsText()
    {
        // Somewhere a sandboxed worker could write, so that a command that ran would show.
        const QString marker = QDir::tempPath() + "/qrvn-pwned-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
        // Removes the marker if a command did create it, so a failed run leaves nothing in the
        // temporary directory.
        auto clean = qScopeGuard([marker] { QFile::remove(marker); });
        // Three ways for text to become a command: a substitution behind a quote that would close
        // a surrounding single-quoted word, one in backticks, and a second command after a
        // semicolon. Each would create the marker.
        const QString task = "'$(touch " + marker + ")' `touch " + marker + "` ; touch " + marker;
        const QJsonObject reply = call({{"task", task}, {"branch", "quoting"}});
        QVERIFY2(reply["ok"].toBool(), qPrintable(QJsonDocument(reply).toJson()));
        const QString worktree = reply["result"].toObject()["worktree_path"].toString();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(worktree + "/fake-agent-record.json"), 60000);
        QVERIFY(argvOf(recordOf(worktree)).contains(task));
        // Looked for once the agent has written its record, when a substitution on the command
        // line that started it would already have run.
        QVERIFY(!QFile::exists(marker));
    }
};

QRVN_TEST(SpawnToolTest)
} // namespace TestFile_SpawnToolTest

#include "SpawnToolTest.moc"
