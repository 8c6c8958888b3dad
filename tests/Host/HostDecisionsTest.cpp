#include "GitRepoFixture.h"
#include "HostWire.h"
#include "MergeProject.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include "Host/FileLock.h"
#include "Host/HostDecisions.h"
#include "Host/HostProject.h"
#include "Host/HostRuntime.h"
#include "Orchestration/OrchestrationService.h"
#include "Platform/UserDefaults.h"
#include "Remote/HostDecisionInfo.h"
#include "Updates/QRVNUpdateCoordinator.h"
#include "WorktreeManager.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QtTest>

#include <atomic>
#include <thread>

namespace TestFile_HostDecisionsTest {
namespace {
// A client that also finds the outcome of a decision.
class DecisionsPeer : public RecordingPeer
{
public:
    std::optional<QJsonObject> resolved(const QString &id) const
    {
        for (const QJsonObject &event : events("decision.resolved")) {
            if (event.value("id").toString() == id)
                return event;
        }
        return std::nullopt;
    }
};

// The countdown as the owner set it in the settings window.
void setCountdown(std::optional<bool> enabled, std::optional<qint64> seconds)
{
    UserDefaults &defaults = UserDefaults::standard();
    if (enabled)
        defaults.setValue("quorvane.merge.autoConfirm", *enabled);
    else
        defaults.remove("quorvane.merge.autoConfirm");
    if (seconds)
        defaults.setValue("quorvane.merge.autoConfirmSeconds", *seconds);
    else
        defaults.remove("quorvane.merge.autoConfirmSeconds");
}

// A host runtime with one real repository open as a project and one client listening.
struct Host
{
    MergeProject repo;
    HostRuntime runtime;
    std::shared_ptr<DecisionsPeer> peer = std::make_shared<DecisionsPeer>();
    HostProject *project = nullptr;
    QList<ReviewOutcome> outcomes;

    explicit Host(const QString &name) : runtime(TestHome::makeDir(name + "-config"), nullptr)
    {
        if (!repo.make(name))
            return;
        runtime.registerClient(peer);
        const auto opened = runtime.openProject(repo.root, false);
        project = std::holds_alternative<HostProject *>(opened) ? std::get<HostProject *>(opened) : nullptr;
    }

    // The crown's merge request, as the merge tool makes it; the id of the raised decision.
    QString propose(const QString &worktree = {}, const QString &branch = {})
    {
        const qsizetype before = peer->events("decision.pending").size();
        project->presentAgentMergeReview(worktree.isEmpty() ? repo.worktree : worktree,
                                         branch.isEmpty() ? repo.branch : branch, repo.root,
                                         [this](const ReviewOutcome &outcome) { outcomes << outcome; });
        const QList<QJsonObject> pending = peer->events("decision.pending");
        return pending.size() > before ? pending.last().value("decision").toObject().value("id").toString() : QString();
    }

    QJsonObject call(const QString &op, const QJsonObject &args = {}) { return hostCall(runtime, op, args, peer); }

    bool waitResolved(const QString &id, int ms = 20000)
    {
        return QTest::qWaitFor([&] { return peer->resolved(id).has_value(); }, ms);
    }
};

// Runs git with a fixed result, for the outcomes a real merge cannot show.
class FixedGit : public GitRunning
{
public:
    Run run;
    Run mergeBranch(const QString &, const QString &, const QString &) const override { return run; }
};

// Answers a close confirmation on a thread of its own, as the close tool asks it.
struct Confirmation
{
    std::atomic<int> answer{-1};
    std::thread thread;
    Confirmation(HostProject *project, const QString &title)
        : thread([this, project, title] {
              answer = project->confirmOrchestratorAction(title, "The orchestrator wants to close this session.",
                                                          "Close")
                           ? 1
                           : 0;
          })
    {
    }
    // The question bound on the main thread, as the close tool binds it, and asked here.
    explicit Confirmation(std::function<bool()> ask)
        : thread([this, ask = std::move(ask)] { answer = ask() ? 1 : 0; })
    {
    }
    ~Confirmation()
    {
        if (thread.joinable())
            thread.join();
    }
};
} // namespace

// Merge and close decisions of a host's crowns over real repositories: what clients are
// told, what the waiting tool call hears, and what the repository holds afterwards.
class HostDecisionsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init() { setCountdown(false, std::nullopt); }
    void cleanupTestCase() { setCountdown(std::nullopt, std::nullopt); }

