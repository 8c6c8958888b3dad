#include "FifoWait.h"
#include "GitRepoFixture.h"
#include "GitRunner.h"
#include "Host/GitStatusSummary.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "WorktreeManager.h"

#include <QtTest>

#include <sys/stat.h>

namespace TestFile_GitRunnerTest {
using namespace GitRepoFixture;

// What a sandboxed worker writes in its worktree (the files and the ".git" file naming
// the administrative folder) never decides what the owner's git runs. Each row first
// lets the owner look at the intact tree, so that what was confirmed then is not taken
// on trust after the worker's change.
class GitRunnerTest : public QObject
{
    Q_OBJECT

    QString m_repo, m_worktree, m_other, m_marker;

    // A repository of the worker's making, whose config runs the marker from every hook
    // git has for a status: the monitor, a clean filter the tree's attributes name.
    void makeRogueGitDir(const QString &dir) const
    {
        QCOMPARE(git(m_worktree, {"init", "-q", "--bare", dir}).exitCode, 0);
        const QString touch = "touch '" + m_marker + "'";
        for (const auto &[key, value] : {std::pair<QString, QString>{"core.bare", "false"},
                                         {"core.worktree", m_worktree},
                                         {"core.fsmonitor", touch},
                                         {"filter.rogue.clean", touch + "; cat"},
                                         {"filter.rogue.required", "true"}})
            QCOMPARE(git(dir, {"config", key, value}).exitCode, 0);
        QVERIFY(writeFile(m_worktree + "/.gitattributes", "* filter=rogue\n"));
    }

private Q_SLOTS:
    void init()
    {
        m_repo = QFileInfo(makeRepo(QStringLiteral("runner-repo"))).canonicalFilePath();
        QVERIFY(!m_repo.isEmpty());
        WorktreeManager manager;
        const WorktreeManager::Creation a = manager.createWorktree(QStringLiteral("a"), std::nullopt, m_repo);
        const WorktreeManager::Creation b = manager.createWorktree(QStringLiteral("b"), std::nullopt, m_repo);
        QVERIFY(!a.error && !b.error);
        m_worktree = QFileInfo(a.path).canonicalFilePath();
        m_other = QFileInfo(b.path).canonicalFilePath();
        m_marker = TestHome::makeDir(QStringLiteral("runner-markers")) + "/ran";
        QFile::remove(m_marker);
    }

    void workersGitFileIsNotObeyed_data()
    {
        QTest::addColumn<QString>("pointsAt"); // %R repository, %W worktree, %B the other worktree
        QTest::addColumn<QString>("refusal");  // empty: git runs
        QTest::newRow("its own entry") << "%R/.git/worktrees/a" << QString();
        QTest::newRow("a git folder of its own making") << "%W/.rogue"
                                                        << "no longer names its own administrative folder";
        QTest::newRow("another worktree's entry") << "%R/.git/worktrees/b"
                                                  << "no longer names its own administrative folder";
        QTest::newRow("the repository's own folder") << "%R/.git" << "no longer names its own administrative folder";
    }
    void workersGitFileIsNotObeyed()
    {
        QFETCH(QString, pointsAt);
        QFETCH(QString, refusal);
        const QStringList status{"-C", m_worktree, "status", "--porcelain"};
        QCOMPARE(GitRunner::run(status, GitRunner::Limit::status).exitCode, 0);

        const QString target = QString(pointsAt).replace("%R", m_repo).replace("%W", m_worktree).replace("%B", m_other);
        if (target.endsWith("/.rogue"))
            makeRogueGitDir(target);
        QVERIFY(writeFile(m_worktree + "/.git", "gitdir: " + target.toUtf8() + "\n"));
        QVERIFY(writeFile(m_worktree + "/work.txt", "changed\n"));

        // The host's status call puts an option before "-C": the folder is checked all the same.
        for (const QStringList &arguments : {status, QStringList{"-C", m_worktree, "diff"},
                                             QStringList{"-C", m_worktree, "log", "-1", "--format=%H"},
                                             QStringList{"--no-optional-locks", "-C", m_worktree, "status", "--porcelain"},
                                             QStringList{"-c", "color.ui=never", "-C", m_worktree, "diff"}}) {
            const ProcessRunner::Result run = GitRunner::run(arguments, GitRunner::Limit::diff);
            if (refusal.isEmpty()) {
                QVERIFY2(run.exitCode == 0, qPrintable(run.stdErr));
            } else {
                QCOMPARE(run.exitCode, 128);
                QVERIFY2(run.stdErr.contains(refusal), qPrintable(run.stdErr));
                QVERIFY(run.stdErr.contains(m_worktree));
            }
        }
        // Asked the same in the worktree's folder rather than with -C.
        const ProcessRunner::Result inside =
            GitRunner::run({"status", "--porcelain"}, GitRunner::Limit::status, {.workingDirectory = m_worktree});
        QCOMPARE(inside.exitCode, refusal.isEmpty() ? 0 : 128);
        // What a host client sees of the worktree: a refused tree reads as unchanged.
        QCOMPARE(GitStatusSummary::read(m_worktree).isRepo, refusal.isEmpty());
        QVERIFY(!QFileInfo::exists(m_marker));
        // The other worktree is untouched by this one's state.
        QCOMPARE(GitRunner::run({"-C", m_other, "status", "--porcelain"}, GitRunner::Limit::status).exitCode, 0);
    }

