#include "FakeTool.h"
#include "GitRepoFixture.h"
#include "GitRunner.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "WorktreeManager.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TestFile_WorktreeManagerTest {
using namespace GitRepoFixture;
using Worktree = WorktreeManager::Worktree;

namespace {
// A stand-in for git that appends the folder after "-C" (its 4th word, after our
// "-c core.fsmonitor=false") to a log and runs the given shell body.
QString standInGit(const QString &log, const QByteArray &body)
{
    // The folder is logged before the body runs, so a call that then fails or sleeps is recorded
    // as well. The log's path stands in single quotes in the script and must not contain one.
    return FakeTool::write(TestHome::makeDir(QStringLiteral("fake-git")) + QStringLiteral("/git"),
                           "printf '%s\\n' \"$4\" >> '" + log.toUtf8() + "'\n" + body);
}

// One entry per git call, in the order of the calls. The row in which git never runs expects an
// empty list from here.
QStringList logLines(const QString &log)
{
    return QString::fromUtf8(readFile(log)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Restores the real git and the real executable folder when a test row ends.
struct SeamGuard
{
    // A failing QVERIFY or QCOMPARE returns from the test at once, so the reset sits in a
    // destructor, which runs on that way out too.
    ~SeamGuard()
    {
        GitRunner::setExecutableForTesting({});
        WorktreeManager::setApplicationDirForTesting({});
    }
};

// One line per worktree: path, branch, first seven characters of the commit, and "bare" or
// nothing. Missing parts stay empty, so a detached worktree at /a reads "/a||1111111|".
QString dump(const QList<Worktree> &list)
{
    QStringList lines;
    for (const Worktree &w : list)
        lines << QStringLiteral("%1|%2|%3|%4").arg(w.path, w.branch, w.head.left(7), w.isBare ? "bare" : "");
    return lines.join(QLatin1Char('\n'));
}

// The full hash of the checked-out commit; tests that compare with dump() shorten it to seven
// characters.
QString head(const QString &dir)
{
    return gitOut(dir, {QStringLiteral("rev-parse"), QStringLiteral("HEAD")});
}
}


// The slots run one after the other in the same process, so static state and environment changes
// reach from one test into the next. Rows come from the slot of the same name ending in _data.
class WorktreeManagerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Removing .gitconfig matters for creation(): one of its scenarios points core.hooksPath at a
    // failing hook and leaves the file behind. Without this, later checkouts in other tests would
    // fail through that hook.
    void cleanup()
    {
        GitRunner::setExecutableForTesting({});
        WorktreeManager::setApplicationDirForTesting({});
        QFile::remove(TestHome::path() + QStringLiteral("/.gitconfig"));
    }

    // ---- listing --------------------------------------------------------------------

    void listingOfRealRepositories()
    {
        const QString repo = makeRepo(QStringLiteral("listing"));
        QVERIFY2(!repo.isEmpty(), "the fixture could not make its repository");
        const QString h = head(repo);
        const QString detached = repo + QStringLiteral("/.quorvane/worktrees/detached");
        const QString locked = repo + QStringLiteral("/.quorvane/worktrees/locked");
        QCOMPARE(git(repo, {"worktree", "add", "-q", "--detach", detached}).exitCode, 0);
        QCOMPARE(git(repo, {"worktree", "add", "-q", "-b", "quorvane/locked", locked}).exitCode, 0);
        // The reason contains a line feed and words that look like lines of the listing. Read
        // carelessly it would start a worktree named "line" or change the entry's branch.
        QCOMPARE(git(repo, {"worktree", "lock", "--reason", "worktree line\nwith branch refs/heads/x", locked}).exitCode, 0);

        WorktreeManager m;
        // The three worktrees stand on the same commit, so only path and branch tell them apart;
        // the detached one has an empty branch.
        QCOMPARE(dump(m.runWorktreeList(repo)),
                 QStringLiteral("%1|main|%2|\n%3||%2|\n%4|quorvane/locked|%2|")
                     .arg(repo, h.left(7), detached, locked));

        // A bare repository lists itself as a bare entry, then its worktrees.
        const QString bare = TestHome::makeDir(QStringLiteral("bare")) + QStringLiteral("/r.git");
        QCOMPARE(git(repo, {"clone", "-q", "--bare", repo, bare}).exitCode, 0);
        const QString fromBare = TestHome::makeDir(QStringLiteral("from-bare")) + QStringLiteral("/wt");
        QCOMPARE(git(bare, {"worktree", "add", "-q", fromBare, "main"}).exitCode, 0);
        // The bare entry has neither branch nor commit, only its path and the mark.
        QCOMPARE(dump(m.runWorktreeList(bare)),
                 QStringLiteral("%1|||bare\n%2|main|%3|").arg(bare, fromBare, h.left(7)));

        // A folder outside a repository gives an empty list, not an error.
        QCOMPARE(m.runWorktreeList(TestHome::makeDir(QStringLiteral("not-a-repo"))).size(), 0);
    }

    // git before 2.36 knows no `worktree list -z` and says so with its usage status. The
    // listing, the repository root seen from a worker's worktree, git in that worktree
    // (which asks the repository whether it knows it) and the worktree's removal (which
    // first lists what lies inside it) must work there as with a newer git.
    void olderGitWithoutNulEndedListing()
    {
        const QString repo = makeRepo(QStringLiteral("older-git"));
        QVERIFY2(!repo.isEmpty(), "the fixture could not make its repository");
        WorktreeManager m;
        // Made while the real git is still in use, so the steps below start from a proper worktree
        // and only the listing differs.
        const WorktreeManager::Creation c = m.createWorktree(QStringLiteral("task"), std::nullopt, repo);
        QVERIFY2(!c.error, qPrintable(c.error ? c.error->text : QString()));
        const QString h = head(repo).left(7);

        SeamGuard guard;
        // Refuses just the NUL-ended listing, with the status git uses for wrong usage, and hands
        // every other call to the real git. The blanks put around the arguments let the pattern
        // match the option even when it comes last.
        GitRunner::setExecutableForTesting(FakeTool::write(
            TestHome::makeDir(QStringLiteral("git-2.34")) + QStringLiteral("/git"),
            "case \" $* \" in *' worktree list --porcelain -z '*)\n"
            "  echo \"error: unknown switch \\`z'\" >&2; exit 129;;\nesac\n"
            "exec /usr/bin/git \"$@\"\n"));

        QCOMPARE(dump(m.runWorktreeList(repo)),
                 QStringLiteral("%1|main|%2|\n%3|quorvane/task|%2|").arg(repo, h, c.path));
        QCOMPARE(WorktreeManager::resolveRepoRoot(c.path), std::optional<QString>(repo));
        const ProcessRunner::Result status = GitRunner::run(
            {QStringLiteral("-C"), c.path, QStringLiteral("status"), QStringLiteral("--porcelain")},
            GitRunner::Limit::status);
        QVERIFY2(status.exitCode == 0, qPrintable(status.stdErr));
        // Removal needs a listing to find worktrees inside the target, so it has to fall back to
        // the older form as well, or it could not go on.
        const std::optional<WorktreeError> removed = m.removeWorktree(repo, c.path);
        QVERIFY2(!removed, qPrintable(removed ? removed->text : QString()));
        QVERIFY(!QFileInfo::exists(c.path));
    }

    void listingParse_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QString>("expected");
        // The last entry is closed by the end of the output, with no blank line after it. The same
        // row shows that a branch without refs/heads/ in front is kept as it is.
        QTest::newRow("no final line feed")
            << QByteArray("worktree /a\nHEAD 1111111\nbranch refs/heads/main\n\nworktree /b\nHEAD 2222222\nbranch quorvane/b")
            << "/a|main|1111111|\n/b|quorvane/b|2222222|";
        // The branch line comes after the locked and prunable lines and still belongs to /a, so
        // lines the parser has no use for must be skipped without closing the entry.
        QTest::newRow("detached, locked and prunable lines neither start nor end an entry")
            << QByteArray("worktree /a\nHEAD 1111111\ndetached\nlocked\nprunable gitdir file points to non-existent location\n"
                          "locked reason here\nbranch refs/heads/x\n\n")
            << "/a|x|1111111|";
        QTest::newRow("bare entry") << QByteArray("worktree /r.git\nbare\n\n") << "/r.git|||bare";
        // The entry's folder cannot be turned into text, and with no other entry the list is
        // empty.
        QTest::newRow("not UTF-8 gives nothing") << QByteArray("worktree /a\xff\n") << "";
        // Only the entry with the undecodable folder is dropped. A replaced character in a path
        // would name a folder that does not exist, so no path is better than a wrong one.
        QTest::newRow("a later entry whose folder is not UTF-8 is left out")
            << QByteArray("worktree /a\nHEAD 1111111\nbranch refs/heads/main\n\nworktree /caf\xe9\nHEAD 2222222\n"
                          "branch refs/heads/x\n\nworktree /c\nHEAD 3333333\nbranch refs/heads/y\n\n")
            << "/a|main|1111111|\n/c|y|3333333|";
        // A branch is treated more gently than a folder: the bad byte becomes U+FFFD and the
        // worktree stays in the list, since its path is still good.
        QTest::newRow("a branch that is not UTF-8 keeps its entry")
            << QByteArray("worktree /a\nHEAD 1111111\nbranch refs/heads/caf\xe9\n\nworktree /b\nHEAD 2222222\n"
                          "branch refs/heads/main\n\n")
            << QStringLiteral("/a|caf\uFFFD|1111111|\n/b|main|2222222|");
        // 1500 entries with long names, built together with the expected text. In the expected
        // line "%1" stands twice, and a single arg() fills both places.
        QByteArray big;
        QStringList bigExpected;
        for (int i = 0; i < 1500; ++i) {
            const QByteArray n = QByteArray::number(i);
            big += "worktree /repo/.quorvane/worktrees/a-rather-long-worktree-name-" + n
                + "\nHEAD 0123456789abcdef0123456789abcdef01234567\nbranch refs/heads/quorvane/w" + n + "\n\n";
            bigExpected << QStringLiteral("/repo/.quorvane/worktrees/a-rather-long-worktree-name-%1|quorvane/w%1|0123456|").arg(i);
        }
        // 64 KiB is what a Linux pipe holds by default. A reader that waited for git to exit
        // before reading would hang on more than that, so the row must stay above the limit to be
        // of use.
        QVERIFY(big.size() > 64 * 1024);
        QTest::newRow("output above 64 KiB") << big << bigExpected.join(QLatin1Char('\n'));
    }
    void listingParse()
    {
        QFETCH(QByteArray, output);
        QFETCH(QString, expected);
        SeamGuard guard;
        const QString dir = TestHome::makeDir(QStringLiteral("canned"));
        // The listing is asked for NUL-ended (-z): the same lines, each ended by a NUL.
        writeFile(dir + QStringLiteral("/out"), QByteArray(output).replace('\n', '\0'));
        GitRunner::setExecutableForTesting(standInGit(dir + QStringLiteral("/log"), "cat '" + dir.toUtf8() + "/out'\n"));
        WorktreeManager m;
        QCOMPARE(dump(m.runWorktreeList(dir)), expected);
    }

