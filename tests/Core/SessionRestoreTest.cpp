/*
 * Checks how saved tabs come back: first the decision for a single record, then whole restores
 * that read a sessions file, start tabs and write the file again. Rig supplies a git repository, a
 * fake claude and the set of live conversations; it changes process-wide state (binary override,
 * resume lookup, notice sink) that its destructor resets, so it has to outlive the restore it
 * serves. Records made by record() go through Rig::save and come back through restoreSessions into
 * a SessionManager for the same folder. Completion is reported by callback, later if an exited
 * crown needs its recap. What an agent was started with is read from the argument file it leaves
 * in its folder.
 */
#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Providers/AgentBinaryOverride.h"
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "DiagProbe.h"
#include "FakeTool.h"
#include "GitRepoFixture.h"
#include "NotificationManager.h"
#include "Orchestration/InstalledAgentsCache.h"
#include "Orchestration/OrchEvents.h"
#include "Platform/Sandbox.h"
#include "Session.h"
#include "SessionManager.h"
#include "SessionPersistence.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_SessionRestoreTest {
using Saved = SessionPersistence::SavedSession;
using namespace GitRepoFixture;

namespace {
// Braces off, upper case: the form the tests put into records, expect in the names of the argument
// files and look for in the crown's prompt. These are string comparisons, so a lower-case id would
// not match.
QString upper(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

// A new id on each call, so two records share a tab id only where a test copies one record from
// another.
QString newTab()
{
    return upper(QUuid::createUuid());
}

// Claude Code lines enough for the resume lookup and the recap.
QByteArray claudeTranscript(const QString &conversation)
{
    // Two JSON lines, one from the user and one from the assistant, both carrying the conversation
    // id. The commit message inside the Bash call is what restoresAProject later expects in the
    // recap as "- Crown was here", under a count of one commit.
    return "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"go\"},\"uuid\":\"u1\",\"timestamp\":"
           "\"2026-12-14T10:00:00.000Z\",\"sessionId\":\""
           + conversation.toUtf8()
           + "\"}\n{\"type\":\"assistant\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"tool_use\","
             "\"id\":\"t1\",\"name\":\"Bash\",\"input\":{\"command\":\"git commit -m 'Crown was here'\"}}],"
             "\"usage\":{\"cache_read_input_tokens\":5}},\"uuid\":\"a1\",\"timestamp\":\"2026-12-14T10:01:00.000Z\","
             "\"sessionId\":\""
           + conversation.toUtf8() + "\"}\n";
}

// A repository with a live worktree and one that was deleted, a fake claude that writes
// its arguments into its working folder, and the live-session answer the test sets.
struct Rig
{
    // Both the project folder and the key under which the sessions are saved and restored.
    QString repo;
    QString liveWorktree;
    // Git has removed this folder, but records may still name it: that is how a test gets a tab
    // whose worktree is gone.
    QString goneWorktree;
    QString logRoot;
    // Three answers, not two: no value means the question could not be answered, an empty set
    // means nothing is running, and a filled set names the running conversations. Only the last
    // two can prove a hidden tab dead.
    std::optional<QSet<QString>> live;
    // One entry per owner notice, as "title: body".
    QStringList notices;

    // The git steps come first, so a failure returns false before any process-wide override is
    // set. Callers must check the result, since the later fields are empty after an early return.
    bool make(const QString &name)
    {
        repo = makeRepo(name);
        if (repo.isEmpty())
            return false;
        liveWorktree = repo + "/.quorvane/worktrees/live";
        goneWorktree = repo + "/.quorvane/worktrees/gone";
        // The order matters: "gone" has to be added before it can be removed, and each step runs
        // only if the one before it succeeded.
        if (git(repo, {"worktree", "add", "-q", "-b", "live", liveWorktree}).exitCode != 0
            || git(repo, {"worktree", "add", "-q", "-b", "gone", goneWorktree}).exitCode != 0
            || git(repo, {"worktree", "remove", "--force", goneWorktree}).exitCode != 0)
            return false;
        logRoot = TestHome::makeDir(name + "-logs");
        // Writes one NUL after each argument and names the file by the tab's id, so tabs that
        // share a folder do not overwrite each other. The closing sleep replaces the shell and
        // keeps the process alive, so the tab does not count as exited while the test looks at it.
        const QString claude = FakeTool::write(TestHome::makeDir(name + "-bin") + "/claude",
                                               // Renamed into place: the test reads the file once it
                                               // exists, and a loaded machine let it read half a list.
                                               "printf '%s\\0' \"$@\" > \"$PWD/.argv-$QRVN_SESSION_ID.part\"\n"
                                               "mv \"$PWD/.argv-$QRVN_SESSION_ID.part\" \"$PWD/.argv-$QRVN_SESSION_ID\"\n"
                                               "exec sleep 600\n");
        AgentBinaryOverride::set(claude, "claude");
        // The lookup reads live through this at the time of the call, so a test may set rig.live
        // after make(). For the same reason the Rig must stay where it is while the lookup is
        // installed.
        SessionPersistence::shared().setSessionResume(AgentSessionResume(
            {{"claude", logRoot}}, [this](const AgentProvider &) { return live; }));
        NotificationManager::setOwnerNoticeSink(
            [this](const QString &title, const QString &body, const QString &) { notices << title + ": " + body; });
        return true;
    }

    // Both installed lambdas hold this. The destructor body runs before the members are destroyed,
    // so they are replaced while live and notices still exist.
    ~Rig()
    {
        AgentBinaryOverride::set(std::nullopt, "claude");
        SessionPersistence::shared().setSessionResume(AgentSessionResume());
        NotificationManager::setOwnerNoticeSink({});
    }

    // The transcript of a conversation where the resume lookup finds it.
    QString transcript(const QString &folder, const QString &conversation)
    {
        // The file lies directly under logRoot and is named by the conversation alone, so a second
        // call with the same conversation overwrites the first file.
        const QString path = logRoot + "/" + conversation + ".jsonl";
        writeFile(path, claudeTranscript(conversation));
        Q_UNUSED(folder);
        return path;
    }

    void save(const QList<Saved> &records)
    {
        // List order is saved order, and the tab positions the tests expect are counted from it.
        SessionPersistence::shared().write({repo, records});
    }
};

QStringList argvOf(const Session *session)
{
    // The folder must be the one the agent was started in. Restored tabs without a worktree are
    // expected to report the project folder here; with no path at all, the name would point into
    // the root folder.
    const QString folder = session->worktreePath().value_or(QString());
    const QByteArray bytes = readFile(folder + "/.argv-" + upper(session->id()));
    QStringList args = QString::fromUtf8(bytes).split(QChar(0)); // one word per NUL: prompts hold line feeds
    // Each word ends in a NUL, so splitting leaves one empty piece at the end: "a", NUL, "b", NUL
    // gives "a", "b" and "". Only that last piece is dropped; an argument that is itself empty
    // stays.
    if (!args.isEmpty() && args.last().isEmpty())
        args.removeLast();
    return args;
}

// What a tab that never wrote its arguments shows: the sandbox's or the shell's complaint.
QString screenOf(Session *session)
{
    return session->terminalView() ? session->terminalView()->currentScreenText() : QString("(no view)");
}

// Tests poll this before calling argvOf, so both must build the same path.
bool hasArgv(const Session *session)
{
    return QFile::exists(session->worktreePath().value_or(QString()) + "/.argv-" + upper(session->id()));
}

// Where the worker's permission mode stands in its arguments (-1: absent or another mode).
qsizetype permissionAt(const QStringList &argv, bool sandboxed)
{
    // value() yields an empty string past the end, so a flag standing last without its mode gives
    // -1 instead of reading out of range. Unsandboxed, "--permission-mode acceptEdits" at the
    // front gives 0, while the same words with sandboxed set give -1.
    const qsizetype at = argv.indexOf("--permission-mode");
    return at >= 0 && argv.value(at + 1) == (sandboxed ? "bypassPermissions" : "acceptEdits") ? at : -1;
}

// A plain claude tab with an id of its own and no parent, conversation or transcript set. Tests
// add what they need: a parent makes it a worker, and a conversation with a transcript on a record
// that has not exited makes it resumable.
Saved record(const QString &name, const std::optional<QString> &worktree, bool exited)
{
    Saved s;
    s.name = name;
    s.worktreePath = worktree;
    s.agentType = QString("claude");
    s.role = QString("plain");
    s.exited = exited;
    s.tabID = newTab();
    return s;
}
}

// The slots share one SessionPersistence and one NotificationManager, so each test builds its own
// Rig or resets what it installed.
class SessionRestoreTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The kind picks the branch in decisions() and also names the repository. "exited worker"
    // matches no branch on purpose: it is the base case that the other rows change.
    void decisions_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("exited worker in its worktree: fresh, with worker arguments") << "exited worker";
        QTest::newRow("model and effort saved: the model alone") << "model and effort";
        QTest::newRow("running worker: worker arguments, then resume") << "running worker";
        QTest::newRow("visible, worktree deleted: project folder, nothing else") << "visible gone";
        QTest::newRow("worker still running elsewhere: attach and banner only") << "attach";
        QTest::newRow("hidden, worktree deleted, not live: dropped") << "hidden dead";
        QTest::newRow("hidden, worktree deleted, still live: fresh") << "hidden live";
        QTest::newRow("hidden, worktree deleted, no answer: fresh") << "hidden unknown";
        QTest::newRow("bad tab id: no worker arguments") << "bad tab";
    }
    void decisions()
    {
        QFETCH(QString, kind);
        Rig rig;
        // Spaces become dashes, so "bad tab" works in a repository called "decide-bad-tab".
        QVERIFY(rig.make("decide-" + QString(kind).replace(' ', '-')));
        const auto claude = AgentRegistry::provider("claude");
        // The expected arguments and sandbox root depend on the machine, so the same question is
        // asked here instead of fixing one answer.
        const bool sandbox = Sandbox::isAvailable();
        const QString crown = newTab();
        Saved r = record("w", rig.liveWorktree, true);
        r.parentOrchestratorID = crown;
        r.spawnModel = QString("sonnet");
        std::optional<QSet<QString>> live;
        // Taken from the tab id before any branch alters the record, so the "bad tab" row cannot
        // disturb how the expected arguments are built.
        const QString hook = OrchEvents::eventFilePath(QUuid::fromString(*r.tabID));
        const QStringList workerArgs = claude->autonomyArgs(sandbox)
                                       + claude->turnFinishArgs(hook, QUuid::fromString(*r.tabID));
        // The base case: the worktree is kept, nothing is resumed, the worker arguments end with
        // the model, and the repository is the sandbox root only where a sandbox exists.
        SessionPersistence::RestorePlan expected{r.worktreePath, {}, workerArgs + QStringList{"--model", "sonnet"},
                                                 sandbox ? std::optional<QString>(rig.repo) : std::nullopt};
        std::optional<SessionPersistence::RestorePlan> plan = expected;

        if (kind == "model and effort") {
            // The expected plan is left untouched: a saved effort must not show up among the
            // arguments.
            r.spawnReasoningEffort = QString("high");
        } else if (kind == "running worker") {
            // Resume arguments belong to the launch plan, apart from the worker arguments, which
            // stay as in the base case.
            r.exited = false;
            r.agentSessionID = QString("conv-7");
            r.transcriptPath = rig.transcript(rig.liveWorktree, "conv-7");
            plan->launchPlan = {{"--resume", "conv-7"}, std::nullopt};
        } else if (kind == "visible gone") {
            // The record still has a parent and a model, yet the whole expected plan becomes
            // empty: once the worktree is gone, neither the worker arguments nor the sandbox root
            // are carried over.
            r.worktreePath = rig.goneWorktree;
            plan = SessionPersistence::RestorePlan{};
        } else if (kind == "attach") {
            // conv-8 is in the live set, so the plan must not resume it a second time. It opens
            // the agent list with a banner, and worker arguments would have no place there.
            r.exited = false;
            r.agentSessionID = QString("conv-8");
            live = QSet<QString>{"conv-8"};
            plan = SessionPersistence::RestorePlan{
                r.worktreePath,
                {{"agents"}, QString("Session conv-8 is still running in the background — pick it below to attach.")},
                {},
                std::nullopt};
        } else if (kind.startsWith("hidden")) {
            r.worktreePath = rig.goneWorktree;
            r.dismissed = true;
            r.agentSessionID = QString("conv-9");
            // The dead row gets a set without conv-9, the live row a set with it, and the unknown
            // row no set. Only the first drops the record; a missing answer is no proof that the
            // conversation has ended.
            live = kind == "hidden dead" ? QSet<QString>{"other"}
                   : kind == "hidden live" ? QSet<QString>{"conv-9"}
                                           : std::optional<QSet<QString>>();
            plan = kind == "hidden dead" ? std::nullopt
                                         : std::optional<SessionPersistence::RestorePlan>(SessionPersistence::RestorePlan{});
        } else if (kind == "bad tab") {
            // The braced form still parses as a QUuid but is not the form a tab id is saved in.
            // The tab keeps its worktree and loses the worker arguments and the sandbox root.
            r.tabID = "{" + *r.tabID + "}";
            plan->workerArgs.clear();
            plan->sandboxRepoRoot.reset();
        }
        rig.live = live;
        const SessionPersistence::RestoreDecision decision =
            SessionPersistence::shared().restoreDecision(r, *claude, rig.repo, live);
        // For a dropped record the absence of a launch is the entire result, and the checks below
        // would dereference an empty optional.
        QCOMPARE(decision.launch.has_value(), plan.has_value());
        if (!plan)
            return;
        QCOMPARE(decision.launch->worktreePath, plan->worktreePath);
        QCOMPARE(decision.launch->launchPlan.arguments, plan->launchPlan.arguments);
        QCOMPARE(decision.launch->launchPlan.banner, plan->launchPlan.banner);
        QCOMPARE(decision.launch->workerArgs, plan->workerArgs);
        QCOMPARE(decision.launch->sandboxRepoRoot, plan->sandboxRepoRoot);
    }

    // A whole project: a crown that exited while its workers ran, its workers, a hidden
    // dead tab, a visible tab whose worktree went, a tab of an agent that is not installed
    // and a remote tab.
    void restoresAProject()
    {
        Rig rig;
        QVERIFY(rig.make("project"));
        const auto grok = AgentRegistry::provider("grok");
        // A path that does not exist makes grok count as missing. It must be set before the
        // refresh, because the cache keeps what the probe found.
        AgentBinaryOverride::set(TestHome::path() + "/no-grok-here", "grok");
        auto unsetGrok = qScopeGuard([] { AgentBinaryOverride::set(std::nullopt, "grok"); });
        bool probed = false;
        // The answer arrives through a callback, so isInstalled is asked only after the wait.
        InstalledAgentsCache::shared().refresh({grok}, [&] { probed = true; });
        QTRY_VERIFY_WITH_TIMEOUT(probed, 60000);
        if (InstalledAgentsCache::shared().isInstalled(*grok))
            QSKIP("grok is installed here: no agent to report as missing");
        const QString trace = TestHome::makeDir("project-trace") + "/orch.log";
        // Set before the restore, so that the lines checked near the end of the test land in this
        // file.
        qputenv("QRVN_ORCH_TRACE", trace.toUtf8());
        auto unsetTrace = qScopeGuard([] { qunsetenv("QRVN_ORCH_TRACE"); });

        const QString crownTab = newTab();
        Saved remote = record("far", std::nullopt, false);
        remote.remote = RemoteSessionSpec{QUuid::createUuid(), "box", "/srv/app", "claude", "claude", "qrvn-far"};
        Saved crown = record("Crown", std::nullopt, true);
        crown.role = QString("orchestrator");
        crown.tabID = crownTab;
        // An exited crown with a transcript is the case that comes back cold: its recap is made
        // from this file after the other tabs have started.
        crown.transcriptPath = rig.transcript(rig.repo, "crown-conv");
        Saved running = record("Runner", rig.liveWorktree, false);
        running.parentOrchestratorID = crownTab;
        running.agentSessionID = QString("run-conv");
        running.transcriptPath = rig.transcript(rig.liveWorktree, "run-conv");
        running.spawnModel = QString("sonnet");
        running.spawnReasoningEffort = QString("high");
        Saved finished = record("Finisher", rig.liveWorktree, true);
        // Shares the worktree with Runner. Their argument files stay apart because the file name
        // holds the tab id.
        finished.parentOrchestratorID = crownTab;
        Saved hidden = record("Hidden", rig.goneWorktree, false);
        hidden.dismissed = true;
        // This conversation is missing from the live set and the worktree is gone, so of the seven
        // records this is the one to be dropped for good.
        hidden.agentSessionID = QString("dead-conv");
        Saved moved = record("Moved", rig.goneWorktree, false);
        Saved grokTab = record("Grokker", std::nullopt, false);
        grokTab.agentType = QString("grok");
        // An empty set, not a missing one: it says that nothing is running, which is what allows
        // Hidden to be dropped.
        rig.live = QSet<QString>{};
        rig.save({remote, crown, running, finished, hidden, moved, grokTab});

        auto *m = new SessionManager;
        m->setProjectDir(rig.repo);
        bool completed = false;
        SessionPersistence::shared().restoreSessions(rig.repo, m, [&] { completed = true; });
        QVERIFY(!completed); // the cold crown comes later
        // Seven records less three: Crown waits for its recap, Hidden is dropped and Grokker has
        // no agent. That leaves far, Runner, Finisher and Moved.
        QCOMPARE(m->sessions().size(), 4);
        // The remote tab is back in its place, with its spec; its host is not saved here,
        // so it waits for the owner to add the host again.
        Session *far = m->sessions().at(0);
        QCOMPARE(far->name(), QString("far"));
        QCOMPARE(far->remote(), remote.remote);
        QVERIFY(far->isRemoteDisconnected());
        // Written at once, nothing lost: the four new tabs, the records that could not be
        // restored and the crown waiting for its recap.
        const auto written = SessionPersistence::shared().loadSessionsFile(rig.repo);
        QVERIFY(written);
        QStringList names;
        for (const Saved &s : written->sessions)
            names << s.name;
        // Tabs come first in their order, then the records without a tab. Hidden is absent, since
        // a dropped record is not written back.
        QCOMPARE(names, (QStringList{"far", "Runner", "Finisher", "Moved", "Grokker", "Crown"}));
        QVERIFY2(rig.notices.contains("Session Not Restored: \u201CGrokker\u201D needed " + grok->displayName()
                                      + ", which isn't installed"),
                 qPrintable(rig.notices.join('\n')));

        QTRY_VERIFY_WITH_TIMEOUT(completed, 60000);
        QCOMPARE(m->sessions().size(), 5);
        // The crown is inserted at its saved place behind far, which moves the three tabs after it
        // up by one: Runner was at 1 and is now at 2.
        Session *revived = m->sessions().at(1);
        QCOMPARE(revived->name(), QString("Crown"));
        // The crown must return under its old id, because the workers' parent links name it.
        QCOMPARE(upper(revived->id()), crownTab);
        QCOMPARE(revived->role(), SessionRole::orchestrator);
        Session *runner = m->sessions().at(2);
        Session *finisher = m->sessions().at(3);
        Session *movedTab = m->sessions().at(4);
        QCOMPARE(runner->parentOrchestratorId(), QUuid::fromString(crownTab));
        QCOMPARE(runner->spawnModel(), std::optional<QString>("sonnet"));
        // With its worktree gone, the tab runs in the project folder and reports that folder as
        // its own.
        QCOMPARE(movedTab->worktreePath(), std::optional<QString>(rig.repo));

        // far is left out: it is disconnected and has started no agent. On a timeout the message
        // shows the tab's screen, where the reason usually stands.
        for (Session *s : {revived, runner, finisher, movedTab})
            QTRY_VERIFY2_WITH_TIMEOUT(hasArgv(s), qPrintable(s->name() + ": " + screenOf(s)), 60000);
        const bool sandboxed = Sandbox::isAvailable();
        // Worker arguments first (permission, hook, the model alone), then the resume.
        const QStringList runnerArgv = argvOf(runner);
        const qsizetype permission = permissionAt(runnerArgv, sandboxed);
        const qsizetype model = runnerArgv.indexOf("--model");
        QVERIFY2(permission >= 0 && model > permission, qPrintable(runnerArgv.join(' ')));
        // Four words from the model flag on: the resume follows the model directly, with nothing
        // for the effort in between.
        QCOMPARE(runnerArgv.mid(model, 4), (QStringList{"--model", "sonnet", "--resume", "run-conv"}));
        QVERIFY(!runnerArgv.contains("--effort") && !runnerArgv.contains("high"));
        const QStringList finisherArgv = argvOf(finisher);
        QVERIFY(permissionAt(finisherArgv, sandboxed) >= 0);
        // Finisher had exited, so it starts a fresh conversation with its worker arguments.
        QVERIFY(!finisherArgv.contains("--resume"));
        const QStringList movedArgv = argvOf(movedTab);
        // Moved has no parent and no saved conversation, so neither kind of argument applies.
        QVERIFY(!movedArgv.contains("--permission-mode") && !movedArgv.contains("--resume"));

        // The prompt is the last argument. It has to hold the recap made from the transcript and
        // the list of workers.
        const QString prompt = argvOf(revived).last();
        QVERIFY2(prompt.startsWith("[quorvane] Ты — коронованная сессия, поднятая заново"), qPrintable(prompt));
        QVERIFY(prompt.contains("## Выжимка сессии"));
        QVERIFY(prompt.contains("### Коммиты (1)\n- Crown was here"));
        // Workers are listed in tab order with the ids of the tabs now open, so the ids in the
        // prompt can be matched to real sessions.
        QVERIFY(prompt.contains("- Runner (session_id: " + upper(runner->id()) + ")\n- Finisher (session_id: "
                                + upper(finisher->id()) + ")\n"));
        // The crown goes on from the recap in a new conversation; resuming the old one as well
        // would give it the same history twice.
        QVERIFY(!argvOf(revived).contains("--resume"));

        // The count of one is Hidden. Grokker, kept in the file, is not part of it.
        const QByteArray traced = readFile(trace);
        QVERIFY(traced.contains("[orch-notify] restore: dropped 1 dead dismissed session(s) — worktree gone, "
                                "nothing to reconnect to\n"));
        QVERIFY(traced.contains("[orch-notify] crown Crown restored cold with a transcript recap\n"));

        // Later saves carry the records no restore launched.
        SessionPersistence::shared().saveSessions(*m);
        names.clear();
        const auto later = SessionPersistence::shared().loadSessionsFile(rig.repo);
        QVERIFY(later);
        for (const Saved &s : later->sessions)
            names << s.name;
        // Now that the crown has a tab, it is saved at its tab position instead of at the end.
        // Grokker still has no tab and stays last.
        QCOMPARE(names, (QStringList{"far", "Crown", "Runner", "Finisher", "Moved", "Grokker"}));
        delete m;
    }

    // Deletes the manager while the recap is pending. The completion must still arrive, exactly
    // once, and nothing may touch the deleted manager.
    void aManagerGoneBeforeTheRecapGetsNoCrown()
    {
        Rig rig;
        QVERIFY(rig.make("released"));
        const QString crownTab = newTab();
        Saved crown = record("Crown", std::nullopt, true);
        crown.role = QString("orchestrator");
        crown.tabID = crownTab;
        crown.transcriptPath = rig.transcript(rig.repo, "gone-conv");
        Saved worker = record("Worker", std::nullopt, false);
        worker.parentOrchestratorID = crownTab;
        rig.save({crown, worker});
        auto *m = new SessionManager;
        m->setProjectDir(rig.repo);
        QPointer<SessionManager> weak(m);
        int completions = 0;
        SessionPersistence::shared().restoreSessions(rig.repo, m, [&] { ++completions; });
        // Only Worker is open at this point, which shows that the crown is still on its way when
        // the manager is deleted.
        QCOMPARE(m->sessions().size(), 1);
        delete m;
        QTRY_COMPARE_WITH_TIMEOUT(completions, 1, 60000);
        // Leaves time for a second completion to show itself; the wait above ends as soon as the
        // first one arrives.
        QTest::qWait(200);
        QCOMPARE(completions, 1);
    }

    // The crown's plan index counts restorable records; fewer tabs came back, so it goes last.
    void aColdCrownBeyondTheTabsGoesLast()
    {
        Rig rig;
        QVERIFY(rig.make("last"));
        const QString crownTab = newTab();
        Saved worker = record("Worker", std::nullopt, false);
        worker.parentOrchestratorID = crownTab;
        // The dropped record in the middle makes the difference: Crown is third in the file, but
        // only Worker has a tab when the recap is ready. Position 2 does not exist in a list of
        // one, so the crown lands at 1.
        Saved hidden = record("Hidden", rig.goneWorktree, false);
        hidden.dismissed = true;
        hidden.agentSessionID = QString("dead-conv");
        Saved crown = record("Crown", std::nullopt, true);
        crown.role = QString("orchestrator");
        crown.tabID = crownTab;
        crown.transcriptPath = rig.transcript(rig.repo, "last-conv");
        rig.live = QSet<QString>{};
        rig.save({worker, hidden, crown});
        SessionManager m;
        m.setProjectDir(rig.repo);
        bool completed = false;
        SessionPersistence::shared().restoreSessions(rig.repo, &m, [&] { completed = true; });
        QTRY_VERIFY_WITH_TIMEOUT(completed, 60000);
        QCOMPARE(m.sessions().size(), 2);
        QCOMPARE(m.sessions().at(0)->name(), QString("Worker"));
        QCOMPARE(upper(m.sessions().at(1)->id()), crownTab);
    }

    // A record copied by hand into the sessions file: both tabs come back, the copy under
    // an id of its own, so that neither shares the other's files nor closes them.
    void aCopiedRecordGetsAnIdOfItsOwn()
    {
        Rig rig;
        QVERIFY(rig.make("copied"));
        // The project folder serves as worktree, so First and Copy run in the same folder and only
        // their ids keep their files apart.
        Saved first = record("First", rig.repo, false);
        Saved copy = first;
        copy.name = QString("Copy");
        Saved far = record("Far", std::nullopt, false);
        far.remote = RemoteSessionSpec{QUuid::createUuid(), "box", "/srv/app", "claude", "claude", "qrvn-far"};
        Saved farCopy = far;
        farCopy.name = QString("Far copy");
        rig.live = QSet<QString>{};
        rig.save({first, copy, far, farCopy});

        SessionManager m;
        m.setProjectDir(rig.repo);
        bool completed = false;
        SessionPersistence::shared().restoreSessions(rig.repo, &m, [&] { completed = true; });
        QTRY_VERIFY(completed);
        QCOMPARE(m.sessions().size(), 4);
        QSet<QUuid> ids;
        for (const Session *s : m.sessions())
            ids.insert(s->id());
        QCOMPARE(ids.size(), 4);
        // The first record in file order keeps the saved id; the later one has to take a new id.
        // The same holds for the remote pair.
        QCOMPARE(m.sessionWithId(QUuid::fromString(first.tabID.value()))->name(), QString("First"));
        QCOMPARE(m.sessionWithId(QUuid::fromString(far.tabID.value()))->name(), QString("Far"));
        QTRY_VERIFY(!DiagProbe::eventsOfKind("session_id_taken").isEmpty());

        // Each tab's agent runs under its own id; closing the copy leaves the first's.
        Session *firstTab = m.sessionWithId(QUuid::fromString(first.tabID.value()));
        const auto copyAt = std::ranges::find_if(m.sessions(), [](const Session *s) { return s->name() == "Copy"; });
        QVERIFY(copyAt != m.sessions().end());
        Session *copyTab = *copyAt;
        // Two argument files in one folder prove that the two agents were given different ids.
        QTRY_VERIFY_WITH_TIMEOUT(hasArgv(firstTab) && hasArgv(copyTab), 60000);
        m.closeSession(m.sessions().indexOf(copyTab));
        // Compares pointers: the very tab that was open before must still be found under the saved
        // id.
        QCOMPARE(m.sessionWithId(QUuid::fromString(first.tabID.value())), firstTab);

        SessionPersistence::shared().saveSessions(m);
        const auto written = SessionPersistence::shared().loadSessionsFile(rig.repo);
        QVERIFY(written);
        QSet<QString> savedIds;
        for (const Saved &s : written->sessions)
            savedIds.insert(s.tabID.value_or(QString()));
        // A set drops duplicates, so equal sizes mean that no two saved records share a tab id.
        // Without this the clash would return at the next restore.
        QCOMPARE(savedIds.size(), written->sessions.size());
    }

    // A tab of an agent this build does not know (saved by a newer build) is neither
    // started as another agent nor dropped: it waits in the file, and the owner is told.
    void aTabOfAnUnknownAgentIsKept_data()
    {
        QTest::addColumn<QString>("agentType");
        QTest::newRow("agent of a newer build") << "gemini";
        QTest::newRow("plain terminal") << "shell";
    }
    void aTabOfAnUnknownAgentIsKept()
    {
        QFETCH(QString, agentType);
        Rig rig;
        QVERIFY(rig.make("unknown-agent-" + agentType));
        Saved known = record("Known", std::nullopt, false);
        Saved other = record("Other", std::nullopt, false);
        other.agentType = agentType;
        // Gives the record something to lose: the comparison at the end covers this id too.
        other.agentSessionID = QUuid::createUuid().toString(QUuid::WithoutBraces);
        rig.live = QSet<QString>{};
        rig.save({other, known});

        SessionManager m;
        m.setProjectDir(rig.repo);
        bool completed = false;
        SessionPersistence::shared().restoreSessions(rig.repo, &m, [&] { completed = true; });
        QTRY_VERIFY(completed);
        QCOMPARE(m.sessions().size(), 1);
        QCOMPARE(m.sessions().first()->name(), QString("Known"));
        QCOMPARE(m.sessions().first()->agent().id(), QString("claude"));
        // Exactly one notice. The raw agent type stands in it, where the notice for grok, an agent
        // the registry knows, has its display name.
        QCOMPARE(rig.notices,
                 QStringList{"Session Not Restored: \u201COther\u201D needed " + agentType + ", which isn't installed"});

        SessionPersistence::shared().saveSessions(m);
        const auto written = SessionPersistence::shared().loadSessionsFile(rig.repo);
        QVERIFY(written);
        QCOMPARE(written->sessions.size(), 2);
        // Other was saved first but has no tab, so it now follows Known. The record must be equal
        // in all that its comparison covers, not just in name.
        QCOMPARE(written->sessions.last(), other);
    }

    // A folder without saved sessions: the callback has already run when restoreSessions returns,
    // so there is no waiting here.
    void nothingToRestore()
    {
        SessionManager m;
        int completions = 0;
        const QString key = TestHome::makeDir("nothing");
        SessionPersistence::shared().restoreSessions(key, &m, [&] { ++completions; });
        QCOMPARE(completions, 1);
        QVERIFY(m.sessions().isEmpty());
    }

    // A session asked to run sandboxed never starts unconfined.
    void aSandboxThatCannotBeAppliedStartsNothing()
    {
        QStringList notices;
        NotificationManager::setOwnerNoticeSink(
            [&](const QString &title, const QString &body, const QString &) { notices << title + ": " + body; });
        // The sink refers to the local list. The guard is declared after the list and so runs
        // before the list is destroyed, also when a check fails and returns early.
        auto reset = qScopeGuard([] { NotificationManager::setOwnerNoticeSink({}); });
        SessionManager m;
        const QString project = TestHome::makeDir("refused");
        m.setProjectDir(project);
        SessionManager::CreateOptions o;
        o.name = QString("Boxed");
        o.worktreePath = project + "/no/such/worktree"; // no real path: no profile
        o.sandboxRepoRoot = project;
        // Leaves a file behind if the command runs at all, sandboxed or not.
        o.command = QString("touch '%1/ran'").arg(project);
        QVERIFY(!m.createSession(AgentRegistry::provider("claude"), o));
        QVERIFY(m.sessions().isEmpty());
        QCOMPARE(notices.size(), 1);
        QVERIFY(notices.first().startsWith("Session Not Started: \u201CBoxed\u201D"));
        // Paths are redacted in the log: the session's agent and the refusal are what it names.
        QTRY_VERIFY(std::ranges::any_of(DiagProbe::eventsOfKind("sandbox_profile_failed"), [](const DiagEvent &e) {
            return e.details().value("agent") == "claude" && e.message().contains("not started");
        }));
        // A process started by mistake would need a moment to create the file, so its absence is
        // checked only after a pause.
        QTest::qWait(300);
        QVERIFY(!QFile::exists(project + "/ran"));
    }
};

QRVN_TEST(SessionRestoreTest)
} // namespace TestFile_SessionRestoreTest

#include "SessionRestoreTest.moc"