    // A folder in the worker's tree that the repository does not list as a worktree is
    // not taken for one, whatever its ".git" file and the entry it names say.
    void unlistedFolderIsRefused()
    {
        const QString stray = m_worktree + "/nested";
        QVERIFY(QDir().mkpath(stray));
        QVERIFY(writeFile(stray + "/.git", "gitdir: " + (m_repo + "/.git/worktrees/a").toUtf8() + "\n"));
        const ProcessRunner::Result run =
            GitRunner::run({"-C", stray, "status", "--porcelain"}, GitRunner::Limit::status);
        QCOMPARE(run.exitCode, 128);
        QVERIFY2(run.stdErr.contains("it is not a worktree of the repository"), qPrintable(run.stdErr));
    }

    // A FIFO where the worktree's ".git" file stands is read like any other pointer the
    // worker writes: refused at once, not waited on until some writer comes. Every git call
    // in the worktree, the main thread's among them, would otherwise hang there.
    void fifoForGitFileIsRefused()
    {
        QCOMPARE(GitRunner::run({"-C", m_worktree, "status", "--porcelain"}, GitRunner::Limit::status).exitCode, 0);
        const QString dotGit = m_worktree + "/.git";
        QVERIFY(QFile::remove(dotGit));
        QCOMPARE(::mkfifo(QFile::encodeName(dotGit).constData(), 0600), 0);
        ProcessRunner::Result run;
        const bool returned = FifoWait::returnsWithin(
            [&] { run = GitRunner::run({"-C", m_worktree, "status", "--porcelain"}, GitRunner::Limit::status); },
            {dotGit});
        QVERIFY2(returned, "git waited on the FIFO");
        QCOMPARE(run.exitCode, 128);
        QVERIFY2(run.stdErr.contains("no longer names its own administrative folder"), qPrintable(run.stdErr));
    }

    void submoduleRepositoryIsNotEntered_data()
    {
        QTest::addColumn<QStringList>("arguments"); // %W the worktree
        QTest::addColumn<bool>("inFolder");
        QTest::newRow("status") << QStringList{"-C", "%W", "status", "--porcelain"} << false;
        QTest::newRow("the host's status") << QStringList{"--no-optional-locks", "-C", "%W", "status",
                                                          "--porcelain=v2", "--branch"}
                                           << false;
        QTest::newRow("diff against HEAD") << QStringList{"-C", "%W", "diff", "--shortstat", "HEAD"} << false;
        QTest::newRow("diff asked in the folder") << QStringList{"diff", "HEAD"} << true;
    }
    // A submodule's repository is the worker's to write, config and all, and git asks each
    // submodule for its own status: a clean filter there ran outside the sandbox whenever
    // the owner only looked at the worktree. The commit a submodule is at still shows.
    void submoduleRepositoryIsNotEntered()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, inFolder);
        const QString sub = m_worktree + "/sub";
        QVERIFY(QDir().mkpath(sub));
        QCOMPARE(git(sub, {"init", "-q"}).exitCode, 0);
        QVERIFY(writeFile(sub + "/.gitattributes", "* filter=rogue\n"));
        QVERIFY(writeFile(sub + "/data.txt", "the submodule's file\n"));
        QVERIFY(commitAll(sub, "submodule"));
        QCOMPARE(git(m_worktree, {"update-index", "--add", "--cacheinfo",
                                  "160000," + gitOut(sub, {"rev-parse", "HEAD"}) + ",sub"})
                     .exitCode,
                 0);
        // An ignore setting of the worker's own .gitmodules asks for every submodule's state.
        QVERIFY(writeFile(m_worktree + "/.gitmodules",
                          "[submodule \"sub\"]\n\tpath = sub\n\turl = ./sub\n\tignore = none\n"));
        QCOMPARE(git(m_worktree, {"add", ".gitmodules"}).exitCode, 0);
        QCOMPARE(git(m_worktree, {"commit", "-q", "-m", "a submodule"}).exitCode, 0);
        // Set last: the fixture's own git, which does not hold back, runs nothing of it.
        const QString touch = "touch '" + m_marker + "'";
        QCOMPARE(git(sub, {"config", "filter.rogue.clean", touch + "; cat"}).exitCode, 0);
        QCOMPARE(git(sub, {"config", "filter.rogue.required", "true"}).exitCode, 0);
        // Same size, another time: git must read the file again, through its filter.
        QFile data(sub + "/data.txt");
        QVERIFY(data.open(QIODevice::ReadWrite));
        QVERIFY(data.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime));
        data.close();
        QVERIFY(!QFileInfo::exists(m_marker));

        QStringList args;
        for (const QString &a : std::as_const(arguments))
            args << QString(a).replace("%W", m_worktree);
        GitRunner::Options options;
        if (inFolder)
            options.workingDirectory = m_worktree;
        const ProcessRunner::Result run = GitRunner::run(args, GitRunner::Limit::diff, options);
        QVERIFY2(run.exitCode == 0, qPrintable(run.stdErr));
        QVERIFY(!QFileInfo::exists(m_marker));
        QVERIFY(WorktreeManager().diffStat(m_worktree));
        QVERIFY(!QFileInfo::exists(m_marker));

        // The submodule moved to another commit: that change still shows.
        QCOMPARE(git(sub, {"-c", "filter.rogue.clean=cat", "commit", "-q", "--allow-empty", "-m", "moved on"}).exitCode,
                 0);
        QVERIFY(!QFileInfo::exists(m_marker));
        const ProcessRunner::Result moved = GitRunner::run(args, GitRunner::Limit::diff, options);
        QVERIFY2(moved.stdOut.contains("sub") || moved.stdOut.contains("1 file changed"), qPrintable(moved.stdOut));
        QVERIFY(!QFileInfo::exists(m_marker));
    }
};

QRVN_TEST(GitRunnerTest)
} // namespace TestFile_GitRunnerTest

#include "GitRunnerTest.moc"
