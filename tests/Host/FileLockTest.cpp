/*
 * Exercises an exclusive lock on a file that also stores its holder as one line of text. The lock
 * is taken either inside the test process or by a shell child that keeps it until killed, so the
 * tests cover both rivals in one process and rivals across processes. Destroying the acquired
 * object releases the lock, which makes the order of reset() and the next acquire the substance of
 * several tests. The data-driven tests at the end feed in paths that cannot be locked and holder
 * text that cannot be used.
 */
#include "Host/FileLock.h"
#include "ProcessRunner.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QProcess>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <sys/stat.h>
#include <thread>

namespace TestFile_FileLockTest {
namespace {
int modeOf(const QString &path)
{
    // Zeroed first, so a failed stat yields mode 0, which matches none of the expected modes.
    struct stat st{};
    ::stat(QFile::encodeName(path).constData(), &st);
    // Drops the file type bits: 0100600 becomes 0600.
    return int(st.st_mode & 07777);
}

// A file that cannot be opened reads as empty, so a comparison with expected text fails.
QByteArray contents(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// Truncates old text, and the QFile destructor flushes, so the data is in place on return. A
// failed QVERIFY here leaves the helper but does not stop the calling test.
void writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// Another process takes the lock with flock(1) and writes its holder line, as a second
// instance of the application would.
struct OtherHolder
{
    QProcess process;
    // True means the lock is held and the holder line is written, because the shell prints
    // "locked" after both.
    bool start(const QString &path)
    {
        // The final exec replaces the shell with sleep under the same pid, so $$ equals
        // processId() and descriptor 9 stays open in that one process. With a separate sleep
        // child, killing the shell would leave the child holding the lock. The <> redirection
        // opens the file without truncating it.
        process.start("/bin/sh", {"-c",
                                  "exec 9<>\"$1\"; flock -x 9; printf 'host pid %s\\n' $$ >&9; "
                                  "echo locked; exec sleep 600",
                                  "sh", path});
        return process.waitForStarted() && process.waitForReadyRead(30000)
               && process.readAllStandardOutput() == "locked\n";
    }
    // Waiting matters as much as killing: the lock goes when the process is gone, so a caller may
    // acquire right after destruction.
    ~OtherHolder()
    {
        process.kill();
        process.waitForFinished();
    }
};
}

class FileLockTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void acquireCreatesPrivateFileWithHolderLine()
    {
        // Neither a nor b exists yet, so acquire has to create both levels, and both are checked
        // for mode 0700.
        const QString dir = TestHome::makeDir("fresh") + "/a/b";
        const QString path = dir + "/x.lock";
        auto lock = FileLock::acquire(path, "app pid 42", false);
        QVERIFY(lock);
        QCOMPARE(lock->path(), path);
        QVERIFY(lock->fd() >= 0);
        QCOMPARE(modeOf(dir), 0700);
        QCOMPARE(modeOf(dir + "/.."), 0700);
        QCOMPARE(modeOf(path), 0600);
        QCOMPARE(contents(path), QByteArray("app pid 42\n"));
        lock.reset();

        // A longer stale text is replaced, not overwritten in part.
        writeFile(path, "host pid 1234567890 and then some more\n");
        lock = FileLock::acquire(path, "pid 7", false);
        QVERIFY(lock);
        QCOMPARE(contents(path), QByteArray("pid 7\n"));
        lock.reset();
        QVERIFY(QFile::exists(path)); // never deleted
    }

    void secondAcquireInSameProcessFailsUntilReleased()
    {
        const QString path = TestHome::makeDir("twice") + "/p.lock";
        auto first = FileLock::acquire(path, "app pid 1", false);
        QVERIFY(first);
        // The lock must conflict between two opens in one process. Record locks owned by the
        // process, as with fcntl, would let this call succeed.
        QVERIFY(!FileLock::acquire(path, "app pid 2", false));
        // The refused attempt must not have written its own line over the holder's.
        QCOMPARE(FileLock::holder(path), std::optional<QString>("app pid 1"));
        first.reset();
        auto second = FileLock::acquire(path, "app pid 2", false);
        QVERIFY(second);
        QCOMPARE(FileLock::holder(path), std::optional<QString>("app pid 2"));
    }

    void killedHolderReleasesWithoutCleanUp()
    {
        const QString path = TestHome::makeDir("killed") + "/p.lock";
        auto other = std::make_unique<OtherHolder>();
        QVERIFY(other->start(path));
        QVERIFY(!FileLock::acquire(path, "app pid 1", false));
        const auto holder = FileLock::holder(path);
        QVERIFY(holder);
        QCOMPARE(*holder, QString("host pid %1").arg(other->process.processId()));
        QVERIFY(holder->startsWith("host"));
        ::kill(pid_t(other->process.processId()), SIGKILL);
        // The destructor waits for the killed process, so the acquire below does not race with its
        // exit.
        other.reset();
        auto lock = FileLock::acquire(path, "app pid 1", false);
        QVERIFY(lock);
        QCOMPARE(contents(path), QByteArray("app pid 1\n"));
    }

