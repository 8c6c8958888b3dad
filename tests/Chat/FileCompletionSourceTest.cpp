#include "Chat/FileCompletionSource.h"
#include "GitRepoFixture.h"
#include "GitRunner.h"
#include "TestHome.h"
#include "CompletionItems.h"
#include "TestRegistry.h"

#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

namespace TestFile_FileCompletionSourceTest {
namespace {

using CompletionItems::titles;

using GitRepoFixture::git;
using GitRepoFixture::writeFile;

bool link(const QString &target, const QString &at)
{
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()) == 0;
}

// Empty files, quickly: the cap is about counts, not contents.
bool touchMany(const QString &dir, int count)
{
    if (!QDir().mkpath(dir))
        return false;
    for (int i = 0; i < count; ++i) {
        const QByteArray path = QFile::encodeName(dir + QStringLiteral("/f%1").arg(i, 5, 10, QLatin1Char('0')));
        const int fd = ::open(path.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        ::close(fd);
    }
    return true;
}

// A folder git does not see as a repository (nothing above the temporary home is one).
QString plainFolder(const QString &name)
{
    const QString dir = TestHome::makeDir(name);
    if (git(dir, {QStringLiteral("rev-parse"), QStringLiteral("--git-dir")}).exitCode == 0)
        return {};
    return dir;
}

} // namespace

class FileCompletionSourceTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Tracked files in git's order, hidden ones included, untracked ones not; a name
    // stored decomposed shows composed, and is inserted as "@", the title and a blank.
    void trackedFilesOfARepository()
    {
        const QString repo = GitRepoFixture::makeRepo(QStringLiteral("tracked"));
        QVERIFY(!repo.isEmpty());
        QVERIFY(writeFile(repo + QStringLiteral("/cafe\u0301.txt"), "nfd\n"));
        QVERIFY(writeFile(repo + QStringLiteral("/.gitignore"), "*.log\n"));
        QVERIFY(writeFile(repo + QStringLiteral("/src/a b.c"), "int x;\n"));
        QVERIFY(GitRepoFixture::commitAll(repo, QStringLiteral("files")));
        QVERIFY(writeFile(repo + QStringLiteral("/untracked.txt"), "new\n"));
        const QList<ChatCompletionItem> items = FileCompletionSource::load(repo);
        QCOMPARE(titles(items), (QStringList{".gitignore", "README.md", "caf\u00E9.txt", "src/a b.c"}));
        const ChatCompletionItem expected{ChatCompletionItem::Kind::file, QStringLiteral("caf\u00E9.txt"), QString(),
                                          QStringLiteral("@caf\u00E9.txt ")};
        QCOMPARE(items.at(2), expected);
    }

    // git's answer stands even when it is empty: the untracked file is not walked to.
    void emptyRepositoryListsNothing()
    {
        const QString dir = TestHome::makeDir(QStringLiteral("empty-repo"));
        QCOMPARE(git(dir, {QStringLiteral("init"), QStringLiteral("-q")}).exitCode, 0);
        QVERIFY(writeFile(dir + QStringLiteral("/loose.txt"), "x"));
        QCOMPARE(titles(FileCompletionSource::load(dir)), QStringList{});
    }

    // The variables of a git that started us (a hook, a rebase) must not turn the listing
    // to another repository.
    void gitVariablesOfOurEnvironmentAreIgnored()
    {
        const QString repo = GitRepoFixture::makeRepo(QStringLiteral("env-project"));
        const QString other = GitRepoFixture::makeRepo(QStringLiteral("env-other"));
        QVERIFY(writeFile(other + QStringLiteral("/other-only.txt"), "x"));
        QVERIFY(GitRepoFixture::commitAll(other, QStringLiteral("other")));
        qputenv("GIT_DIR", QFile::encodeName(other + QStringLiteral("/.git")));
        qputenv("GIT_WORK_TREE", QFile::encodeName(other));
        const auto restore = qScopeGuard([] {
            qunsetenv("GIT_DIR");
            qunsetenv("GIT_WORK_TREE");
        });
        QCOMPARE(titles(FileCompletionSource::load(repo)), QStringList{"README.md"});
    }

    // Outside git: every non-hidden file, depth first in code-point order, without the
    // build and dependency folders at any depth; a broken link is listed as a file.
    void walkOutsideGit()
    {
        const QString dir = plainFolder(QStringLiteral("walked"));
        QVERIFY2(!dir.isEmpty(), "the temporary home lies inside a git repository");
        for (const char *file : {"b.txt", "Zeta.md", "a/x.txt", ".hidden", ".cfg/y.txt", "node_modules/m.js",
                                 "build/out.o", "src/main.c", "src/build/deep.o", "src/vendor/v.c", "src/.git/HEAD",
                                 "src/Pods/p.h", "src/lib/__pycache__/c.pyc", "src/lib/ok.py", "builds/kept.txt"})
            QVERIFY(writeFile(dir + QLatin1Char('/') + QLatin1String(file), "x"));
        QVERIFY(link(dir + QStringLiteral("/nowhere"), dir + QStringLiteral("/dangling")));
        const QList<ChatCompletionItem> items = FileCompletionSource::load(dir);
        QCOMPARE(titles(items), (QStringList{"Zeta.md", "a/x.txt", "b.txt", "builds/kept.txt", "dangling",
                                             "src/lib/ok.py", "src/main.c"}));
        QCOMPARE(items.first().insertText, QStringLiteral("@Zeta.md "));
    }