    // ---- detection ------------------------------------------------------------------

    void detectionFromAGivenFolder()
    {
        const QString a = makeRepo(QStringLiteral("detect-a"));
        QVERIFY2(!a.isEmpty(), "the fixture could not make its repository");
        const QString b = makeRepo(QStringLiteral("detect-b"));
        QVERIFY2(!b.isEmpty(), "the fixture could not make its repository");
        const QString outside = TestHome::makeDir(QStringLiteral("outside"));
        const QString oldCwd = QDir::currentPath();
        QDir::setCurrent(b); // a fall-back to the current folder would find b
        WorktreeManager m;
        // Given with a slash at the end, yet the root comes back without one, as git prints it.
        m.detectRepoRoot(a + QStringLiteral("/"));
        QCOMPARE(m.repoRoot(), std::optional<QString>(a));
        // Detection also creates the folder that will hold the worktrees.
        QVERIFY(QFileInfo(a + QStringLiteral("/.quorvane/worktrees")).isDir());

        // A given folder outside any repository leaves the earlier root in place, and the current
        // folder, which lies in b, is not tried instead. A folder that does not exist is treated
        // the same way below.
        m.detectRepoRoot(outside);
        QCOMPARE(m.repoRoot(), std::optional<QString>(a));
        QVERIFY(!QFileInfo::exists(b + QStringLiteral("/.quorvane")));
        m.detectRepoRoot(outside + QStringLiteral("/missing"));
        QCOMPARE(m.repoRoot(), std::optional<QString>(a));
        QDir::setCurrent(oldCwd);
        // Only a repository that was really detected counts as pruned, so b is absent although it
        // was the current folder all along.
        QCOMPARE(m.prunedRoots(), QSet<QString>{a});
    }

    void detectionPrunesOncePerRepository()
    {
        const QString repo = makeRepo(QStringLiteral("prune"));
        QVERIFY2(!repo.isEmpty(), "the fixture could not make its repository");
        // Adds a worktree and deletes its folder behind git's back. git goes on listing it until a
        // prune, so the listing shows whether a prune took place.
        auto staleWorktree = [&](const QString &name) {
            const QString path = TestHome::makeDir(QStringLiteral("stale")) + QLatin1Char('/') + name;
            git(repo, {"worktree", "add", "-q", "-b", name, path});
            QDir(path).removeRecursively();
            return path;
        };
        const QString first = staleWorktree(QStringLiteral("s1"));
        WorktreeManager m;
        m.detectRepoRoot(repo);
        QVERIFY(!dump(m.runWorktreeList(repo)).contains(first));
        const QString second = staleWorktree(QStringLiteral("s2"));
        // The second detection by the same manager must not prune again, so s2, which went stale
        // in between, is still listed.
        m.detectRepoRoot(repo);
        QVERIFY(dump(m.runWorktreeList(repo)).contains(second));
        QCOMPARE(m.prunedRoots().size(), 1);
    }

    // The owner moved (or copied) the project folder, worktrees and all, between runs.
    void detectionReconnectsWorktreesOfAMovedProject_data()
    {
        QTest::addColumn<bool>("copied"); // the first folder stays where it was
        QTest::newRow("moved: its worktrees are reconnected, work kept") << false;
        QTest::newRow("copied: the original keeps its worktrees") << true;
    }
    void detectionReconnectsWorktreesOfAMovedProject()
    {
        QFETCH(bool, copied);
        const QString repo = makeRepo(QStringLiteral("before-move"));
        QVERIFY2(!repo.isEmpty(), "the fixture could not make its repository");
        const QString tail = QStringLiteral("/.quorvane/worktrees/task");
        // A base other than the default, so that the record checked after the move cannot be a
        // mere fall-back to main.
        QCOMPARE(git(repo, {"branch", "develop"}).exitCode, 0);
        // Made by a temporary manager. The one used below starts without any state, like a new run
        // of the application after the move.
        const WorktreeManager::Creation made = WorktreeManager().createWorktree(QStringLiteral("task"), QStringLiteral("develop"), repo);
        QVERIFY2(!made.error, qPrintable(made.error ? made.error->text : QString()));
        QCOMPARE(made.path, repo + tail);
        QVERIFY(writeFile(repo + tail + QStringLiteral("/staged.txt"), "work\n"));
        // What is staged lives in the worktree's index inside the repository's git folder. Making
        // the worktree anew would lose it, so finding the file still staged proves that the old
        // worktree was joined up again.
        QCOMPARE(git(repo + tail, {"add", "staged.txt"}).exitCode, 0);
        // git prints folders with symbolic links resolved, so the expected path has to be
        // canonical before it can be compared.
        const QString moved =
            QFileInfo(TestHome::makeDir(QStringLiteral("after-move"))).canonicalFilePath() + QStringLiteral("/project");
        if (copied)
            QCOMPARE(ProcessRunner::runAndWait(QStringLiteral("/bin/cp"), {QStringLiteral("-a"), repo, moved}).exitCode, 0);
        else
            QVERIFY(QDir().rename(repo, moved));

        WorktreeManager m;
        m.detectRepoRoot(moved);
        QCOMPARE(m.repoRoot(), std::optional<QString>(moved));
        if (copied) {
            // The copy's worktree still names the original's: git's own repair would hand the
            // original's worktree to the copy.
            QVERIFY(dump(m.runWorktreeList(repo)).contains(repo + tail + QStringLiteral("|quorvane/task")));
            // The original must still own its worktree, with the staged file, after the copy was
            // opened.
            QCOMPARE(gitOut(repo + tail, {"status", "--porcelain"}), QStringLiteral("A  staged.txt"));
        } else {
            QVERIFY2(dump(m.runWorktreeList(moved)).contains(moved + tail + QStringLiteral("|quorvane/task")),
                     qPrintable(dump(m.runWorktreeList(moved))));
            QCOMPARE(gitOut(moved + tail, {"status", "--porcelain"}), QStringLiteral("A  staged.txt"));
            // Records are stored under the worktree's full path, which has just changed. The base
            // must be found under the new path, so reconnecting has to carry the record along as
            // well.
            QCOMPARE(m.recordedBaseBranch(moved, moved + tail), std::optional<QString>(QStringLiteral("develop")));
        }
    }

    void detectionAttempts_data()
    {
        QTest::addColumn<QString>("given");        // "" for no folder
        QTest::addColumn<int>("appDepth");         // levels of the executable's folder below the home
        QTest::addColumn<QStringList>("expected"); // folders git was asked about, relative to the home
        QTest::newRow("missing folder: git never runs") << "missing" << 0 << QStringList{};
        QTest::newRow("given folder outside a repository ends detection") << "given" << 0 << QStringList{"given"};
        // The empty entry stands for the home itself, used here as the executable's folder.
        // "/ancestors" is replaced in the test by the home's parent folders, whose number depends
        // on the machine.
        QTest::newRow("no folder, shallow executable folder: never /")
            << "" << 0 << QStringList{"cwd", "", "/ancestors"};
        // After the current folder come the executable's own folder, at level 12, and its ten
        // ancestors, levels 11 down to 2. The walk stops there, so level 1 is never asked about.
        QTest::newRow("no folder, deep executable folder: ten ancestors")
            << "" << 12
            << QStringList{"cwd", "d/1/2/3/4/5/6/7/8/9/10/11/12", "d/1/2/3/4/5/6/7/8/9/10/11", "d/1/2/3/4/5/6/7/8/9/10",
                           "d/1/2/3/4/5/6/7/8/9", "d/1/2/3/4/5/6/7/8", "d/1/2/3/4/5/6/7", "d/1/2/3/4/5/6", "d/1/2/3/4/5",
                           "d/1/2/3/4", "d/1/2/3", "d/1/2"};
    }
    void detectionAttempts()
    {
        QFETCH(QString, given);
        QFETCH(int, appDepth);
        QFETCH(QStringList, expected);
        SeamGuard guard;
        // Both folders are made canonical, because the log is compared with paths whose links have
        // been resolved.
        const QString home = QFileInfo(TestHome::path()).canonicalFilePath();
        const QString base = QFileInfo(TestHome::makeDir(QStringLiteral("attempts"))).canonicalFilePath();
        QDir().mkpath(base + QStringLiteral("/cwd"));
        QDir().mkpath(base + QStringLiteral("/given"));
        QString appDir = home;
        if (appDepth > 0) {
            appDir = base + QStringLiteral("/d");
            for (int i = 1; i <= appDepth; ++i)
                appDir += QLatin1Char('/') + QString::number(i);
            QDir().mkpath(appDir);
        }
        const QString log = base + QStringLiteral("/log");
        // Every call is logged and then fails as git does outside a repository, so detection goes
        // through all its candidates and the log shows each of them in order.
        GitRunner::setExecutableForTesting(standInGit(log, "exit 128\n"));
        WorktreeManager::setApplicationDirForTesting(appDir);
        const QString oldCwd = QDir::currentPath();
        QDir::setCurrent(base + QStringLiteral("/cwd"));
        WorktreeManager m;
        m.detectRepoRoot(given.isEmpty() ? std::nullopt : std::optional<QString>(base + QLatin1Char('/') + given));
        // The working folder belongs to the whole process and is put back before the first check
        // that could return early.
        QDir::setCurrent(oldCwd);

        QStringList want;
        // Turns the short names of the row into full paths: "/ancestors" into the home's parents,
        // an empty one into the home, and the rest into folders below the test's own base.
        for (const QString &e : expected) {
            if (e == QLatin1String("/ancestors")) {
                // The home's folders up to, not including, "/" (as an ordinary user the
                // test home lies one level deeper than under root).
                for (QString up = QFileInfo(home).path(); up != QLatin1String("/"); up = QFileInfo(up).path())
                    want << up;
            } else if (e.isEmpty()) {
                want << home;
            } else {
                want << base + QLatin1Char('/') + e;
            }
        }
        // Logged folders are resolved where they exist. One that does not exist has no canonical
        // path and is compared as it was logged.
        QStringList got = logLines(log);
        for (QString &g : got)
            g = QFileInfo(g).canonicalFilePath().isEmpty() ? g : QFileInfo(g).canonicalFilePath();
        QCOMPARE(got, want);
        QVERIFY(!got.contains(QStringLiteral("/")));
        QCOMPARE(m.repoRoot(), std::nullopt);
    }

