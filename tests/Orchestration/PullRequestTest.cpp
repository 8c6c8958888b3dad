/*
 * Runs the pull request step against real git repositories, a local bare origin and a shell script
 * standing in for gh. Each test builds a project, calls performCreatePR with a command runner,
 * then inspects three things: the returned JSON, the refs that reached origin, and the argv file
 * the script leaves when it runs. That file's absence proves gh was never started. Wrapped runners
 * limit gh's time or slip in a commit just as the push begins. Two smaller tests cover URL
 * extraction and the push arguments without running any command.
 */
#include "MergeProject.h"
#include "Orchestration/OrchestrationService.h"
#include "Orchestration/SystemPRCommandRunner.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_PullRequestTest {
namespace {

// A fake gh: records its folder and arguments, one a line, then prints and exits as told.
QString fakeGh(const QString &folder, const QString &script)
{
    const QString path = folder + QStringLiteral("/gh");
    // The first redirection truncates argv and the later ones append, so the file describes the
    // latest run only: folder first, then the arguments. It is written beside the script, found
    // through $0, and before the row's own commands run, so it exists even when those fail or
    // hang.
    const QByteArray text = "#!/bin/sh\npwd > \"$(dirname \"$0\")/argv\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\" "
                            ">> \"$(dirname \"$0\")/argv\"; done\n"
                            + script.toUtf8() + "\n";
    GitRepoFixture::writeFile(path, text);
    // Adds the owner's execute bit to the present permissions; without it the script could not be
    // started directly.
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
    return path;
}

// The worker's project with a local bare "origin" the branch can reach.
bool withOrigin(MergeProject &project, const QString &name)
{
    // The project must exist before origin can be added to it. The steps stop at the first failure
    // and return false, which the callers turn into a test failure.
    if (!project.make(name))
        return false;
    const QString origin = TestHome::makeDir(name + QStringLiteral("-origin.git"));
    return GitRepoFixture::git(origin, {"init", "-q", "--bare"}).exitCode == 0
        && GitRepoFixture::git(project.root, {"remote", "add", "origin", origin}).exitCode == 0;
}

// The row's limit is for gh alone: a push to a local origin on a loaded machine may take
// longer than the two seconds a hanging gh is given, and would time out in its place.
class GhLimitedRunner : public PRCommandRunning
{
public:
    GhLimitedRunner(QString gh, double limit)
        : m_gh(std::move(gh))
        , m_ghRunner(limit)
    {
    }
    // Chooses by comparing the executable with the gh path given at construction, so the same
    // string must be passed to performCreatePR. Anything else, git included, goes to the runner
    // with its default limit.
    Run run(const QString &executable, const QStringList &arguments, const QString &directory) const override
    {
        return (executable == m_gh ? m_ghRunner : m_otherRunner).run(executable, arguments, directory);
    }

private:
    QString m_gh;
    SystemPRCommandRunner m_ghRunner;
    SystemPRCommandRunner m_otherRunner;
};

// A worker that commits the moment the push starts, after the check that the branch
// still stands where the owner reviewed it.
class CommitsBeforePushRunner : public PRCommandRunning
{
public:
    // The worktree must have the branch under test checked out, because a commit made there is
    // what moves that branch.
    explicit CommitsBeforePushRunner(QString worktree)
        : m_worktree(std::move(worktree))
    {
    }
    Run run(const QString &executable, const QStringList &arguments, const QString &directory) const override
    {
        // Looks for "push" as a whole argument, so a branch name that merely contains the word
        // does not trigger it. The flag limits this to one successful commit, however many pushes
        // follow.
        if (arguments.contains(QStringLiteral("push")) && !m_moved) {
            m_moved = GitRepoFixture::writeFile(m_worktree + QStringLiteral("/unseen.txt"), "unseen\n")
                && GitRepoFixture::commitAll(m_worktree, QStringLiteral("unseen"));
        }
        // The real command runs only after the commit is in place, so git sees a branch that has
        // already moved.
        return m_runner.run(executable, arguments, directory);
    }
    // Mutable because run() is const in the interface. The test reads it afterwards to confirm
    // that the race really took place.
    mutable bool m_moved = false;

private:
    QString m_worktree;
    SystemPRCommandRunner m_runner;
};

} // namespace

class PullRequestTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void createPR_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<double>("limit");
        QTest::addColumn<bool>("ghGone");
        // Only the listed keys are compared, so a row can leave out parts that vary, such as the
        // error text when gh is missing.
        QTest::addColumn<QJsonObject>("expected"); // the result's keys that matter
        const QString pr7 = QStringLiteral("https://github.com/o/r/pull/7");
        // The output keeps both printed lines but loses the final line break that echo adds.
        QTest::newRow("created with address")
            << "echo 'Creating pull request'; echo " + pr7 << 120.0 << false
            << QJsonObject{{"created", true}, {"url", pr7}, {"output", QString("Creating pull request\n" + pr7)}};
        QTest::newRow("created without address") << QStringLiteral("echo done") << 120.0 << false
                                                 << QJsonObject{{"created", true}, {"output", "done"}};
        // A failing exit code alone does not make this an error: the message that a request
        // already exists turns it into "exists", with the address taken from stderr.
        QTest::newRow("exists")
            << QStringLiteral("echo 'a pull request already exists:' >&2; echo https://github.com/o/r/pull/3 >&2; exit 1")
            << 120.0 << false
            << QJsonObject{{"created", false}, {"exists", true}, {"url", "https://github.com/o/r/pull/3"}};
        // Contrast with the row above: gh fails and prints an address, but nothing says a request
        // exists. It must stay an error, and the address must not be offered as "url".
        QTest::newRow("failure naming another address")
            << QStringLiteral("echo 'see https://github.com/o/r/issues'; exit 1") << 120.0 << false
            << QJsonObject{{"created", false}, {"stage", "gh"}, {"error", "see https://github.com/o/r/issues"}};
        QTest::newRow("failure") << QStringLiteral("echo 'HTTP 401: Bad credentials' >&2; exit 1") << 120.0 << false
                                 << QJsonObject{{"created", false}, {"stage", "gh"}, {"error", "HTTP 401: Bad credentials"}};
        // exec replaces the shell with sleep, so stopping the started process stops the sleep
        // itself and leaves no child holding the output open. The limit of 2.0 appears in the
        // message as "2s".
        QTest::newRow("hangs past the limit") << QStringLiteral("exec sleep 60") << 2.0 << false
                                              << QJsonObject{{"created", false}, {"stage", "gh"},
                                                             {"error", "timed out after 2s"}};
        QTest::newRow("gh gone") << QStringLiteral("exit 0") << 120.0 << true
                                 << QJsonObject{{"created", false}, {"stage", "gh"}};
    }
    void createPR()
    {
        QFETCH(QString, script);
        QFETCH(double, limit);
        QFETCH(bool, ghGone);
        QFETCH(QJsonObject, expected);
        MergeProject project;
        QVERIFY(withOrigin(project, QStringLiteral("pr")));
        const QString tools = TestHome::makeDir(QStringLiteral("pr-tools"));
        QString gh = fakeGh(tools, script);
        if (ghGone) {
            // Created and then removed, so the path looks plausible but starting it fails.
            QVERIFY(QFile::remove(gh));
        }
        // The runner is built with the same gh path that is passed as an argument; otherwise the
        // row's limit would not apply. No reviewed commit is given here, so this test covers the
        // call without that check.
        const QJsonObject result = OrchestrationService::performCreatePR(
            project.branch, QStringLiteral("main"), project.root, QStringLiteral("feature"),
            QStringLiteral("One-click PR"), gh, GhLimitedRunner(gh, limit));
        for (auto it = expected.begin(); it != expected.end(); ++it)
            QVERIFY2(result.value(it.key()) == it.value(), qPrintable(it.key() + ": " + QJsonDocument(result).toJson()));
        // The loop above checks only keys that are expected, so an unwanted address needs its own
        // check.
        if (!expected.contains(QStringLiteral("url")))
            QVERIFY(!result.contains(QStringLiteral("url")));
        // The text of a failed start is left open; it only has to be there.
        if (ghGone)
            QVERIFY(!result.value(QStringLiteral("error")).toString().isEmpty());

        // The branch reached origin before gh ran, whatever gh did.
        const QString origin = GitRepoFixture::gitOut(project.root, {"remote", "get-url", "origin"});
        QVERIFY(!GitRepoFixture::gitOut(origin, {"rev-parse", "refs/heads/" + project.branch}).isEmpty());
        if (!ghGone) {
            // Splitting on line breaks keeps "One-click PR" as one entry despite its space.
            // Skipping empty parts removes the piece after the last line break.
            const QStringList argv =
                QString::fromUtf8(GitRepoFixture::readFile(tools + QStringLiteral("/argv"))).split('\n', Qt::SkipEmptyParts);
            QCOMPARE(argv.value(0), project.root);
            QCOMPARE(argv.mid(1), (QStringList{"pr", "create", "--head", project.branch, "--base", "main", "--title",
                                               "feature", "--body", "One-click PR"}));
        }
    }

    // No origin: the push fails and gh never runs; a name like an option runs nothing.
    void nothingReachesGh_data()
    {
        QTest::addColumn<bool>("origin");
        // An empty branch or base column value needs care: an empty branch means the project's
        // real branch is used, while base is passed on as it stands.
        QTest::addColumn<QString>("branch");
        QTest::addColumn<QString>("base");
        QTest::newRow("no origin") << false << QString() << QStringLiteral("main");
        QTest::newRow("branch like an option") << true << QStringLiteral("--mirror") << QStringLiteral("main");
        QTest::newRow("base like an option") << true << QString() << QStringLiteral("-x");
    }
    void nothingReachesGh()
    {
        QFETCH(bool, origin);
        QFETCH(QString, branch);
        QFETCH(QString, base);
        MergeProject project;
        // Both paths create the project; only withOrigin adds a remote.
        QVERIFY(origin ? withOrigin(project, QStringLiteral("pr-none")) : project.make(QStringLiteral("pr-none")));
        const QString tools = TestHome::makeDir(QStringLiteral("pr-none-tools"));
        const QString gh = fakeGh(tools, QStringLiteral("exit 0"));
        const QJsonObject result = OrchestrationService::performCreatePR(
            branch.isEmpty() ? project.branch : branch, base, project.root, QStringLiteral("t"), QStringLiteral("b"), gh,
            SystemPRCommandRunner());
        // The default of true makes a missing "created" key fail, where a plain toBool() would
        // read it as false and pass.
        QCOMPARE(result.value(QStringLiteral("created")).toBool(true), false);
        // The refused names report the "push" stage as well, although no push has taken place.
        QCOMPARE(result.value(QStringLiteral("stage")).toString(), QStringLiteral("push"));
        QVERIFY(!result.value(QStringLiteral("error")).toString().isEmpty());
        QVERIFY(!QFile::exists(tools + QStringLiteral("/argv")));
        if (origin) {
            const QString url = GitRepoFixture::gitOut(project.root, {"remote", "get-url", "origin"});
            // Looks for refs of any kind, not just the branch, since a "--mirror" taken as an
            // option would publish all of them.
            QVERIFY(GitRepoFixture::gitOut(url, {"for-each-ref"}).isEmpty());
        }
    }

    void extractPRURL_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("url"); // empty: none
        QTest::newRow("alone") << "https://github.com/o/r/pull/1" << "https://github.com/o/r/pull/1";
        // The address ends at whitespace, here a tab, so "more" is not part of it.
        QTest::newRow("after text on the line") << "see https://x.test/a\tmore" << "https://x.test/a";
        // An address counts only when it begins a word; "url:" directly in front of it rules it
        // out.
        QTest::newRow("glued to text") << "url:https://x.test/a" << "";
        QTest::newRow("first of two") << "https://a.test/1\nhttps://b.test/2" << "https://a.test/1";
        QTest::newRow("trailing characters belong") << "https://x.test/pull/3." << "https://x.test/pull/3.";
        QTest::newRow("plain http not taken") << "http://x.test/a" << "";
        QTest::newRow("empty") << "" << "";
    }
    void extractPRURL()
    {
        QFETCH(QString, output);
        QFETCH(QString, url);
        // No address and an empty one both become an empty string here, so the table needs only
        // one notation for "none".
        QCOMPARE(OrchestrationService::extractPRURL(output).value_or(QString()), url);
    }

    void pushWords()
    {
        // The "--" before the branch ends git's options, so a name starting with a dash could not
        // be read as one.
        QCOMPARE(OrchestrationService::pushArguments(QStringLiteral("quorvane/x"), QStringLiteral("/r")),
                 (QStringList{"-c", "core.fsmonitor=false", "-C", "/r", "push", "-u", "origin", "--", "quorvane/x"}));
        // With a commit given, the refspec names commit and destination separately:
        // "abc123:refs/heads/quorvane/x". The full refs/heads/ form is needed because git cannot
        // infer from a bare commit id that a new name should be a branch.
        QCOMPARE(OrchestrationService::pushArguments(QStringLiteral("quorvane/x"), QStringLiteral("/r"),
                                                     QStringLiteral("abc123")),
                 (QStringList{"-c", "core.fsmonitor=false", "-C", "/r", "push", "-u", "origin", "--",
                              "abc123:refs/heads/quorvane/x"}));
    }

    // What goes out is what the owner reviewed: a branch moved before the push is refused,
    // and one moved while the push starts still publishes only the reviewed commit, with
    // the upstream a push of the branch sets.
    void publishesOnlyTheReviewedCommit_data()
    {
        QTest::addColumn<bool>("movedBeforeTheCheck");
        QTest::addColumn<bool>("tracksOneBranch"); // as a clone of one branch does
        QTest::newRow("moved before the check") << true << false;
        QTest::newRow("moved as the push starts") << false << false;
        QTest::newRow("moved as the push starts, origin's main alone tracked") << false << true;
    }
    void publishesOnlyTheReviewedCommit()
    {
        QFETCH(bool, movedBeforeTheCheck);
        QFETCH(bool, tracksOneBranch);
        MergeProject project;
        QVERIFY(withOrigin(project, QStringLiteral("pr-reviewed")));
        // Narrows fetching to main, so origin has no remote-tracking ref for the worker's branch.
        // Setting the upstream must therefore work without one.
        if (tracksOneBranch)
            QCOMPARE(GitRepoFixture::git(project.root, {"config", "remote.origin.fetch",
                                                        "+refs/heads/main:refs/remotes/origin/main"})
                         .exitCode,
                     0);
        // Taken before any further commit, so it stands for the state the owner saw.
        const QString reviewed = GitRepoFixture::gitOut(project.root, {"rev-parse", "refs/heads/" + project.branch});
        QVERIFY(!reviewed.isEmpty());
        const QString tools = TestHome::makeDir(QStringLiteral("pr-reviewed-tools"));
        const QString gh = fakeGh(tools, QStringLiteral("echo https://github.com/o/r/pull/9"));
        CommitsBeforePushRunner runner(project.worktree);
        if (movedBeforeTheCheck) {
            // Commits through the worktree before the call, so the branch no longer matches the
            // reviewed commit when it is checked.
            QVERIFY(GitRepoFixture::writeFile(project.worktree + QStringLiteral("/late.txt"), "late\n"));
            QVERIFY(GitRepoFixture::commitAll(project.worktree, QStringLiteral("late")));
        }
        const QJsonObject result = OrchestrationService::performCreatePR(
            project.branch, QStringLiteral("main"), project.root, QStringLiteral("t"), QStringLiteral("b"), gh, runner,
            reviewed);
        const QString origin = GitRepoFixture::gitOut(project.root, {"remote", "get-url", "origin"});
        // With -q and --verify a ref that does not exist prints nothing, which lets the refused
        // case compare against an empty string.
        const QString published = GitRepoFixture::gitOut(origin, {"rev-parse", "-q", "--verify", "refs/heads/" + project.branch});
        if (movedBeforeTheCheck) {
            QCOMPARE(result.value(QStringLiteral("stage")).toString(), QStringLiteral("push"));
            QVERIFY2(result.value(QStringLiteral("error")).toString().contains(
                         QStringLiteral("has moved since the review")),
                     qPrintable(result.value(QStringLiteral("error")).toString()));
            QCOMPARE(published, QString());
            QVERIFY(!QFile::exists(tools + QStringLiteral("/argv")));
            // The remaining checks assume a push happened, and here neither the push nor gh may
            // have run.
            return;
        }
        // Without this the test could pass with no race at all, since an unmoved branch would also
        // publish the reviewed commit.
        QVERIFY(runner.m_moved);
        QVERIFY2(result.value(QStringLiteral("created")).toBool(), qPrintable(QJsonDocument(result).toJson()));
        // The branch in the project now points at the "unseen" commit, so equality here shows that
        // the push used the commit id and not the branch name.
        QCOMPARE(published, reviewed);
        // Reads the upstream straight from the configuration, because in the narrowed row there is
        // no tracking ref to resolve it through. Both the merge ref and the remote are needed for
        // git to know the branch's upstream.
        QCOMPARE(GitRepoFixture::gitOut(project.root, {"config", "--get", "branch." + project.branch + ".merge"}),
                 "refs/heads/" + project.branch);
        QCOMPARE(GitRepoFixture::gitOut(project.root, {"config", "--get", "branch." + project.branch + ".remote"}),
                 QStringLiteral("origin"));
    }
};

QRVN_TEST(PullRequestTest)
} // namespace TestFile_PullRequestTest

#include "PullRequestTest.moc"