    // A client's answer to a merge request, on clean, conflicting and detached roots.
    void resolveMerge_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("approve");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("error");
        QTest::newRow("clean merge") << "" << true << "merged" << "";
        QTest::newRow("declined") << "" << false << "declined" << "";
        QTest::newRow("conflict, root left clean") << "conflict" << true << "failed" << "conflicts in: feature.txt";
        QTest::newRow("detached root refused before git runs")
            << "detached" << true << "failed" << "the repository root is on a detached HEAD";
        // The crown checks out another branch in the root while the owner decides.
        QTest::newRow("root switched since the ask")
            << "switched" << true << "failed" << "the repository root is on elsewhere now, not on main";
    }
    void resolveMerge()
    {
        QFETCH(QString, setup);
        QFETCH(bool, approve);
        QFETCH(QString, outcome);
        QFETCH(QString, error);
        Host host("decide-" + QString(QTest::currentDataTag()).left(8).replace(' ', '-'));
        QVERIFY(host.project);
        if (setup == "conflict") {
            QVERIFY(GitRepoFixture::writeFile(host.repo.root + "/feature.txt", "from the root\n"));
            QVERIFY(GitRepoFixture::commitAll(host.repo.root, "root's own change"));
        } else if (setup == "detached") {
            QVERIFY(GitRepoFixture::git(host.repo.root, {"checkout", "-q", "--detach"}).exitCode == 0);
        }
        const QString headBefore = host.repo.git({"rev-parse", "HEAD"});

        const QString id = host.propose();
        if (setup == "switched")
            QVERIFY(GitRepoFixture::git(host.repo.root, {"checkout", "-q", "-b", "elsewhere"}).exitCode == 0);
        QCOMPARE(id.size(), 36);
        QCOMPARE(id, id.toUpper());
        const QJsonObject info = host.peer->events("decision.pending").last().value("decision").toObject();
        QCOMPARE(info.value("kind").toString(), QString("merge"));
        QCOMPARE(info.value("branch").toString(), host.repo.branch);
        QCOMPARE(info.value("worktree").toString(), host.repo.worktree);
        QCOMPARE(info.value("project").toString(), host.repo.root);
        QVERIFY(!info.contains("auto_merge_at"));
        QVERIFY(!info.contains("repo_root") && !info.contains("in_flight"));
        if (setup != "detached") {
            QCOMPARE(info.value("base").toString(), QString("main"));
            QCOMPARE(info.value("into").toString(), QString("main"));
            QCOMPARE(info.value("title").toString(), "Merge " + host.repo.branch + " → main");
            QCOMPARE(info.value("message").toString(),
                     "The orchestrator asks to merge " + host.repo.branch + " into main.");
        }
        // The client's own record of it reads back what the host sent.
        const std::optional<HostDecisionInfo> decoded = HostDecisionInfo::fromJson(info);
        QVERIFY(decoded);
        QCOMPARE(decoded->id, id);
        QCOMPARE(decoded->kind, HostDecisionInfo::Kind::merge);
        QCOMPARE(decoded->branch, std::optional<QString>(host.repo.branch));
        QCOMPARE(decoded->worktree, std::optional<QString>(host.repo.worktree));
        QVERIFY(!decoded->autoMergeAt && !decoded->inFlight);
        QCOMPARE(host.call("decisions.list").value("decisions").toArray().size(), 1);

        QCOMPARE(host.call("decision.resolve", {{"decision", id}, {"approve", approve}}),
                 QJsonObject({{"accepted", true}}));
        QVERIFY(host.waitResolved(id));
        const QJsonObject resolved = *host.peer->resolved(id);
        QCOMPARE(resolved.value("outcome").toString(), outcome);
        QCOMPARE(resolved.value("by").toString(), QString("client"));
        QCOMPARE(resolved.contains("error"), outcome == "failed");
        QVERIFY2(resolved.value("error").toString().contains(error), qPrintable(resolved.value("error").toString()));
        QCOMPARE(host.outcomes.size(), 1);
        QCOMPARE(host.call("decisions.list").value("decisions").toArray().size(), 0);

        QVERIFY(!host.repo.hasMergeHead());
        QCOMPARE(host.repo.git({"status", "--porcelain", "--untracked-files=no"}), QString());
        if (outcome == "merged") {
            QCOMPARE(host.outcomes.first(), ReviewOutcome::merged(host.outcomes.first().output, true));
            QCOMPARE(host.repo.headParents(), 2);
        } else {
            QCOMPARE(host.repo.git({"rev-parse", "HEAD"}), headBefore);
            QCOMPARE(host.repo.git({"rev-parse", "main"}), headBefore);
            QCOMPARE(host.outcomes.first().kind,
                     outcome == "declined" ? ReviewOutcome::Kind::declined : ReviewOutcome::Kind::failed);
        }
        // The update coordinator holds no merge any more.
        std::lock_guard lock(QRVNUpdateCoordinator::shared().criticalLock);
        QCOMPARE(QRVNUpdateCoordinator::shared().criticalOperations, 0);
    }

    // The countdown as set: it merges with clean-up requested, or never runs.
    void countdown_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<bool>("runs");
        QTest::newRow("1 s") << true << qint64(1) << true;
        QTest::newRow("disabled") << false << qint64(1) << false;
        QTest::newRow("zero") << true << qint64(0) << false;
        QTest::newRow("negative") << true << qint64(-3) << false;
    }
    void countdown()
    {
        QFETCH(bool, enabled);
        QFETCH(qint64, seconds);
        QFETCH(bool, runs);
        Host host("countdown");
        QVERIFY(host.project);
        setCountdown(enabled, seconds);
        const QString id = host.propose();
        const QJsonObject info = host.peer->events("decision.pending").last().value("decision").toObject();
        QCOMPARE(info.contains("auto_merge_at"), runs);
        if (!runs) {
            QTest::qWait(1500);
            QVERIFY(!host.peer->resolved(id));
            QVERIFY(host.outcomes.isEmpty());
            QCOMPARE(host.call("decision.resolve", {{"decision", id}, {"approve", false}}).value("accepted"),
                     QJsonValue(true));
            return;
        }
        QCOMPARE(info.value("auto_merge_at").toDouble() - info.value("created_at").toDouble(), 1.0);
        QVERIFY(host.waitResolved(id, 10000));
        QCOMPARE(host.peer->resolved(id)->value("by").toString(), QString("countdown"));
        QCOMPARE(host.peer->resolved(id)->value("outcome").toString(), QString("merged"));
        QCOMPARE(host.outcomes.size(), 1);
        QVERIFY(host.outcomes.first().cleanupRequested);
        QCOMPARE(host.repo.headParents(), 2);
    }

    // A countdown longer than any date can hold (the owner's way of saying "never") must
    // not read as one already over: clients see its end ahead, and nothing merges.
    void countdownBeyondAnyDate()
    {
        Host host("countdown-far");
        QVERIFY(host.project);
        setCountdown(true, qint64(1) << 60);
        const QString headBefore = host.repo.git({"rev-parse", "HEAD"});
        const QString id = host.propose();
        // A countdown already over fires on the next turn of the event loop.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        const QJsonArray listed = host.call("decisions.list").value("decisions").toArray();
        QCOMPARE(listed.size(), 1);
        QVERIFY(!listed.first().toObject().contains("in_flight"));
        QVERIFY(!host.peer->resolved(id));
        const QJsonObject info = host.peer->events("decision.pending").last().value("decision").toObject();
        QVERIFY2(info.value("auto_merge_at").toDouble() > info.value("created_at").toDouble(),
                 QJsonDocument(info).toJson().constData());
        // A client reads the same end, still ahead.
        const std::optional<HostDecisionInfo> decoded = HostDecisionInfo::fromJson(info);
        QVERIFY(decoded && decoded->autoMergeAt);
        QVERIFY(*decoded->autoMergeAt > QDateTime::currentDateTimeUtc());
        QCOMPARE(host.call("decision.resolve", {{"decision", id}, {"approve", false}}).value("accepted"),
                 QJsonValue(true));
        QVERIFY(host.waitResolved(id));
        QCOMPARE(host.peer->resolved(id)->value("outcome").toString(), QString("declined"));
        QCOMPARE(host.repo.git({"rev-parse", "HEAD"}), headBefore);
    }

    // The host's wall clock set back an hour during a countdown (NTP, the owner): the
    // merge still comes when the countdown ends, as the clients, whose clocks did not
    // move, show it. The clock is moved through libfaketime, so the test runs itself
    // again under it; its monotonic clock stays true.
    void countdownAfterTheClockWentBack()
    {
        const QByteArray offsetFile = qgetenv("FAKETIME_TIMESTAMP_FILE");
        if (offsetFile.isEmpty()) {
            const QString library = QStringLiteral("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1");
            if (!QFile::exists(library))
                QSKIP("libfaketime is not installed (Debian package faketime)");
            const QString offset = TestHome::makeDir("clock-back-offset") + "/offset";
            QVERIFY(GitRepoFixture::writeFile(offset, "+0\n"));
            QProcess self;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("LD_PRELOAD", library);
            env.insert("FAKETIME_TIMESTAMP_FILE", offset);
            env.insert("FAKETIME_NO_CACHE", "1");
            env.insert("FAKETIME_DONT_FAKE_MONOTONIC", "1");
            self.setProcessEnvironment(env);
            self.setProcessChannelMode(QProcess::MergedChannels);
            self.start(QCoreApplication::applicationFilePath(),
                       {"--class", "HostDecisionsTest", "countdownAfterTheClockWentBack"});
            QVERIFY(self.waitForFinished(120000));
            QVERIFY2(self.exitStatus() == QProcess::NormalExit && self.exitCode() == 0, self.readAll().constData());
            return;
        }
        Host host("countdown-clock-back");
        QVERIFY(host.project);
        setCountdown(true, 3);
        const QString id = host.propose();
        QVERIFY(!id.isEmpty());
        QVERIFY(GitRepoFixture::writeFile(QString::fromLocal8Bit(offsetFile), "-3600\n"));
        QVERIFY(host.waitResolved(id, 30000));
        QCOMPARE(host.peer->resolved(id)->value("by").toString(), QString("countdown"));
        QCOMPARE(host.repo.headParents(), 2);
    }

    // Held, the countdown stops and the decision is told again without it; a client's
    // answer still works, and one without "cleanup" asks for the clean-up.
    void holdThenResolve()
    {
        Host host("hold");
        QVERIFY(host.project);
        setCountdown(true, 1);
        const QString id = host.propose();
        QCOMPARE(host.call("decision.hold", {{"decision", id}}), QJsonObject({{"held", true}}));
        const QList<QJsonObject> pending = host.peer->events("decision.pending");
        QCOMPARE(pending.size(), 2);
        const QJsonObject again = pending.last().value("decision").toObject();
        QCOMPARE(again.value("id").toString(), id);
        QVERIFY(!again.contains("auto_merge_at"));
        QTest::qWait(1600);
        QVERIFY(!host.peer->resolved(id));
        QCOMPARE(host.call("decision.resolve", {{"decision", id}, {"approve", true}}).value("accepted"), QJsonValue(true));
        QVERIFY(host.waitResolved(id));
        QCOMPARE(host.peer->resolved(id)->value("outcome").toString(), QString("merged"));
        QVERIFY(host.outcomes.first().cleanupRequested);
    }

    // Two quick approvals: the second finds the merge under way; once it has ended, the
    // decision is gone.
    void busyThenGone()
    {
        Host host("busy");
        QVERIFY(host.project);
        const QString id = host.propose();
        QCOMPARE(host.call("decision.resolve", {{"decision", id}, {"approve", true}, {"cleanup", false}}),
                 QJsonObject({{"accepted", true}}));
        const QJsonArray listed = host.call("decisions.list").value("decisions").toArray();
        QCOMPARE(listed.size(), 1);
        QCOMPARE(listed.first().toObject().value("in_flight"), QJsonValue(true));
        QVERIFY(!listed.first().toObject().contains("auto_merge_at"));
        QCOMPARE(host.call("decision.resolve", {{"decision", id}, {"approve", true}}).value("error").toString(),
                 "decision " + id + " is already being carried out");
        QVERIFY(host.waitResolved(id));
        QCOMPARE(host.call("decision.resolve", {{"decision", id}, {"approve", true}}).value("error").toString(),
                 "no pending decision " + id);
        QCOMPARE(host.call("decision.hold", {{"decision", id}}).value("error").toString(), "no pending decision " + id);
        QCOMPARE(host.outcomes.size(), 1);
        QVERIFY(!host.outcomes.first().cleanupRequested);
    }

    // A merge whose git says nothing and leaves no error fails with "git error".
    void silentFailure()
    {
        Host host("silent");
        QVERIFY(host.project);
        auto git = std::make_shared<FixedGit>();
        git->run.status = 1;
        host.runtime.decisions().setGitRunnerForTesting(git);
        const QString id = host.propose();
        host.call("decision.resolve", {{"decision", id}, {"approve", true}});
        QVERIFY(host.waitResolved(id));
        QCOMPARE(host.peer->resolved(id)->value("error").toString(), QString("git error"));
        QCOMPARE(host.outcomes.first(), ReviewOutcome::failed("git error"));
    }

    // The argument checks of the decision operations.
    void badArguments_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("error");
        QTest::newRow("resolve without approve") << "decision.resolve" << QJsonObject{{"decision", "X"}}
                                                 << "bad arguments: 'decision' and 'approve' are required";
        QTest::newRow("resolve with a text approve")
            << "decision.resolve" << QJsonObject{{"decision", "X"}, {"approve", "yes"}}
            << "bad arguments: 'decision' and 'approve' are required";
        QTest::newRow("resolve unknown") << "decision.resolve" << QJsonObject{{"decision", "X"}, {"approve", true}}
                                         << "no pending decision X";
        QTest::newRow("hold without decision") << "decision.hold" << QJsonObject{{"decision", 3}}
                                               << "bad arguments: 'decision' is required";
        QTest::newRow("diff without decision") << "decision.diff" << QJsonObject{}
                                               << "bad arguments: no pending merge decision with that id";
        QTest::newRow("diff unknown") << "decision.diff" << QJsonObject{{"decision", "X"}}
                                      << "bad arguments: no pending merge decision with that id";
    }
    void badArguments()
    {
        QFETCH(QString, op);
        QFETCH(QJsonObject, args);
        QFETCH(QString, error);
        Host host("bad-args");
        QVERIFY(host.project);
        QCOMPARE(host.call(op, args).value("error").toString(), error);
    }

    // A close confirmation asked from another thread waits for the client's answer; the
    // main thread is never made to wait.
    void confirmFromAThread_data()
    {
        QTest::addColumn<bool>("approve");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("approved") << true << "approved";
        QTest::newRow("declined") << false << "declined";
    }
    void confirmFromAThread()
    {
        QFETCH(bool, approve);
        QFETCH(QString, outcome);
        Host host("confirm");
        QVERIFY(host.project);
        Confirmation asked(host.project, "Close sub-agent “w1”?");
        QVERIFY(QTest::qWaitFor([&] { return !host.peer->events("decision.pending").isEmpty(); }, 5000));
        const QJsonObject info = host.peer->events("decision.pending").first().value("decision").toObject();
        QCOMPARE(info.value("kind").toString(), QString("close"));
        QCOMPARE(info.value("title").toString(), QString("Close sub-agent “w1”?"));
        for (const char *key : {"branch", "into", "base", "worktree", "auto_merge_at", "in_flight"})
            QVERIFY2(!info.contains(key), key);
        const QString id = info.value("id").toString();
        // A close decision has no diff.
        QCOMPARE(host.call("decision.diff", {{"decision", id}}).value("error").toString(),
                 QString("bad arguments: no pending merge decision with that id"));
        QTest::qWait(200);
        QCOMPARE(asked.answer.load(), -1);
        QCOMPARE(host.call("decision.resolve", {{"decision", id}, {"approve", approve}}).value("accepted"),
                 QJsonValue(true));
        asked.thread.join();
        QCOMPARE(asked.answer.load(), approve ? 1 : 0);
        QCOMPARE(host.peer->resolved(id)->value("outcome").toString(), outcome);

        // On the main thread the question cannot be answered: no, at once, nothing raised.
        const qsizetype raised = host.peer->events("decision.pending").size();
        QVERIFY(!host.project->confirmOrchestratorAction("t", "m", "Close"));
        QCOMPARE(host.peer->events("decision.pending").size(), raised);
    }

    // Closing the project declines what waits and leaves the merge under way to finish.
    void projectClosed()
    {
        Host host("closed");
        QVERIFY(host.project);
        const QString merging = host.propose();
        Confirmation asked(host.project, "Close sub-agent “w2”?");
        QVERIFY(QTest::qWaitFor([&] { return host.peer->events("decision.pending").size() == 2; }, 5000));
        const QString waiting = host.peer->events("decision.pending").last().value("decision").toObject().value("id").toString();
        // The merge's answer comes back through the main thread: it is still in flight
        // when the project closes just after.
        QCOMPARE(host.call("decision.resolve", {{"decision", merging}, {"approve", true}}).value("accepted"),
                 QJsonValue(true));
        QVERIFY(!host.runtime.closeProject(host.repo.root));
        const std::optional<QJsonObject> declined = host.peer->resolved(waiting);
        QVERIFY(declined);
        QCOMPARE(declined->value("outcome").toString(), QString("declined"));
        QCOMPARE(declined->value("by").toString(), QString("project-closed"));
        QVERIFY(!host.peer->resolved(merging));
        asked.thread.join();
        QCOMPARE(asked.answer.load(), 0);
        QVERIFY(host.waitResolved(merging));
        QCOMPARE(host.peer->resolved(merging)->value("outcome").toString(), QString("merged"));
        QCOMPARE(host.outcomes.size(), 1);
        QCOMPARE(host.outcomes.first().kind, ReviewOutcome::Kind::merged);
    }

    // The close tool's question reaches the main thread only after the owner has closed
    // the project there: it is answered no, and no decision is left for the clients to
    // show. The main thread runs nothing between the ask and the close, so the question
    // always lands late, however the threads are scheduled.
    void projectClosedBeforeTheQuestionLands()
    {
        std::optional<Confirmation> asked; // joined after the runtime, which answers what it still holds
        Host host("closed-early");
        QVERIFY(host.project);
        asked.emplace(host.project->orchestratorConfirmation("Close sub-agent “w3”?", "m", "Close"));
        QVERIFY(!host.runtime.closeProject(host.repo.root));
        QTRY_COMPARE_WITH_TIMEOUT(asked->answer.load(), 0, 20000);
        QCOMPARE(host.call("decisions.list").value("decisions").toArray(), QJsonArray());
        QCOMPARE(host.peer->events("decision.pending").size(), 0);
    }

    // "decisions.list" covers every project, oldest first, whatever project is named.
    void listAcrossProjects()
    {
        Host first("list-a");
        QVERIFY(first.project);
        MergeProject other;
        QVERIFY(other.make("list-b"));
        const auto opened = first.runtime.openProject(other.root, false);
        QVERIFY(std::holds_alternative<HostProject *>(opened));
        const QString a = first.propose();
        QTest::qWait(5);
        std::get<HostProject *>(opened)->presentAgentMergeReview(other.worktree, other.branch, other.root,
                                                                 [](const ReviewOutcome &) {});
        const QJsonArray listed =
            first.call("decisions.list", {{"project", first.repo.root}}).value("decisions").toArray();
        QCOMPARE(listed.size(), 2);
        QCOMPARE(listed.at(0).toObject().value("id").toString(), a);
        QCOMPARE(listed.at(1).toObject().value("project").toString(), other.root);
    }

    // A review diff of exactly 2 MiB goes whole; one byte more is cut to 2 MiB.
    void diffBound_data()
    {
        QTest::addColumn<int>("extra");
        QTest::addColumn<bool>("truncated");
        QTest::newRow("exactly 2 MiB") << 0 << false;
        QTest::newRow("one byte more") << 1 << true;
    }
    void diffBound()
    {
        QFETCH(int, extra);
        QFETCH(bool, truncated);
        Host host("diff");
        QVERIFY(host.project);
        const QString file = host.repo.worktree + "/big.txt";
        const QByteArray line(99, 'x');
        QByteArray content;
        for (int i = 0; i < 20000; ++i)
            content += line + '\n';
        QVERIFY(GitRepoFixture::writeFile(file, content));
        QVERIFY(GitRepoFixture::commitAll(host.repo.worktree, "big"));
        const qsizetype size = WorktreeManager().reviewDiff(host.repo.worktree, "main").text.toUtf8().size();
        const qsizetype wanted = HostDecisions::maxDiffBytes + extra;
        QVERIFY(size < wanted);
        // Lengthening the first line lengthens the diff by as much and nothing else.
        content.insert(0, QByteArray(wanted - size, 'y'));
        QVERIFY(GitRepoFixture::writeFile(file, content));
        QVERIFY(GitRepoFixture::commitAll(host.repo.worktree, "bigger"));
        QCOMPARE(WorktreeManager().reviewDiff(host.repo.worktree, "main").text.toUtf8().size(), wanted);

        const QString id = host.propose();
        const QJsonObject diff = host.call("decision.diff", {{"decision", id}});
        QCOMPARE(diff.value("decision").toString(), id);
        QCOMPARE(diff.value("base").toString(), QString("main"));
        QCOMPARE(diff.value("truncated").toBool(), truncated);
        QCOMPARE(diff.value("diff").toString().toUtf8().size(), HostDecisions::maxDiffBytes);
        // The decision itself is untouched.
        QCOMPARE(host.call("decisions.list").value("decisions").toArray().size(), 1);
    }

    // A merge request once the runtime is gone is declined at once, without a decision.
    void runtimeGone()
    {
        MergeProject repo;
        QVERIFY(repo.make("gone"));
        std::shared_ptr<HostProject> project;
        {
            HostRuntime runtime(TestHome::makeDir("gone-config"), nullptr);
            project = std::make_shared<HostProject>(repo.root, nullptr, &runtime);
        }
        QList<ReviewOutcome> outcomes;
        project->presentAgentMergeReview(repo.worktree, repo.branch, repo.root,
                                         [&](const ReviewOutcome &outcome) { outcomes << outcome; });
        QCOMPARE(outcomes, QList<ReviewOutcome>{ReviewOutcome::declined()});
        bool answer = true;
        std::thread([&] { answer = project->confirmOrchestratorAction("t", "m", "Close"); }).join();
        QVERIFY(!answer);
    }
};

QRVN_TEST(HostDecisionsTest)
} // namespace TestFile_HostDecisionsTest

#include "HostDecisionsTest.moc"