    void repositoryQueries()
    {
        const QString repo = makeRepo(QStringLiteral("queries"));
        QVERIFY2(!repo.isEmpty(), "the fixture could not make its repository");
        WorktreeManager m;
        // The name has a capital letter, while the branch reported below is quorvane/inner: names
        // are put in lower case when the worktree is made.
        const WorktreeManager::Creation wt = m.createWorktree(QStringLiteral("Inner"), std::nullopt, repo);
        QVERIFY2(!wt.error, qPrintable(wt.error ? wt.error->text : QString()));
        QDir().mkpath(wt.path + QStringLiteral("/sub"));
        // From inside a linked worktree, as from the repository itself: the main repository.
        QCOMPARE(WorktreeManager::resolveRepoRoot(wt.path + QStringLiteral("/sub")), std::optional<QString>(repo));
        QCOMPARE(WorktreeManager::resolveRepoRoot(wt.path), std::optional<QString>(repo));
        QDir().mkpath(repo + QStringLiteral("/inner/dir"));
        QCOMPARE(WorktreeManager::resolveRepoRoot(repo + QStringLiteral("/inner/dir")), std::optional<QString>(repo));
        QCOMPARE(WorktreeManager::resolveRepoRoot(TestHome::makeDir(QStringLiteral("plain"))), std::nullopt);
        QVERIFY(m.isGitRepo(wt.path));
        QVERIFY(!m.isGitRepo(TestHome::makeDir(QStringLiteral("plain"))));
        QCOMPARE(m.detectDefaultBranch(wt.path), std::optional<QString>(QStringLiteral("quorvane/inner")));
        // On a detached HEAD no branch is checked out, so the query gives no value. Creation has
        // to cope with that case by itself; see its "detached" scenario.
        git(repo, {"checkout", "-q", "--detach"});
        QCOMPARE(m.detectDefaultBranch(repo), std::nullopt);
        QVERIFY(!m.hasOriginRemote(repo));
        // Adding a remote only writes to the repository's settings and contacts nothing, so the
        // address need not exist.
        git(repo, {"remote", "add", "origin", "https://example.invalid/x.git"});
        QVERIFY(m.hasOriginRemote(repo));
    }

    void originQueryGivesUpAfterFiveSeconds()
    {
        SeamGuard guard;
        const QString dir = TestHome::makeDir(QStringLiteral("slow-origin"));
        GitRunner::setExecutableForTesting(standInGit(dir + QStringLiteral("/log"), "sleep 30\n"));
        WorktreeManager m;
        QVERIFY(!m.hasOriginRemote(dir));
    }

    // ---- creation -------------------------------------------------------------------

