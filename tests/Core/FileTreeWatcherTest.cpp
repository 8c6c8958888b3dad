#include "FileTreeWatcher.h"

#include "GitRepoFixture.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QDir>
#include <QProcess>
#include <QtTest>

#include <sys/inotify.h>
#include <unistd.h>

namespace TestFile_FileTreeWatcherTest {
namespace {
// A watcher on a fresh folder that counts its calls.
struct Watched
{
    QString root;
    int calls = 0;
    std::unique_ptr<FileTreeWatcher> watcher;

    explicit Watched(const QString &name, const QStringList &folders = {})
        : root(TestHome::makeDir(name))
    {
        for (const QString &folder : folders)
            QDir().mkpath(root + QLatin1Char('/') + folder);
        watcher = FileTreeWatcher::create(root, 0.5, [this] { ++calls; });
    }
    bool write(const QString &relative, const QByteArray &content = "x\n") const
    {
        return GitRepoFixture::writeFile(root + QLatin1Char('/') + relative, content);
    }
};
}

class FileTreeWatcherTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void changeFourLevelsDownIsReported()
    {
        Watched w(QStringLiteral("watch-deep"), {QStringLiteral("a/b/c/d")});
        QVERIFY(w.watcher);
        QCOMPARE(w.watcher->path(), w.root);
        QVERIFY(w.write(QStringLiteral("a/b/c/d/file.txt")));
        QTRY_VERIFY_WITH_TIMEOUT(w.calls >= 1, 5000);
    }

    void burstOfWritesGivesFewCalls()
    {
        Watched w(QStringLiteral("watch-burst"), {QStringLiteral("src")});
        QVERIFY(w.watcher);
        for (int i = 0; i < 100; ++i)
            QVERIFY(w.write(QStringLiteral("src/f%1.txt").arg(i % 10), QByteArray::number(i)));
        QTRY_VERIFY_WITH_TIMEOUT(w.calls >= 1, 5000);
        QTest::qWait(1200);
        QVERIFY2(w.calls <= 3, qPrintable(QString::number(w.calls)));
    }

    void folderMadeLaterIsWatched()
    {
        Watched w(QStringLiteral("watch-later"));
        QVERIFY(w.watcher);
        QVERIFY(QDir().mkpath(w.root + QStringLiteral("/new/inner")));
        QTRY_VERIFY_WITH_TIMEOUT(w.calls >= 1, 5000);
        QTest::qWait(700);
        const int before = w.calls;
        // Made together with its parent, before the parent's watch existed: the walk of
        // the new folder finds it.
        QVERIFY(w.write(QStringLiteral("new/inner/late.txt")));
        QTRY_VERIFY_WITH_TIMEOUT(w.calls > before, 5000);
    }

    void nothingAfterRelease()
    {
        Watched w(QStringLiteral("watch-release"), {QStringLiteral("sub")});
        QVERIFY(w.watcher);
        QVERIFY(w.write(QStringLiteral("sub/one.txt")));
        // Let the event arrive and the gathering start, then let go.
        QTest::qWait(100);
        w.watcher.reset();
        QVERIFY(w.write(QStringLiteral("sub/two.txt")));
        QTest::qWait(1200);
        QCOMPARE(w.calls, 0);
    }

    // A kernel that allows a user 8,192 watches in all (older kernels' default): a tree of
    // more folders leaves most of them to the owner's other programs, and still watches
    // what the tree shows. The test runs itself again in a user namespace with that limit.
    void largeTreeLeavesWatchesForOtherPrograms()
    {
        const QString limitCommand = QStringLiteral("echo 8192 > /proc/sys/user/max_inotify_watches");
        if (qEnvironmentVariableIsEmpty("QRVN_TEST_WATCH_LIMITED")) {
            QProcess probe;
            probe.start(QStringLiteral("unshare"), {"-U", "-r", "sh", "-c", limitCommand});
            if (!probe.waitForFinished(30000) || probe.exitCode() != 0)
                QSKIP(qPrintable(QStringLiteral("no user namespace with a watch limit of its own: ") + QString::fromLocal8Bit(probe.readAllStandardError())));
            QProcess self;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("QRVN_TEST_WATCH_LIMITED"), QStringLiteral("1"));
            self.setProcessEnvironment(env);
            self.setProcessChannelMode(QProcess::MergedChannels);
            self.start(QStringLiteral("unshare"),
                       {"-U", "-r", "sh", "-c", limitCommand + " && exec \"$0\" --class FileTreeWatcherTest \"$1\"",
                        QCoreApplication::applicationFilePath(), QString::fromLatin1(QTest::currentTestFunction())});
            QVERIFY(self.waitForFinished(240000));
            QVERIFY2(self.exitStatus() == QProcess::NormalExit && self.exitCode() == 0, self.readAll().constData());
            return;
        }
        const QString root = TestHome::makeDir(QStringLiteral("watch-limited"));
        const QString shown = root + QStringLiteral("/src/app");
        QVERIFY(QDir().mkpath(shown));
        for (int i = 0; i < 10000; ++i)
            QVERIFY(QDir().mkdir(root + QStringLiteral("/pkg-%1").arg(i, 5, 10, QLatin1Char('0'))));
        int calls = 0;
        const std::unique_ptr<FileTreeWatcher> watcher =
            FileTreeWatcher::create(root, 0.5, [&calls] { ++calls; }, QSet<QString>{root + QStringLiteral("/src"), shown});
        QVERIFY(watcher);
        QVERIFY2(watcher->watchCount() <= 8192 / 4, qPrintable(QString::number(watcher->watchCount())));
        QVERIFY(watcher->isWatched(shown));