    void waitingAcquireBlocksUntilTheHolderDies()
    {
        const QString path = TestHome::makeDir("wait") + "/p.lock";
        OtherHolder other;
        QVERIFY(other.start(path));
        // Atomic because the waiter thread writes it while this thread polls.
        std::atomic<bool> got = false;
        std::thread waiter([&] {
            auto lock = FileLock::acquire(path, "app pid 9", true);
            got = bool(lock);
        });
        // Gives the waiter time to reach the lock; a call that did not block would have set got by
        // now.
        QTest::qWait(300);
        QVERIFY(!got);
        other.process.kill();
        QTRY_VERIFY_WITH_TIMEOUT(got.load(), 30000);
        waiter.join();
        // The waiter's lock is released when its lambda ends, but the line it wrote stays in the
        // file.
        QCOMPARE(contents(path), QByteArray("app pid 9\n"));
    }

    // A child started while the lock is held must not keep it alive after release.
    void childProcessesDoNotInheritTheLock()
    {
        const QString path = TestHome::makeDir("inherit") + "/p.lock";
        auto lock = FileLock::acquire(path, "app pid 1", false);
        QVERIFY(lock);
        bool finished = false;
        // The sleep outlasts the steps below, so a descriptor leaked into it would still hold the
        // lock at the second acquire.
        const qint64 pid = ProcessRunner::run("/bin/sleep", {"600"}, std::nullopt, std::nullopt, 600.0,
                                              nullptr, [&](const ProcessRunner::Result &) { finished = true; });
        QVERIFY(pid > 0);
        lock.reset();
        QVERIFY(FileLock::acquire(path, "app pid 2", false));
        ::kill(pid_t(pid), SIGKILL);
        // The callback refers to a local variable, so the test waits for it before returning.
        QTRY_VERIFY_WITH_TIMEOUT(finished, 30000);
    }

    void openFailuresGiveNone_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("untouched"); // a file the attempt must leave as it was
        const QString dir = TestHome::makeDir("fail");
        writeFile(dir + "/file", "x");
        QTest::newRow("a file where the folder should be") << dir + "/file/p.lock" << QString();
        QTest::newRow("the path is a folder") << dir << QString();
        QTest::newRow("empty path") << QString() << QString();
        // Planted where a project's lock goes: taking it would empty the link's target.
        writeFile(dir + "/target", "keep\n");
        QVERIFY(QFile::link(dir + "/target", dir + "/link.lock"));
        QTest::newRow("a link to another file") << dir + "/link.lock" << dir + "/target";
        // Opening one end of a FIFO can block until the other end is opened, so this row also
        // checks that acquire returns at all.
        QVERIFY(::mkfifo(QFile::encodeName(dir + "/fifo.lock").constData(), 0600) == 0);
        QTest::newRow("a FIFO") << dir + "/fifo.lock" << QString();
    }
    void openFailuresGiveNone()
    {
        QFETCH(QString, path);
        QFETCH(QString, untouched);
        QVERIFY(!FileLock::acquire(path, "app pid 1", false));
        // Waiting applies to a held lock; a path that cannot be opened must give none at once in
        // this mode too.
        QVERIFY(!FileLock::acquire(path, "app pid 1", true));
        if (!untouched.isEmpty())
            QCOMPARE(contents(untouched), QByteArray("keep\n"));
    }

    void holder_data()
    {
        QTest::addColumn<QByteArray>("content");
        // Null and empty differ here: the test reads a null QString as "no holder expected".
        QTest::addColumn<QString>("expected"); // null: none
        QTest::newRow("holder line") << QByteArray("app pid 12\n") << "app pid 12";
        QTest::newRow("surrounding blanks") << QByteArray("  host pid 3 \n\n") << "host pid 3";
        QTest::newRow("blanks only") << QByteArray(" \n\t\n") << QString();
        QTest::newRow("empty") << QByteArray() << QString();
        // The byte 0xff cannot occur in UTF-8, so the whole line is rejected rather than shown
        // with a replacement character.
        QTest::newRow("not UTF-8") << QByteArray("app \xff pid\n") << QString();
    }
    void holder()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, expected);
        const QString path = TestHome::makeDir("holder") + "/h.lock";
        writeFile(path, content);
        const auto got = FileLock::holder(path);
        QCOMPARE(got.has_value(), !expected.isNull());
        if (got)
            QCOMPARE(*got, expected);
        QVERIFY(!FileLock::holder(path + ".missing"));
    }
};

QRVN_TEST(FileLockTest)
} // namespace TestFile_FileLockTest

#include "FileLockTest.moc"