    void creation_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("expectedBase");  // as recorded; "" for no record
        QTest::addColumn<QString>("expectedError"); // a part of the error text; "" for success
        QTest::newRow("new worktree from the current branch") << "plain" << "main" << "";
        QTest::newRow("given base") << "given base" << "develop" << "";
        // HEAD names no branch here, so main is recorded as the base.
        QTest::newRow("detached HEAD gives base main") << "detached" << "main" << "";
        // A new branch cannot be made over an existing one, so creation tries again with the
        // branch as it is. A base recorded earlier is then the better knowledge and must not be
        // overwritten.
        QTest::newRow("branch already exists: second attempt keeps the earlier base")
            << "branch exists, recorded" << "develop" << "";
        QTest::newRow("branch already exists, no record: the base of the request")
            << "branch exists, unrecorded" << "main" << "";
        QTest::newRow("corrupt registry is kept aside and replaced") << "corrupt registry" << "main" << "";
        QTest::newRow("exclude file without a final line feed") << "exclude no lf" << "main" << "";
        // git ignores blanks at the end of a pattern, so the line already does its work and the
        // file must stay byte for byte the same.
        QTest::newRow("exclude file already holding the line, trailing blanks") << "exclude has line" << "main" << "";
        // Blanks at the start belong to the pattern for git, so that line matches nothing useful
        // and the right one still has to be added.
        QTest::newRow("a line with a leading blank excludes nothing for git") << "exclude leading blank" << "main" << "";
        QTest::newRow("repository made without an info folder") << "no info folder" << "main" << "";
        // git makes the worktree, then runs post-checkout and answers with the hook's status:
        // a repository set up for Git LFS on a machine without git-lfs, or an owner's hook.
        QTest::newRow("the repository's post-checkout hook fails") << "failing hook" << "main" << "";
        QTest::newRow("the owner's hooks path: post-checkout fails") << "failing owner's hook" << "main" << "";
        QTest::newRow("branch already exists and the hook fails") << "branch exists, failing hook" << "main" << "";
        QTest::newRow("missing base: git's text, final line feed kept") << "missing base" << "" << "nosuch";
        QTest::newRow("base beginning with - is refused before git") << "dash base" << "" << "refusing base branch '-b'";
    }
    void creation()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, expectedBase);
        QFETCH(QString, expectedError);
        const QString repo = makeRepo(QStringLiteral("create"));
        QVERIFY2(!repo.isEmpty(), "the fixture could not make its repository");
        const QString exclude = repo + QStringLiteral("/.git/info/exclude");
        // The record lies in the git folder and not in the working tree, so it never shows up as a
        // change of the project.
        const QString registry = repo + QStringLiteral("/.git/info/quorvane-worktrees.json");
        const QString path = repo + QStringLiteral("/.quorvane/worktrees/fix-login-form");
        std::optional<QString> base;
        QByteArray excludeBefore = readFile(exclude);
        // Points at the same commit as main. Only the recorded name can tell which of the two
        // served as the base.
        git(repo, {"branch", "develop"});

        if (scenario == QLatin1String("given base")) {
            base = QStringLiteral("develop");
        } else if (scenario == QLatin1String("detached")) {
            // Moves the checked-out branch to another name and makes main again, then detaches
            // HEAD. main exists but is not checked out, so recording it as the base comes from the
            // default and not from HEAD.
            git(repo, {"branch", "-m", "main", "trunk"});
            git(repo, {"branch", "main", "trunk"});
            git(repo, {"checkout", "-q", "--detach", "trunk"});
        } else if (scenario.startsWith(QLatin1String("branch exists"))) {
            // The branch exists without a worktree, so the first attempt, which would make the
            // branch, is refused by git.
            git(repo, {"branch", "quorvane/fix-login-form", "develop"});
            // The tiny createdAt marks the record as the old one: the check of that value further
            // down makes an exception for this scenario alone.
            if (scenario.endsWith(QLatin1String(", recorded")))
                writeFile(registry, "{\"" + path.toUtf8() + "\": {\"baseBranch\": \"develop\", \"createdAt\": 1}}");
        } else if (scenario == QLatin1String("corrupt registry")) {
            writeFile(registry, "{not json");
        } else if (scenario == QLatin1String("exclude no lf")) {
            excludeBefore = "*.log\n# no final line feed";
            writeFile(exclude, excludeBefore);
        } else if (scenario == QLatin1String("exclude has line")) {
            excludeBefore = "*.log\n.quorvane/worktrees  \n";
            writeFile(exclude, excludeBefore);
        } else if (scenario == QLatin1String("exclude leading blank")) {
            excludeBefore = "*.log\n \t.quorvane/worktrees\n";
            writeFile(exclude, excludeBefore);
        } else if (scenario == QLatin1String("no info folder")) {
            // With the folder gone, creation has to make it again before it can write the exclude
            // file or the record. The expected file is then our line and nothing else.
            QDir(repo + QStringLiteral("/.git/info")).removeRecursively();
            excludeBefore.clear();
        } else if (scenario == QLatin1String("failing owner's hook")) {
            const QString hooks = TestHome::makeDir(QStringLiteral("owners-hooks"));
            QVERIFY(!FakeTool::write(hooks + QStringLiteral("/post-checkout"), "exit 1\n").isEmpty());
            // Written to the home's settings, so the hook applies to every repository there.
            // cleanup() removes the file after the row.
            QVERIFY(writeFile(TestHome::path() + QStringLiteral("/.gitconfig"),
                              "[core]\n\thooksPath = " + hooks.toUtf8() + "\n"));
        } else if (scenario == QLatin1String("missing base")) {
            base = QStringLiteral("nosuch");
        } else if (scenario == QLatin1String("dash base")) {
            base = QStringLiteral("-b");
        }

        // Matches the two scenarios with a hook in the repository itself. "failing owner's hook"
        // does not end this way and was set up above with a hook elsewhere.
        if (scenario.endsWith(QLatin1String("failing hook"))) {
            QVERIFY(!FakeTool::write(repo + QStringLiteral("/.git/hooks/post-checkout"),
                                     "echo \"This repository is configured for Git LFS but 'git-lfs' was not found "
                                     "on your path.\" >&2\nexit 2\n")
                         .isEmpty());
        }

        // One millisecond early, so that an event written within the same millisecond still counts
        // as later.
        const QDateTime since = QDateTime::currentDateTimeUtc().addMSecs(-1);
        WorktreeManager m;
        const WorktreeManager::Creation c = m.createWorktree(QStringLiteral("Fix login form"), base, repo);
        if (!expectedError.isEmpty()) {
            QVERIFY(c.error);
            QCOMPARE(c.error->kind, WorktreeError::Kind::creationFailed);
            QVERIFY2(c.error->text.contains(expectedError), qPrintable(c.error->text));
            QVERIFY(c.error->localizedDescription().startsWith(QStringLiteral("Worktree creation failed: ")));
            // A failed creation leaves neither a folder nor a record; otherwise a later listing
            // could show a base for a worktree that was never made.
            QVERIFY(!QFileInfo::exists(path));
            QVERIFY(!QFileInfo::exists(registry));
            const QList<DiagEvent> events = eventsSince(since, QStringLiteral("worktree_create_failed"));
            if (scenario == QLatin1String("missing base")) {
                // git's words are passed on untouched, final line feed included, while the event
                // carries the branch and the error as separate details.
                QVERIFY(c.error->text.endsWith(QLatin1Char('\n')));
                QCOMPARE(events.size(), 1);
                QCOMPARE(events.first().details().value("branch"), QStringLiteral("quorvane/fix-login-form"));
                QVERIFY(events.first().details().value("git_error").contains(QStringLiteral("'nosuch'")));
            }
            return;
        }
        QVERIFY2(!c.error, qPrintable(c.error ? c.error->text : QString()));
        QCOMPARE(c.path, path);
        // A hook that fails after the checkout does not make the creation fail, but it is reported
        // once. Without a hook in the scenario there must be no such event.
        QCOMPARE(eventsSince(since, QStringLiteral("worktree_hook_failed")).size(),
                 scenario.contains(QLatin1String("hook")) ? 1 : 0);
        QCOMPARE(gitOut(path, {"branch", "--show-current"}), QStringLiteral("quorvane/fix-login-form"));
        QCOMPARE(m.recordedBaseBranch(repo, path), std::optional<QString>(expectedBase));
        // Records are found by the exact text of the path, so the same folder with a slash at the
        // end has none. Callers must pass the path as creation returned it.
        QCOMPARE(m.recordedBaseBranch(repo, path + QLatin1Char('/')), std::nullopt);
        // The unreadable record file is kept under another name with its content unchanged, and a
        // new one takes its place.
        if (scenario == QLatin1String("corrupt registry"))
            QCOMPARE(readFile(registry + QStringLiteral(".bad")), QByteArray("{not json"));
        const QJsonObject reg = QJsonDocument::fromJson(readFile(registry)).object();
        // One key only, the new worktree's path, so nothing from a corrupt file is carried over.
        QCOMPARE(reg.keys(), QStringList{path});
        QVERIFY(reg.value(path).toObject().value("createdAt").toDouble() > 1e9
                || scenario.endsWith(QLatin1String(", recorded")));

        // Works out the file expected afterwards. Content without a final line feed gets one
        // first, so "# no final line feed" stays a line of its own and our pattern is not glued to
        // its end.
        QByteArray wantExclude = excludeBefore;
        if (scenario != QLatin1String("exclude has line")) {
            if (!wantExclude.isEmpty() && !wantExclude.endsWith('\n'))
                wantExclude += '\n';
            wantExclude += ".quorvane/worktrees\n";
        }
        QCOMPARE(readFile(exclude), wantExclude);
        // Lists untracked files one by one, so an empty answer means that the new worktree's
        // folder is really excluded.
        QCOMPARE(gitOut(repo, {"status", "--porcelain", "--untracked-files=all"}), QString());

        // A second creation of the same name reuses the worktree without git worktree add.
        const QByteArray regBefore = readFile(registry);
        // A different spelling that leads to the same branch name, with another base. The existing
        // worktree is returned, and the unchanged record shows that the new base was ignored.
        const WorktreeManager::Creation again = m.createWorktree(QStringLiteral("fix/login_form"), QStringLiteral("develop"), repo);
        QCOMPARE(again.path, path);
        QVERIFY(!again.error);
        QCOMPARE(readFile(registry), regBefore);
    }

    // git makes the new branch before it checks the folder out and keeps it when the
    // checkout fails: a failed creation must leave no branch of its own behind (the next
    // try would otherwise read "a branch named ... already exists" instead of the reason),
    // and must not touch a branch that was there before.
    void failedCreationLeavesNoBranch_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("expectedError"); // a part of the error text
        QTest::newRow("a folder of the owner's at the path") << "folder" << "already exists";
        QTest::newRow("a required filter that is not installed (Git LFS)") << "filter" << "no-such-filter-tool";
        QTest::newRow("a branch there before is kept") << "branch before" << "already exists";
    }
    void failedCreationLeavesNoBranch()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, expectedError);
        const QString repo = makeRepo(QStringLiteral("failed-create"));
        QVERIFY2(!repo.isEmpty(), "the fixture could not make its repository");
        const QString path = repo + QStringLiteral("/.quorvane/worktrees/fix-login-form");
        if (scenario == QLatin1String("filter")) {
            QVERIFY(writeFile(repo + QStringLiteral("/.gitattributes"), "*.bin filter=big\n"));
            QVERIFY(writeFile(repo + QStringLiteral("/data.bin"), "pointer\n"));
            QVERIFY(commitAll(repo, QStringLiteral("big files")));
            // Set after the commit on purpose: with the filter already configured, committing
            // data.bin would need the missing tool. Now only the checkout of the new worktree runs
            // into it.
            QCOMPARE(git(repo, {"config", "filter.big.process", "no-such-filter-tool filter-process"}).exitCode, 0);
            QCOMPARE(git(repo, {"config", "filter.big.required", "true"}).exitCode, 0);
        } else {
            // A file of the owner's makes the folder non-empty, and git refuses to put a worktree
            // into such a folder.
            QVERIFY(writeFile(path + QStringLiteral("/notes.txt"), "the owner's\n"));
        }
        if (scenario == QLatin1String("branch before"))
            QCOMPARE(git(repo, {"branch", "quorvane/fix-login-form"}).exitCode, 0);
        // Compared after each attempt: empty where the creation would have made the branch, and
        // one line where the branch was there before.
        const QString branchesBefore = gitOut(repo, {"branch", "--list", "quorvane/*"});

        WorktreeManager m;
        // Tried twice, because a branch left over from the first attempt would only show in the
        // second, as a different error.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const WorktreeManager::Creation c = m.createWorktree(QStringLiteral("Fix login form"), std::nullopt, repo);
            QVERIFY(c.error);
            QCOMPARE(c.error->kind, WorktreeError::Kind::creationFailed);
            QVERIFY2(c.error->text.contains(expectedError), qPrintable(c.error->text));
            QCOMPARE(gitOut(repo, {"branch", "--list", "quorvane/*"}), branchesBefore);
        }
        if (scenario != QLatin1String("filter"))
            QCOMPARE(readFile(path + QStringLiteral("/notes.txt")), QByteArray("the owner's\n"));
    }

    // The owner deletes a worktree's folder by hand (a file manager, rm -rf in a tab) and
    // later asks for a worktree of the same name in the same run of the application: git
    // still lists the old one until it is pruned. Handing back its path started the
    // session in a folder that no longer exists, and the agent never ran.
    void creationWhereTheFolderWasDeleted_data()
    {
        QTest::addColumn<bool>("locked");
        QTest::newRow("checked out again, its commits with it") << false;
        QTest::newRow("locked worktree: refused, git's lock respected") << true;
    }
    void creationWhereTheFolderWasDeleted()
    {
        QFETCH(bool, locked);
        const QString repo = makeRepo(QStringLiteral("deleted-folder"));
        QVERIFY2(!repo.isEmpty(), "the fixture could not make its repository");
        WorktreeManager m;
        const WorktreeManager::Creation first = m.createWorktree(QStringLiteral("Fix login form"), std::nullopt, repo);
        QVERIFY2(!first.error, qPrintable(first.error ? first.error->text : QString()));
        // Committed before the folder goes, so the branch is the only place that still has the
        // file.
        QVERIFY(writeFile(first.path + QStringLiteral("/work.txt"), "done\n"));
        QVERIFY(commitAll(first.path, QStringLiteral("work")));
        // Locked while the folder still exists. The reason is the kind git's lock is meant for, a
        // worktree on a medium that is not always there, so a missing folder does not mean that it
        // is gone for good.
        if (locked)
            QCOMPARE(git(repo, {"worktree", "lock", "--reason", "on a stick", first.path}).exitCode, 0);
        QVERIFY(QDir(first.path).removeRecursively());
        // Another worktree whose folder is away is not this creation's business.
        const WorktreeManager::Creation away = m.createWorktree(QStringLiteral("away"), std::nullopt, repo);
        QVERIFY2(!away.error, qPrintable(away.error ? away.error->text : QString()));
        QVERIFY(QDir(away.path).removeRecursively());

        const WorktreeManager::Creation again = m.createWorktree(QStringLiteral("Fix login form"), std::nullopt, repo);
        if (locked) {
            QVERIFY(again.error);
            QCOMPARE(again.error->kind, WorktreeError::Kind::creationFailed);
            // The error must name the folder and say that it is locked, so that the owner can see
            // what to undo. Neither the folder nor git's entry may have changed.
            QVERIFY2(again.error->text.contains(first.path) && again.error->text.contains(QStringLiteral("locked")),
                     qPrintable(again.error->text));
            QVERIFY(!QFileInfo::exists(first.path));
            QVERIFY(dump(m.runWorktreeList(repo)).contains(first.path));
            return;
        }
        QVERIFY2(!again.error, qPrintable(again.error ? again.error->text : QString()));
        QCOMPARE(again.path, first.path);
        QVERIFY(QFileInfo(again.path).isDir());
        QCOMPARE(gitOut(again.path, {"branch", "--show-current"}), QStringLiteral("quorvane/fix-login-form"));
        // The file can only come from the commit on the old branch, which proves that the branch
        // was checked out again and not started afresh.
        QVERIFY(QFileInfo::exists(again.path + QStringLiteral("/work.txt")));
        QCOMPARE(m.recordedBaseBranch(repo, again.path), std::optional<QString>(QStringLiteral("main")));
        // A general prune would have dropped this entry too. Only the entry in the way of this
        // creation may be cleared.
        QVERIFY(dump(m.runWorktreeList(repo)).contains(away.path));
    }

    // An exclude file that cannot be read may hold any number of the owner's patterns:
    // the worktree is still made, and the file is left as it is rather than replaced by a
    // file holding our line alone.
    void unreadableExcludeFileIsLeftAsItIs()
    {
        if (::geteuid() == 0)
            QSKIP("running as root, which reads a file of mode 000 all the same");
        const QString repo = makeRepo(QStringLiteral("closed-exclude"));
        QVERIFY2(!repo.isEmpty(), "the fixture could not make its repository");
        const QString exclude = repo + QStringLiteral("/.git/info/exclude");
        const QByteArray owners = "*.log\nsecrets/\nbuild-*/\n";
        QVERIFY(writeFile(exclude, owners));
        // Takes away every right to the file during the creation alone. The mode is given back
        // before the first check, since the comparison at the end has to read the file.
        QCOMPARE(::chmod(QFile::encodeName(exclude).constData(), 0), 0);
        WorktreeManager m;
        const WorktreeManager::Creation c = m.createWorktree(QStringLiteral("Fix login form"), std::nullopt, repo);
        ::chmod(QFile::encodeName(exclude).constData(), 0644);
        QVERIFY2(!c.error, qPrintable(c.error ? c.error->text : QString()));
        QVERIFY(QFileInfo(c.path).isDir());
        QCOMPARE(readFile(exclude), owners);
    }

    // git prints the paths of a project folder as they are, line breaks and blanks at the
    // ends included: each must come back as that folder, never as a shorter one, which
    // may be another repository.
    void projectFolderWithAnOddName_data()
    {
        QTest::addColumn<QString>("name");
        // Cut at the line feed, this name would be "proj", which is exactly the decoy repository
        // made in the test. A listing read line by line would thus find a real but wrong
        // repository.
        QTest::newRow("line feed") << "proj\nect";
        QTest::newRow("blank at the end") << "project ";
        QTest::newRow("blank at the start") << " project";
        QTest::newRow("tab and quotes") << "pro\tj 'x' \"y\" $HOME";
        QTest::newRow("leading dash") << "-project";
    }
    void projectFolderWithAnOddName()
    {
        QFETCH(QString, name);
        const QString parent = QFileInfo(TestHome::makeDir(QStringLiteral("odd"))).canonicalFilePath();
        // The folder a careless cut would name instead: a repository of its own.
        const QString decoy = parent + QLatin1Char('/') + name.left(4);
        // The decoy takes the first four characters of the name. It has to be a repository,
        // because a wrong path to a mere folder would fail loudly instead of quietly giving
        // another root.
        QVERIFY(QDir().mkpath(decoy));
        QCOMPARE(git(decoy, {"init", "-q"}).exitCode, 0);
        const QString repo = parent + QLatin1Char('/') + name;
        QVERIFY(QDir().mkpath(repo));
        QCOMPARE(git(repo, {"init", "-q"}).exitCode, 0);
        QVERIFY(writeFile(repo + QStringLiteral("/README.md"), "hello\n"));
        QVERIFY(commitAll(repo, QStringLiteral("init")));

        WorktreeManager m;
        m.detectRepoRoot(repo);
        QCOMPARE(m.repoRoot(), std::optional<QString>(repo));
        QCOMPARE(WorktreeManager::resolveRepoRoot(repo), std::optional<QString>(repo));

        const WorktreeManager::Creation c = m.createWorktree(QStringLiteral("task"), std::nullopt, repo);
        QVERIFY2(!c.error, qPrintable(c.error ? c.error->text : QString()));
        QCOMPARE(c.path, repo + QStringLiteral("/.quorvane/worktrees/task"));
        // Checked field by field and not through dump(), whose lines would be split by a line feed
        // in the path.
        const QList<Worktree> listed = m.runWorktreeList(repo);
        QCOMPARE(listed.size(), 2);
        QCOMPARE(listed.at(0).path, repo);
        QCOMPARE(listed.at(0).branch, QStringLiteral("main"));
        QCOMPARE(listed.at(1).path, c.path);
        QCOMPARE(listed.at(1).branch, QStringLiteral("quorvane/task"));
        QCOMPARE(WorktreeManager::resolveRepoRoot(c.path), std::optional<QString>(repo));
        QCOMPARE(m.recordedBaseBranch(repo, c.path), std::optional<QString>(QStringLiteral("main")));
        QCOMPARE(gitOut(repo, {"status", "--porcelain", "--untracked-files=all"}), QString());

        // git runs in the worker's worktree: its change is measured there.
        QVERIFY(writeFile(c.path + QStringLiteral("/README.md"), "hello\nworld\n"));
        const std::optional<WorktreeManager::BranchStat> stat = m.branchStat(c.path, QStringLiteral("main"));
        QVERIFY(stat);
        // README.md had one line and now has two, so one insertion shows that git ran in the right
        // folder.
        QCOMPARE(stat->uncommitted.insertions, 1);
        QVERIFY(!m.removeWorktree(repo, c.path));
        QVERIFY(!QFileInfo::exists(c.path));
        // The decoy still lists only itself, so no worktree was registered in the wrong
        // repository.
        QCOMPARE(gitOut(decoy, {"worktree", "list", "--porcelain"}).count(QStringLiteral("worktree ")), 1);
    }

    void creationInLinkedWorktreeAndSubmodule_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("linked worktree as the project") << "linked";
        QTest::newRow("submodule as the project") << "submodule";
    }
    void creationInLinkedWorktreeAndSubmodule()
    {
        QFETCH(QString, kind);
        const QString main = makeRepo(QStringLiteral("outer"));
        QVERIFY2(!main.isEmpty(), "the fixture could not make its repository");
        QString project;
        QString gitDir;
        if (kind == QLatin1String("linked")) {
            project = QFileInfo(TestHome::makeDir(QStringLiteral("linked"))).canonicalFilePath() + QStringLiteral("/wt");
            QCOMPARE(git(main, {"worktree", "add", "-q", "-b", "side", project}).exitCode, 0);
            // A linked worktree shares info/exclude with its repository, so the line is expected
            // in the main .git and not in the worktree's private folder.
            gitDir = main + QStringLiteral("/.git");
        } else {
            const QString sub = makeRepo(QStringLiteral("inner"));
            QVERIFY2(!sub.isEmpty(), "the fixture could not make its repository");
            QCOMPARE(git(main, {"submodule", "add", "-q", sub, "lib"}).exitCode, 0);
            project = main + QStringLiteral("/lib");
            // git keeps the git folder of a submodule under the outer repository's modules, and
            // the exclude file has to be written there.
            gitDir = main + QStringLiteral("/.git/modules/lib");
        }
        // In both kinds .git is a file that points elsewhere. Joining "/.git/info/exclude" to the
        // project's path would therefore lead nowhere, which is what this test guards against.
        QVERIFY(QFileInfo(project + QStringLiteral("/.git")).isFile());
        WorktreeManager m;
        const WorktreeManager::Creation c = m.createWorktree(QStringLiteral("task"), std::nullopt, project);
        QVERIFY2(!c.error, qPrintable(c.error ? c.error->text : QString()));
        QVERIFY(readFile(gitDir + QStringLiteral("/info/exclude")).contains(".quorvane/worktrees\n"));
        // The base is the branch checked out in the project itself: "side" in the linked worktree,
        // and the submodule's own main, not the branch of the repository around it.
        const QString base = kind == QLatin1String("linked") ? QStringLiteral("side") : QStringLiteral("main");
        QCOMPARE(m.recordedBaseBranch(project, c.path), std::optional<QString>(base));
        // Asked for several at once (as a listing asks), the same record; a path without
        // one is left out.
        const QHash<QString, QString> bases = m.recordedBaseBranches(project, {project, c.path});
        QCOMPARE(bases, (QHash<QString, QString>{{c.path, base}}));
        QCOMPARE(gitOut(project, {"status", "--porcelain", "--untracked-files=all"}), QString());
    }

    // The root the project window's prompts and a spawn resolve for a project, and the
    // worktree made there. git lists the first worktree of a repository whose git folder
    // lies elsewhere (a submodule's under the outer .git/modules, one made with
    // --separate-git-dir) at that git folder, not at its working tree: taken as the root,
    // the worktree was made inside the git folder.
    void repositoryRootOfAProject_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("rootIsProject"); // else the repository that holds the project
        QTest::newRow("linked worktree: its repository") << "linked" << false;
        QTest::newRow("submodule: its own folder") << "submodule" << true;
        QTest::newRow("git folder elsewhere: the working tree") << "separate" << true;
        QTest::newRow("worktree of a bare repository: its own folder") << "bare" << true;
    }
    void repositoryRootOfAProject()
    {
        QFETCH(QString, kind);
        QFETCH(bool, rootIsProject);
        const QString main = makeRepo(QStringLiteral("holder"));
        QVERIFY2(!main.isEmpty(), "the fixture could not make its repository");
        const QString scratch = QFileInfo(TestHome::makeDir(QStringLiteral("projects"))).canonicalFilePath();
        QString project;
        if (kind == QLatin1String("linked")) {
            project = scratch + QStringLiteral("/wt");
            QCOMPARE(git(main, {"worktree", "add", "-q", "-b", "side", project}).exitCode, 0);
        } else if (kind == QLatin1String("submodule")) {
            const QString sub = makeRepo(QStringLiteral("lib-source"));
            QVERIFY2(!sub.isEmpty(), "the fixture could not make its repository");
            QCOMPARE(git(main, {"submodule", "add", "-q", sub, "lib"}).exitCode, 0);
            project = main + QStringLiteral("/lib");
        } else if (kind == QLatin1String("separate")) {
            project = scratch + QStringLiteral("/work");
            QVERIFY(QDir().mkpath(project));
            // Leaves only a .git file in the working tree and puts the repository itself next to
            // it, in store.git.
            QCOMPARE(git(project, {"init", "-q", "--separate-git-dir", scratch + QStringLiteral("/store.git")}).exitCode, 0);
            QVERIFY(writeFile(project + QStringLiteral("/README.md"), "hello\n"));
            QVERIFY(commitAll(project, QStringLiteral("init")));
        } else {
            // A bare repository has no working tree that could be the root, so the checkout made
            // from it has to serve as its own.
            const QString bare = scratch + QStringLiteral("/r.git");
            QCOMPARE(git(main, {"clone", "-q", "--bare", main, bare}).exitCode, 0);
            project = scratch + QStringLiteral("/checkout");
            QCOMPARE(git(bare, {"worktree", "add", "-q", project, "main"}).exitCode, 0);
        }
        const QString expected = rootIsProject ? project : main;
        const std::optional<QString> root = WorktreeManager::resolveRepoRoot(project);
        QCOMPARE(root, std::optional<QString>(expected));
        WorktreeManager m;
        const WorktreeManager::Creation c = m.createWorktree(QStringLiteral("task"), std::nullopt, *root);
        QVERIFY2(!c.error, qPrintable(c.error ? c.error->text : QString()));
        // The worktree must lie below the working tree that was found, not below a git folder.
        QCOMPARE(c.path, expected + QStringLiteral("/.quorvane/worktrees/task"));
        QCOMPARE(gitOut(c.path, {"branch", "--show-current"}), QStringLiteral("quorvane/task"));
        QCOMPARE(gitOut(project, {"status", "--porcelain", "--untracked-files=all"}), QString());
    }

    // ---- removal --------------------------------------------------------------------

    void removal_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::newRow("dirty worktree is removed") << "dirty";
        QTest::newRow("two worktrees sharing a last component: only the named one goes") << "shared name";
        QTest::newRow("GIT_DIR in the environment does not redirect") << "GIT_DIR";
    }
    void removal()
    {
        QFETCH(QString, scenario);
        const QString repo = makeRepo(QStringLiteral("remove"));
        QVERIFY2(!repo.isEmpty(), "the fixture could not make its repository");
        WorktreeManager m;
        const QString target = m.createWorktree(QStringLiteral("same"), std::nullopt, repo).path;
        QVERIFY(!target.isEmpty());
        // A changed file and an untracked one: git refuses to remove such a worktree unless it is
        // forced to, so this removal only succeeds if the manager forces it.
        writeFile(target + QStringLiteral("/README.md"), "changed\n");
        writeFile(target + QStringLiteral("/untracked.txt"), "new\n");
        QString other;
        if (scenario == QLatin1String("shared name")) {
            // git also accepts the last part of a worktree's path as its name. With two folders
            // called "same" that is ambiguous, so the full path must be what decides.
            other = QFileInfo(TestHome::makeDir(QStringLiteral("elsewhere"))).canonicalFilePath() + QStringLiteral("/same");
            QCOMPARE(git(repo, {"worktree", "add", "-q", "-b", "other", other}).exitCode, 0);
        }
        const QString decoy = makeRepo(QStringLiteral("decoy"));
        QVERIFY2(!decoy.isEmpty(), "the fixture could not make its repository");
        // With GIT_DIR set, git uses that repository and no longer looks for one from the folder
        // it is started in. It is unset right after the call, before any check can return, as the
        // whole process shares the environment.
        if (scenario == QLatin1String("GIT_DIR"))
            qputenv("GIT_DIR", (decoy + QStringLiteral("/.git")).toUtf8());
        const std::optional<WorktreeError> error = m.removeWorktree(repo, target);
        qunsetenv("GIT_DIR");
        QVERIFY2(!error, qPrintable(error ? error->text : QString()));
        QVERIFY(!QFileInfo::exists(target));
        const QString listing = dump(m.runWorktreeList(repo));
        QVERIFY(!listing.contains(target));
        if (!other.isEmpty())
            QVERIFY(listing.contains(other) && QFileInfo::exists(other));
        // Removing a worktree keeps its branch, and with it the work committed there.
        QCOMPARE(gitOut(repo, {"branch", "--list", "quorvane/same"}), QStringLiteral("quorvane/same"));
    }

    // A window that opened a worker's worktree as a project makes its own workers' worktrees
    // inside it. Removing the outer one (the sidebar, or the clean-up after a merge) must
    // not take an inner worker's uncommitted files with it.
    void removalSparesAWorktreeInsideIt_data()
    {
        QTest::addColumn<QString>("inner");
        QTest::newRow("made by the manager in the worktree opened as a project") << "managed";
        QTest::newRow("added by hand deeper inside") << "by hand";
    }
    void removalSparesAWorktreeInsideIt()
    {
        QFETCH(QString, inner);
        const QString repo = makeRepo(QStringLiteral("nested"));
        QVERIFY2(!repo.isEmpty(), "the fixture could not make its repository");
        WorktreeManager m;
        const WorktreeManager::Creation outer = m.createWorktree(QStringLiteral("outer"), std::nullopt, repo);
        QVERIFY2(!outer.error, qPrintable(outer.error ? outer.error->text : QString()));
        QString innerPath;
        if (inner == QLatin1String("managed")) {
            // The outer worktree is passed as the project, so the inner one lands in its
            // .quorvane/worktrees folder, where git status does not show it.
            const WorktreeManager::Creation made = m.createWorktree(QStringLiteral("inner"), std::nullopt, outer.path);
            QVERIFY2(!made.error, qPrintable(made.error ? made.error->text : QString()));
            innerPath = made.path;
        } else {
            innerPath = outer.path + QStringLiteral("/deep/er/wt");
            // Two folders deep and made by git directly, so the manager cannot know of it from its
            // own records or from the usual place.
            QCOMPARE(git(repo, {"worktree", "add", "-q", "-b", "by-hand", innerPath}).exitCode, 0);
        }
        QVERIFY(innerPath.startsWith(outer.path + QLatin1Char('/')));
        writeFile(innerPath + QStringLiteral("/precious.txt"), "not yet committed\n");

        const std::optional<WorktreeError> error = m.removeWorktree(repo, outer.path);
        QVERIFY(error);
        QCOMPARE(error->kind, WorktreeError::Kind::removeFailed);
        // The inner folder is named in the error, so the owner knows what to deal with first.
        QVERIFY2(error->text.contains(QFileInfo(innerPath).canonicalFilePath()), qPrintable(error->text));
        QCOMPARE(readFile(innerPath + QStringLiteral("/precious.txt")), QByteArray("not yet committed\n"));
        QVERIFY(QFileInfo(outer.path).isDir());

        // With the inner one gone, the outer one goes as before.
        QVERIFY(!m.removeWorktree(repo, innerPath));
        QVERIFY(!m.removeWorktree(repo, outer.path));
        QVERIFY(!QFileInfo::exists(outer.path));
    }

    // git lists a worktree named in bytes that are not UTF-8 as it is, and the worktree
    // list leaves such an entry out: inside the one removed, it must still be seen.
    void removalSparesAWorktreeNamedInOtherBytes()
    {
        const QString repo = makeRepo(QStringLiteral("nested-bytes"));
        QVERIFY2(!repo.isEmpty(), "the fixture could not make its repository");
        WorktreeManager m;
        const WorktreeManager::Creation outer = m.createWorktree(QStringLiteral("outer"), std::nullopt, repo);
        QVERIFY2(!outer.error, qPrintable(outer.error ? outer.error->text : QString()));
        // Runs a script with the outer worktree as $1; the extra "sh" fills $0. A process that
        // does not finish in 30 s or crashes gives -1, which no expected status equals.
        const auto shell = [&](const QString &script) {
            QProcess sh;
            sh.setWorkingDirectory(repo);
            sh.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script, QStringLiteral("sh"), outer.path});
            return sh.waitForFinished(30000) && sh.exitStatus() == QProcess::NormalExit ? sh.exitCode() : -1;
        };
        // The byte is made by printf inside the shell, octal 351 being E9, because an argument
        // passed as text would reach git encoded as UTF-8.
        QCOMPARE(shell(QStringLiteral("inner=\"$1/caf$(printf '\\351')\" && git worktree add -q -b latin \"$inner\" && "
                                      "echo kept > \"$inner/precious.txt\"")),
                 0);
        const std::optional<WorktreeError> error = m.removeWorktree(repo, outer.path);
        QVERIFY(error);
        QCOMPARE(error->kind, WorktreeError::Kind::removeFailed);
        // Looks for the file through the shell again, since a text path cannot name its folder.
        // Status 0 means that it exists and still has its content.
        QCOMPARE(shell(QStringLiteral("grep -q kept \"$1/caf$(printf '\\351')/precious.txt\"")), 0);
    }

    // A worktree opened as a project of its own: its sidebar lists it among the
    // repository's worktrees, and removing it there would delete the window's own folder.
    void removalSparesTheProjectFolder()
    {
        const QString repo = makeRepo(QStringLiteral("project-is-worktree"));
        QVERIFY2(!repo.isEmpty(), "the fixture could not make its repository");
        WorktreeManager m;
        const WorktreeManager::Creation made = m.createWorktree(QStringLiteral("opened"), std::nullopt, repo);
        QVERIFY2(!made.error, qPrintable(made.error ? made.error->text : QString()));
        writeFile(made.path + QStringLiteral("/wip.txt"), "not yet committed\n");

        // The same folder is both the project and the target. git would see only a worktree of the
        // repository here, so the manager has to notice it.
        const std::optional<WorktreeError> error = m.removeWorktree(made.path, made.path);
        QVERIFY(error);
        QCOMPARE(error->kind, WorktreeError::Kind::removeFailed);
        QVERIFY2(error->text.contains(QLatin1String("folder of the project")), qPrintable(error->text));
        // Nor from a project in a folder of it, which git would remove as well.
        QVERIFY(QDir().mkpath(made.path + QStringLiteral("/sub")));
        // The project is now a folder inside the target. A mere comparison of the two paths would
        // let this through.
        const std::optional<WorktreeError> fromInside = m.removeWorktree(made.path + QStringLiteral("/sub"), made.path);
        QVERIFY(fromInside);
        QVERIFY2(fromInside->text.contains(QLatin1String("folder of the project")), qPrintable(fromInside->text));
        QCOMPARE(readFile(made.path + QStringLiteral("/wip.txt")), QByteArray("not yet committed\n"));
        // From the project it belongs to, it goes.
        QVERIFY(!m.removeWorktree(repo, made.path));
        QVERIFY(!QFileInfo::exists(made.path));
    }

    void removalFailureNamesRepositoryTargetAndListing()
    {
        const QString repo = makeRepo(QStringLiteral("remove-fail"));
        QVERIFY2(!repo.isEmpty(), "the fixture could not make its repository");
        const QString notAWorktree = TestHome::makeDir(QStringLiteral("plain-folder"));
        const QDateTime since = QDateTime::currentDateTimeUtc().addMSecs(-1);
        WorktreeManager m;
        const std::optional<WorktreeError> error = m.removeWorktree(repo, notAWorktree);
        QVERIFY(error);
        QCOMPARE(error->kind, WorktreeError::Kind::removeFailed);
        // The fixed middle of the message. Before it stands git's own error, after it the plain
        // listing, so text and order are both pinned down here.
        const QString marker = QStringLiteral("\n\nQuorvane repoRoot: %1\nTarget name: %2\n\nGit's view of worktrees:\n")
                                   .arg(repo, notAWorktree);
        const qsizetype at = error->text.indexOf(marker);
        QVERIFY2(at > 0, qPrintable(error->text));
        QVERIFY(error->text.left(at).startsWith(QStringLiteral("fatal: ")));
        // The listing in the message has ordinary line feeds, unlike the NUL-ended one the parser
        // reads, so it can be shown as it is.
        QCOMPARE(error->text.mid(at + marker.size()), QStringLiteral("worktree %1\nHEAD %2\nbranch refs/heads/main\n\n")
                                                          .arg(repo, head(repo)));
        QVERIFY(error->localizedDescription().startsWith(QStringLiteral("Worktree removal failed: fatal: ")));
        const QList<DiagEvent> events = eventsSince(since, QStringLiteral("worktree_remove_failed"));
        QCOMPARE(events.size(), 1);
        // Paths under the home are shown as "~" in events.
        QVERIFY(events.first().details().value("path").endsWith(QFileInfo(notAWorktree).fileName()));
        QVERIFY(events.first().details().value("listing").startsWith(QStringLiteral("worktree ")));
    }

    void gitThatCannotStart()
    {
        SeamGuard guard;
        const QString repo = makeRepo(QStringLiteral("no-git"));
        QVERIFY2(!repo.isEmpty(), "the fixture could not make its repository");
        GitRunner::setExecutableForTesting(TestHome::path() + QStringLiteral("/no/such/git"));
        WorktreeManager m;
        const std::optional<WorktreeError> removal = m.removeWorktree(repo, repo + QStringLiteral("/x"));
        QVERIFY(removal);
        // A git that cannot be started has a kind of its own, so it is not mistaken for git
        // refusing the request.
        QCOMPARE(removal->kind, WorktreeError::Kind::launchFailed);
        QVERIFY(removal->text.contains(QStringLiteral("No such file")));
        const WorktreeManager::Creation c = m.createWorktree(QStringLiteral("x"), QStringLiteral("main"), repo);
        QVERIFY(c.error && c.error->kind == WorktreeError::Kind::launchFailed);
        // These two return a text instead of an error with a kind, so the reason has to be found
        // in the text.
        QVERIFY(m.deleteBranch(QStringLiteral("x"), repo)->contains(QStringLiteral("No such file")));
        QVERIFY(m.checkout(QStringLiteral("x"), repo)->contains(QStringLiteral("No such file")));
        // The queries have no way to report an error: a git that cannot start looks the same as a
        // repository without branches or without a current branch.
        QCOMPARE(m.branches(repo), QStringList());
        QCOMPARE(m.detectDefaultBranch(repo), std::nullopt);
    }

    // ---- branches and checkout ------------------------------------------------------

    void branchesAndCheckout()
    {
        const QString empty = TestHome::makeDir(QStringLiteral("fresh"));
        // A repository without a commit has no branch yet, although HEAD already names one, so the
        // list is empty.
        git(empty, {"init", "-q"});
        WorktreeManager m;
        QCOMPARE(m.branches(empty), QStringList());

        const QString repo = makeRepo(QStringLiteral("branches"));
        QVERIFY2(!repo.isEmpty(), "the fixture could not make its repository");
        const QString wt = m.createWorktree(QStringLiteral("busy"), std::nullopt, repo).path;
        git(repo, {"branch", "feature"});
        QCOMPARE(m.branches(repo), (QStringList{"feature", "main", "quorvane/busy"}));

        // Checked out elsewhere: git's text with its final line feed.
        const QDateTime since = QDateTime::currentDateTimeUtc().addMSecs(-1);
        const std::optional<QString> busy = m.deleteBranch(QStringLiteral("quorvane/busy"), repo);
        // git does not delete a branch that some worktree has checked out, and its message names
        // that folder. The final line feed stays here, whereas checkout() trims its text.
        QVERIFY(busy && busy->endsWith(QLatin1Char('\n')) && busy->contains(wt));
        QCOMPARE(eventsSince(since, QStringLiteral("git_branch_delete_failed")).size(), 1);
        QCOMPARE(m.deleteBranch(QStringLiteral("feature"), repo), std::nullopt);
        QCOMPARE(m.branches(repo), (QStringList{"main", "quorvane/busy"}));

        // A file named like the deleted branch holds local changes: they stay.
        writeFile(repo + QStringLiteral("/feature"), "committed\n");
        commitAll(repo, QStringLiteral("add a file named feature"));
        writeFile(repo + QStringLiteral("/feature"), "local work\n");
        // The branch was deleted above, but a file has its name. A bare "git checkout feature"
        // would then take the word for a path and overwrite the local work with the committed
        // version.
        const std::optional<QString> missing = m.checkout(QStringLiteral("feature"), repo);
        QVERIFY(missing && !missing->isEmpty() && !missing->endsWith(QLatin1Char('\n')));
        QCOMPARE(readFile(repo + QStringLiteral("/feature")), QByteArray("local work\n"));

        // Local changes a checkout would overwrite: git's complaint, trimmed.
        git(repo, {"checkout", "-q", "-b", "other"});
        writeFile(repo + QStringLiteral("/feature"), "other's version\n");
        commitAll(repo, QStringLiteral("other"));
        git(repo, {"checkout", "-q", "main"});
        writeFile(repo + QStringLiteral("/feature"), "uncommitted\n");
        const std::optional<QString> blocked = m.checkout(QStringLiteral("other"), repo);
        // The text must equal its own trimmed form, so the line feeds at the end of git's message
        // are gone.
        QVERIFY(blocked && blocked->contains(QStringLiteral("overwritten")) && *blocked == blocked->trimmed());
        QCOMPARE(gitOut(repo, {"branch", "--show-current"}), QStringLiteral("main"));

        // Drops the local edit that stood in the way. The same checkout then succeeds, so the edit
        // alone was the obstacle.
        git(repo, {"checkout", "-q", "--", "feature"});
        QCOMPARE(m.checkout(QStringLiteral("other"), repo), std::nullopt);
        QCOMPARE(gitOut(repo, {"branch", "--show-current"}), QStringLiteral("other"));
    }

    // git switches branches before it runs post-checkout, then exits with the hook's status:
    // the switch happened, and is no failure; one git refused still is.
    void checkoutDespiteAFailingHook()
    {
        const QString repo = makeRepo(QStringLiteral("checkout-hook"));
        QVERIFY2(!repo.isEmpty(), "the fixture could not make its repository");
        git(repo, {"checkout", "-q", "-b", "feature"});
        // README.md has to differ between the branches: the switch blocked at the end is only
        // refused because it would replace this file.
        writeFile(repo + QStringLiteral("/README.md"), "feature's words\n");
        QVERIFY(commitAll(repo, QStringLiteral("feature")));
        git(repo, {"checkout", "-q", "main"});
        // Installed after the setup, so the checkouts above run without it.
        QVERIFY(!FakeTool::write(repo + QStringLiteral("/.git/hooks/post-checkout"),
                                 "echo \"This repository is configured for Git LFS but 'git-lfs' was not found on "
                                 "your path.\" >&2\nexit 2\n")
                     .isEmpty());
        WorktreeManager m;

        const QDateTime since = QDateTime::currentDateTimeUtc().addMSecs(-1);
        QCOMPARE(m.checkout(QStringLiteral("feature"), repo), std::nullopt);
        QCOMPARE(gitOut(repo, {"branch", "--show-current"}), QStringLiteral("feature"));
        // The failing hook is recorded under a name of its own, once, and not as a failed
        // checkout.
        QCOMPARE(eventsSince(since, QStringLiteral("git_checkout_failed")).size(), 0);
        QCOMPARE(eventsSince(since, QStringLiteral("git_checkout_hook_failed")).size(), 1);

        writeFile(repo + QStringLiteral("/README.md"), "uncommitted\n");
        // git refuses before it switches, so here the non-zero status is a real failure. The
        // status alone cannot tell the two cases apart; the branch that is checked out afterwards
        // can.
        const std::optional<QString> blocked = m.checkout(QStringLiteral("main"), repo);
        QVERIFY(blocked && blocked->contains(QStringLiteral("overwritten")));
        QCOMPARE(gitOut(repo, {"branch", "--show-current"}), QStringLiteral("feature"));
    }

    // A branch name git accepts need not be UTF-8. It cannot be named back to git as a
    // text, so it is left out; every other branch is still listed, switched to and merged.
    void branchNameThatIsNotUtf8()
    {
        const QString repo = makeRepo(QStringLiteral("latin1-branch"));
        QVERIFY2(!repo.isEmpty(), "the fixture could not make its repository");
        QCOMPARE(git(repo, {"branch", "feature"}).exitCode, 0);
        const QString head = gitOut(repo, {"rev-parse", "HEAD"});
        // Written as git writes a loose ref; a text argument would reach git as UTF-8.
        const QByteArray ref = repo.toUtf8() + "/.git/refs/heads/caf\xe9";
        // O_EXCL makes the open fail if the file is already there, so the unlink set up below only
        // ever removes what this test made.
        const int fd = ::open(ref.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        QVERIFY(fd >= 0);
        // The test home is removed through text paths, which cannot name this file.
        const auto removeRef = qScopeGuard([&ref] { ::unlink(ref.constData()); });
        const QByteArray line = head.toUtf8() + '\n';
        QCOMPARE(::write(fd, line.constData(), size_t(line.size())), ssize_t(line.size()));
        ::close(fd);
        // Makes sure that git itself lists the odd branch, seen in the raw bytes; otherwise its
        // absence from the manager's list would mean nothing.
        QVERIFY(git(repo, {"for-each-ref", "--format=%(refname)", "refs/heads"}).rawStdOut.contains("caf\xe9\n"));
        WorktreeManager m;
        QCOMPARE(m.branches(repo), (QStringList{"feature", "main"}));
    }

    // A tag of the same name makes git's short form of a branch "heads/<name>"; that is
    // no branch name, and checking it out left the project on a detached HEAD.
    void branchSharingItsNameWithATag_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("release tag") << "v1";
        QTest::newRow("with a slash") << "release/1.2";
        QTest::newRow("worker's branch") << "quorvane/busy";
    }
    void branchSharingItsNameWithATag()
    {
        QFETCH(QString, name);
        const QString repo = makeRepo(QStringLiteral("tagged"));
        QVERIFY2(!repo.isEmpty(), "the fixture could not make its repository");
        QCOMPARE(git(repo, {"branch", name}).exitCode, 0);
        QCOMPARE(git(repo, {"tag", name}).exitCode, 0);
        WorktreeManager m;
        // With a tag "v1" beside the branch "v1", the list must still say "v1" and not "heads/v1".
        // The next step passes this very entry back to checkout().
        const QStringList listed = m.branches(repo);
        QCOMPARE(listed, (QStringList{"main", name}));

        QCOMPARE(m.checkout(listed.last(), repo), std::nullopt);
        // symbolic-ref only answers while HEAD is on a branch, so this also rules out a detached
        // HEAD.
        QCOMPARE(gitOut(repo, {"symbolic-ref", "HEAD"}), QStringLiteral("refs/heads/") + name);
    }

    void optionLikeNamesNeverReachGit_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::newRow("deleteBranch") << "delete";
        QTest::newRow("checkout") << "checkout";
    }
    void optionLikeNamesNeverReachGit()
    {
        QFETCH(QString, operation);
        SeamGuard guard;
        const QString dir = TestHome::makeDir(QStringLiteral("dash"));
        const QString log = dir + QStringLiteral("/log");
        // This git would report success for whatever it is asked, so a refusal can only come from
        // the manager. The missing log then proves that git was not started.
        GitRunner::setExecutableForTesting(standInGit(log, "exit 0\n"));
        WorktreeManager m;
        const std::optional<QString> text = operation == QLatin1String("delete")
            ? m.deleteBranch(QStringLiteral("--force"), dir)
            : m.checkout(QStringLiteral("-f"), dir);
        QVERIFY(text && text->startsWith(QStringLiteral("refusing branch '")));
        QVERIFY(!QFileInfo::exists(log));
    }

    // A repository's core.fsmonitor names a program; looking at the repository must never
    // run it.
    void fsmonitorOfTheRepositoryNeverRuns()
    {
        const QString repo = makeRepo(QStringLiteral("fsmonitor"));
        QVERIFY2(!repo.isEmpty(), "the fixture could not make its repository");
        git(repo, {"branch", "spare"});
        const QString marker = TestHome::makeDir(QStringLiteral("fsm")) + QStringLiteral("/ran");
        const QString hook = FakeTool::write(TestHome::makeDir(QStringLiteral("fsm-hook")) + QStringLiteral("/monitor"),
                                             "echo ran >> '" + marker.toUtf8() + "'\nexit 1\n");
        git(repo, {"config", "core.fsmonitor", hook});
        // A control with plain git: the monitor has to run here, or its silence below would prove
        // nothing. Its marker is removed afterwards.
        git(repo, {"status", "--porcelain"});
        QVERIFY2(QFileInfo::exists(marker), "the fixture's monitor must run under plain git");
        QFile::remove(marker);

        // A changed file gives git a reason to compare the folder with the index, which is the
        // step that would consult a monitor.
        writeFile(repo + QStringLiteral("/README.md"), "dirty\n");
        WorktreeManager m;
        // From here on the manager's operations are called one after the other and mostly for
        // their side effect. Only the marker counts, so a new operation that starts git belongs in
        // this row as well.
        m.detectRepoRoot(repo);
        QVERIFY(m.isGitRepo(repo));
        m.detectDefaultBranch(repo);
        m.hasOriginRemote(repo);
        m.runWorktreeList(repo);
        const WorktreeManager::Creation c = m.createWorktree(QStringLiteral("watch"), std::nullopt, repo);
        QVERIFY(!c.error);
        m.recordedBaseBranch(repo, c.path);
        m.branches(repo);
        m.checkout(QStringLiteral("spare"), c.path);
        m.removeWorktree(repo, c.path);
        m.deleteBranch(QStringLiteral("spare"), repo);
        QVERIFY(!QFileInfo::exists(marker));
    }

    // ---- branch names ---------------------------------------------------------------

    void safeBranchName_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain words") << "Fix login form" << "fix-login-form";
        QTest::newRow("Cyrillic transliterated") << QStringLiteral("Исправить форму") << "ispravit-formu";
        QTest::newRow("slash and underscore") << "release/Mobile_App" << "release-mobile-app";
        // Where no usable character is left, "wt" takes the place of an empty name.
        QTest::newRow("punctuation only") << "!!!" << "wt";
        QTest::newRow("empty") << "" << "wt";
        // The two signs are dropped without a hyphen, so the word stays in one piece, unlike with
        // letters that have no entry in the table.
        QTest::newRow("hard and soft signs vanish inside a word") << QStringLiteral("объект подъезд конь") << "obekt-podezd-kon";
        QTest::newRow("multi-letter transliterations") << QStringLiteral("Щука Ёж Юг Ярцево хата")
                                                       << "shchuka-yozh-yug-yartsevo-khata";
        QTest::newRow("composed é separates") << QStringLiteral("caf\u00e9 au lait") << "caf-au-lait";
        // The letter e and the combining accent count as one character, which the table does not
        // know. Taken one by one, the plain e would survive and the name would start with "cafe".
        QTest::newRow("decomposed é is one character and separates")
            << QStringLiteral("cafe\u0301 noir") << "caf-noir";
        // Here the combined character is in the table. It must be found whether it arrives as one
        // code point or two, so the text has to be brought to one form before the lookup.
        QTest::newRow("decomposed й transliterates like the composed one")
            << QStringLiteral("мои\u0306") << "moy";
        // Emoji made of several code points, with skin tones and joiners, leave a single hyphen
        // behind, however many parts they have.
        QTest::newRow("emoji with modifiers separate") << QStringLiteral("fix 👍🏽 bug 👨‍👩‍👧 now") << "fix-bug-now";
        // A run of blanks, hyphens, underscores and dots shrinks to one hyphen, and none is left
        // at either end.
        QTest::newRow("digits kept, separators collapse") << "  v2 -- __ 10.5  " << "v2-10-5";
        // The 39 letters are followed by a blank, which becomes the hyphen in place 40. The cut
        // comes after the joining, so the hyphen stays at the end of the name.
        QTest::newRow("cut at 40 ending in a joint")
            << "abcdefghijklmnopqrstuvwxyzabcdefghijklm nopq" << "abcdefghijklmnopqrstuvwxyzabcdefghijklm-";
        QTest::newRow("cut at 40 in a word")
            << "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" << "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
        QTest::newRow("letters outside the table separate") << QStringLiteral("a\u03b1b\u4e2dc") << "a-b-c";
    }
    void safeBranchName()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(WorktreeManager::safeBranchName(text), expected);
    }

    void branchNameFromTask_data()
    {
        QTest::addColumn<QString>("task");
        QTest::addColumn<QString>("expected");
        // Seven words go in and the first four are used, the short ones included.
        QTest::newRow("first four words") << "Add dark mode to the settings window" << "add-dark-mode-to";
        // An empty result is called "task" here, not the "wt" that safeBranchName gives, so the
        // two fall-backs have to be kept apart.
        QTest::newRow("punctuation only gives task") << "?!... —" << "task";
        // The two Japanese words take up two of the four places although nothing of them remains
        // in the name, so "bug" no longer fits.
        QTest::newRow("non-Latin words count as words") << QStringLiteral("日本 語 fix the bug") << "fix-the";
        QTest::newRow("Cyrillic words") << QStringLiteral("Починить вход, пожалуйста, быстро сейчас")
                                        << "pochinit-vkhod-pozhaluysta-bystro";
        // The accents must not split the word, or "update" would be pushed out by its pieces. Only
        // afterwards does each accented letter turn into a separator, and the last one merges with
        // the blank: "r-sum-update".
        QTest::newRow("accented word keeps its mark inside") << QStringLiteral("re\u0301sume\u0301 update")
                                                             << "r-sum-update";
    }
    void branchNameFromTask()
    {
        QFETCH(QString, task);
        QFETCH(QString, expected);
        QCOMPARE(WorktreeManager::branchNameFromTask(task), expected);
    }
};

QRVN_TEST(WorktreeManagerTest)
} // namespace TestFile_WorktreeManagerTest

#include "WorktreeManagerTest.moc"