    // A link back up the tree is not followed again: each folder is entered once, so the
    // list holds each file once instead of filling up with ever longer paths.
    void symbolicLinkLoopIsEnteredOnce()
    {
        const QString dir = plainFolder(QStringLiteral("looped"));
        QVERIFY(!dir.isEmpty());
        QVERIFY(writeFile(dir + QStringLiteral("/top.txt"), "x"));
        QVERIFY(writeFile(dir + QStringLiteral("/real/inner.txt"), "x"));
        QVERIFY(link(QStringLiteral(".."), dir + QStringLiteral("/real/up")));
        QVERIFY(link(QStringLiteral("."), dir + QStringLiteral("/real/self")));
        // Sorted before the folder it names, the link is the one walked.
        QVERIFY(link(QStringLiteral("real"), dir + QStringLiteral("/alias")));
        QCOMPARE(titles(FileCompletionSource::load(dir)), (QStringList{"alias/inner.txt", "top.txt"}));
    }

    // At most 20000 paths, from git and from the walk alike.
    void listIsCapped()
    {
        const QString dir = plainFolder(QStringLiteral("many"));
        QVERIFY(!dir.isEmpty());
        QVERIFY(touchMany(dir + QStringLiteral("/many"), FileCompletionSource::kLimit + 1));
        QVERIFY(writeFile(dir + QStringLiteral("/zz-last.txt"), "x"));
        QStringList walked = titles(FileCompletionSource::load(dir));
        QCOMPARE(walked.size(), FileCompletionSource::kLimit);
        QCOMPARE(walked.last(), QStringLiteral("many/f19999"));

        QCOMPARE(git(dir, {QStringLiteral("init"), QStringLiteral("-q")}).exitCode, 0);
        QCOMPARE(git(dir, {QStringLiteral("add"), QStringLiteral("-A")}).exitCode, 0);
        const QStringList tracked = titles(FileCompletionSource::load(dir));
        QCOMPARE(tracked.size(), FileCompletionSource::kLimit);
        QCOMPARE(tracked.first(), QStringLiteral("many/f00000"));
        QCOMPARE(tracked.last(), QStringLiteral("many/f19999"));
    }

    // git that cannot start: the walk lists the folder, and one launch failure is recorded.
    void unstartableGitFallsBackToTheWalk()
    {
        const QString repo = GitRepoFixture::makeRepo(QStringLiteral("no-git"));
        QVERIFY(writeFile(repo + QStringLiteral("/loose.txt"), "x"));
        const QDateTime since = QDateTime::currentDateTimeUtc().addMSecs(-1);
        GitRunner::setExecutableForTesting(TestHome::path() + QStringLiteral("/no-such-git"));
        const auto restore = qScopeGuard([] { GitRunner::setExecutableForTesting(QString()); });
        QCOMPARE(titles(FileCompletionSource::load(repo)), (QStringList{"README.md", "loose.txt"}));
        const QList<DiagEvent> events = GitRepoFixture::eventsSince(since, QStringLiteral("process_launch_failed"));
        QCOMPARE(events.size(), 1);
        const DiagEvent &event = events.first();
        QCOMPARE(event.level(), DiagLevel::error);
        QCOMPARE(event.subsystem(), QStringLiteral("ProcessRunner"));
        QVERIFY2(event.message().startsWith(QStringLiteral("could not start a child process: ")),
                 qPrintable(event.message()));
    }

    // A cloned repository's config must not make a look at its files run its programs.
    void fsmonitorOfTheRepositoryDoesNotRun()
    {
        const QString repo = GitRepoFixture::makeRepo(QStringLiteral("fsmonitor"));
        const QString marker = TestHome::path() + QStringLiteral("/fsmonitor-ran");
        const QString hook = TestHome::path() + QStringLiteral("/fsmonitor-hook.sh");
        QVERIFY(writeFile(hook, QStringLiteral("#!/bin/sh\ntouch '%1'\nexit 1\n").arg(marker).toUtf8()));
        QVERIFY(QFile::setPermissions(hook, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QCOMPARE(git(repo, {QStringLiteral("config"), QStringLiteral("core.fsmonitor"), hook}).exitCode, 0);
        QCOMPARE(titles(FileCompletionSource::load(repo)), QStringList{"README.md"});
        QVERIFY2(!QFile::exists(marker), "the repository's fsmonitor program ran");
    }
};

QRVN_TEST(FileCompletionSourceTest)
} // namespace TestFile_FileCompletionSourceTest

#include "FileCompletionSourceTest.moc"