        // Another program of the owner's still gets its watches.
        const int other = ::inotify_init1(IN_CLOEXEC);
        QVERIFY(other >= 0);
        for (int i = 0; i < 4000; ++i) {
            const QByteArray folder = QFile::encodeName(root + QStringLiteral("/pkg-%1").arg(i, 5, 10, QLatin1Char('0')));
            QVERIFY2(::inotify_add_watch(other, folder.constData(), IN_CREATE) >= 0, qPrintable(QString::number(i)));
        }
        ::close(other);

        // The cap met while watching is reported once: let that call pass first.
        const auto settled = [&calls] {
            const int seen = calls;
            QTest::qWait(1000);
            return calls == seen;
        };
        QTRY_VERIFY_WITH_TIMEOUT(settled(), 30000);
        const int before = calls;
        QVERIFY(GitRepoFixture::writeFile(shown + QStringLiteral("/main.c"), "int main;\n"));
        QTRY_VERIFY_WITH_TIMEOUT(calls > before, 5000);
    }

    // An ordinary JavaScript project whose node_modules holds more folders than the cap:
    // the tree's watches go to what it can show and to src/ first, so a file made five
    // levels down in src/ still refreshes it; a library folder the owner opens later takes
    // the watch of one it does not show.
    void sourceBeforeLibraries()
    {
        const QString root = TestHome::makeDir(QStringLiteral("watch-js-project"));
        const QString deep = root + QStringLiteral("/src/a/b/c/d/e");
        QVERIFY(QDir().mkpath(deep));
        QVERIFY(QDir().mkpath(root + QStringLiteral("/.cache/x/y")));
        QVERIFY(QDir().mkpath(root + QStringLiteral("/node_modules")));
        for (int i = 0; i < 10000; ++i)
            QVERIFY(QDir().mkdir(root + QStringLiteral("/node_modules/pkg-%1").arg(i, 5, 10, QLatin1Char('0'))));
        int calls = 0;
        const std::unique_ptr<FileTreeWatcher> watcher =
            FileTreeWatcher::create(root, 0.5, [&calls] { ++calls; }, QSet<QString>());
        QVERIFY(watcher);
        QCOMPARE(watcher->watchCount(), FileTreeWatcher::watchBudget());
        QVERIFY(watcher->isWatched(deep));
        const QString lastPackage = root + QStringLiteral("/node_modules/pkg-09999");
        QVERIFY(!watcher->isWatched(lastPackage));
        // The cap met while watching is itself reported once; let that call pass.
        QTest::qWait(800);
        int before = calls;
        QVERIFY(GitRepoFixture::writeFile(deep + QStringLiteral("/index.ts"), "export {}\n"));
        QTRY_VERIFY_WITH_TIMEOUT(calls > before, 5000);

        watcher->setExpanded({root + QStringLiteral("/node_modules"), lastPackage});
        QVERIFY(watcher->isWatched(lastPackage));
        QVERIFY(watcher->isWatched(deep));
        QCOMPARE(watcher->watchCount(), FileTreeWatcher::watchBudget());
        QTest::qWait(800);
        before = calls;
        QVERIFY(GitRepoFixture::writeFile(lastPackage + QStringLiteral("/package.json"), "{}\n"));
        QTRY_VERIFY_WITH_TIMEOUT(calls > before, 5000);

        // A folder made later in src/ takes a library folder's watch too.
        QTest::qWait(800);
        before = calls;
        QVERIFY(QDir().mkpath(deep + QStringLiteral("/f")));
        QTRY_VERIFY_WITH_TIMEOUT(calls > before, 5000);
        QTRY_VERIFY(watcher->isWatched(deep + QStringLiteral("/f")));
        QTest::qWait(800);
        before = calls;
        QVERIFY(GitRepoFixture::writeFile(deep + QStringLiteral("/f/later.ts"), "export {}\n"));
        QTRY_VERIFY_WITH_TIMEOUT(calls > before, 5000);
    }

    // The watched folder itself taken away and a folder put at its path again (a fresh
    // clone, a clean that makes the project anew): what is made there later is reported,
    // and nothing of a folder moved away is.
    void folderMadeAgainAtItsPath_data()
    {
        QTest::addColumn<QString>("takeAway"); // shell command; $1 is the watched folder
        QTest::addColumn<QString>("movedTo");  // where the old folder is then, from the parent; %1 the parent's name
        QTest::newRow("deleted") << QStringLiteral("rm -rf \"$1\"") << QString();
        QTest::newRow("moved away") << QStringLiteral("mv \"$1\" \"$1.old\"") << QStringLiteral("proj.old");
        QTest::newRow("its parent deleted") << QStringLiteral("rm -rf \"$(dirname \"$1\")\"") << QString();
        // Only the parent is told it moved: the folder's own watch stays on it, elsewhere.
        QTest::newRow("its parent moved away")
            << QStringLiteral("mv \"$(dirname \"$1\")\" \"$(dirname \"$1\").old\"") << QStringLiteral("../%1.old/proj");
    }
    void folderMadeAgainAtItsPath()
    {
        QFETCH(QString, takeAway);
        QFETCH(QString, movedTo);
        QString tag = QString::fromLatin1(QTest::currentDataTag());
        const QString parent =
            TestHome::makeDir(QStringLiteral("watch-again-") + tag.replace(QLatin1Char(' '), QLatin1Char('-')));
        const QString root = parent + QStringLiteral("/proj");
        QVERIFY(QDir().mkpath(root + QStringLiteral("/sub")));
        int calls = 0;
        const std::unique_ptr<FileTreeWatcher> watcher = FileTreeWatcher::create(root, 0.5, [&calls] { ++calls; });
        QVERIFY(watcher);
        // The count once the reports have stopped coming: a late one counted after a
        // change would pass for that change's own.
        const auto settled = [&calls] {
            int seen = -1;
            while (seen != calls) {
                seen = calls;
                QTest::qWait(700);
            }
            return seen;
        };
        QCOMPARE(QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-c"), takeAway, QStringLiteral("sh"), root}),
                 0);
        QTRY_VERIFY_WITH_TIMEOUT(calls >= 1, 5000);
        int before = settled();
        QVERIFY(QDir().mkpath(root + QStringLiteral("/fresh/inner")));
        QTRY_VERIFY_WITH_TIMEOUT(calls > before, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(watcher->isWatched(root + QStringLiteral("/fresh/inner")), 5000);
        before = settled();
        QVERIFY(GitRepoFixture::writeFile(root + QStringLiteral("/fresh/inner/late.txt"), "x\n"));
        QTRY_VERIFY_WITH_TIMEOUT(calls > before, 5000);
        if (!movedTo.isEmpty()) {
            const QString old = QDir::cleanPath(parent + QLatin1Char('/')
                                              + QString(movedTo).replace(QStringLiteral("%1"), QFileInfo(parent).fileName()));
            QVERIFY2(QFileInfo::exists(old + QStringLiteral("/sub")), qPrintable(old));
            before = settled();
            QVERIFY(GitRepoFixture::writeFile(old + QStringLiteral("/sub/moved.txt"), "x\n"));
            QTest::qWait(1200);
            QCOMPARE(calls, before);
        }
    }

    void noWatcherForAMissingFolder()
    {
        QVERIFY(!FileTreeWatcher::create(TestHome::path() + QStringLiteral("/no-such-folder"), 0.5, [] {}));
        // A file is not a folder to watch.
        const QString file = TestHome::makeDir(QStringLiteral("watch-file")) + QStringLiteral("/plain.txt");
        QVERIFY(GitRepoFixture::writeFile(file, "x"));
        QVERIFY(!FileTreeWatcher::create(file, 0.5, [] {}));
    }
};

QRVN_TEST(FileTreeWatcherTest)
} // namespace TestFile_FileTreeWatcherTest

#include "FileTreeWatcherTest.moc"
