/*
 * Checks the JSON file that remembers which conversations were crowns: its exact bytes and modes,
 * how damaged content is read, and that no entry is lost when several writers work at once. Most
 * tests open a journal on a path of their own, record or remove ids, and look at the result
 * through load or the raw bytes. For writers in other processes the test program starts itself
 * again, running only child, with its orders in three environment variables. One test kills such a
 * process during its writes and decodes what is left.
 */
#include "CrownSessionJournal.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QtTest>

#include <csignal>
#include <sys/stat.h>

namespace TestFile_CrownSessionJournalTest {
using Entry = CrownSessionJournal::Entry;

namespace {
// Set by startChild and read by child; an unset path is how child knows that it runs as an
// ordinary test.
const char *const kChildPath = "QRVN_JOURNAL_CHILD_PATH";
const char *const kChildPrefix = "QRVN_JOURNAL_CHILD_PREFIX";
const char *const kChildCount = "QRVN_JOURNAL_CHILD_COUNT";

// Has no fraction of a second, because the journal writes whole seconds and the tests compare
// loaded times for equality.
const QDateTime when = QDateTime(QDate(2026, 12, 14), QTime(10, 20, 30), Qt::UTC);

// A file that cannot be opened gives the same empty bytes as an empty file.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A failed QVERIFY returns from this helper only: the test is marked as failed, but its caller
// goes on.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Gives the permission bits alone, or -1 when there is no such file, which equals no mode a test
// expects.
int modeOf(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

// Returns without waiting, so that a caller can have several children at work together. The caller
// must keep the pointer until the child has ended, as destroying a QProcess kills its process.
std::unique_ptr<QProcess> startChild(const QString &path, const QString &prefix, int count)
{
    auto process = std::make_unique<QProcess>();
    // Starts from the parent's environment and adds to it, so the child keeps the other settings
    // of the run.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kChildPath, path);
    env.insert(kChildPrefix, prefix);
    env.insert(kChildCount, QString::number(count));
    process->setProcessEnvironment(env);
    // The child's errors show up in the test's own output, while its standard output stays
    // readable for the parent, which counts the lines there.
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(QCoreApplication::applicationFilePath(), {"--class", "CrownSessionJournalTest", "child"});
    return process;
}
}

class CrownSessionJournalTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The child side of the concurrency tests: records `count` ids, saying each one (the
    // test framework's own lines share the output).
    void child()
    {
        const QString path = qEnvironmentVariable(kChildPath);
        if (path.isEmpty())
            QSKIP("runs only as a child process of the other tests of this class");
        CrownSessionJournal journal(path);
        const QString prefix = qEnvironmentVariable(kChildPrefix);
        const int count = qEnvironmentVariableIntValue(kChildCount);
        for (int i = 0; i < count; ++i) {
            journal.record(prefix + QString::number(i), QStringLiteral("/w/") + prefix, QDateTime::currentDateTimeUtc());
            // Printed only after record has returned, so each line the parent sees stands for an
            // entry already written.
            printf("recorded %d\n", i);
            // Output to a pipe is held back until a large buffer is full; without the flush the
            // parent would see the lines far too late.
            fflush(stdout);
        }
    }

    void writtenCompactSortedWithEscapedSlashes()
    {
        // The config folder does not exist yet, so the journal has to create it, and the mode of
        // 0700 checked below is the journal's doing.
        const QString dir = TestHome::makeDir(QStringLiteral("format")) + QStringLiteral("/config");
        const QString path = dir + QStringLiteral("/crown_sessions.json");
        CrownSessionJournal journal(path);
        journal.record(QStringLiteral("a1"), QStringLiteral("/w/my app"), when.addMSecs(789));
        // The same instant told in a zone one hour ahead, 11:20:30; it must come out as 10:20:30Z.
        // The 789 milliseconds of the entry before are dropped.
        journal.record(QStringLiteral("b2"), QStringLiteral("/w/b"), when.toTimeZone(QTimeZone(3600)));
        QCOMPARE(readAll(path),
                 QByteArray(R"([{"createdAt":"2026-12-14T10:20:30Z","projectDir":"\/w\/my app","sessionID":"a1"},)"
                            R"({"createdAt":"2026-12-14T10:20:30Z","projectDir":"\/w\/b","sessionID":"b2"}])"));
        QCOMPARE(modeOf(path), 0600);
        QCOMPARE(modeOf(dir), 0700);
        QCOMPARE(journal.load(), (QList<Entry>{{"a1", when, "/w/my app"}, {"b2", when, "/w/b"}}));
        QCOMPARE(journal.sessionIDs(QStringLiteral("/w/b")), QSet<QString>{"b2"});
        // Folders are compared as plain text, so the same path with a final slash finds nothing.
        QVERIFY(journal.sessionIDs(QStringLiteral("/w/b/")).isEmpty());
    }

    void recordingTwiceKeepsTheFirst()
    {
        const QString path = TestHome::makeDir(QStringLiteral("twice")) + QStringLiteral("/j.json");
        CrownSessionJournal journal(path);
        journal.record(QStringLiteral("s"), QStringLiteral("/first"), when);
        journal.record(QStringLiteral("s"), QStringLiteral("/first"), when.addDays(1));
        journal.record(QStringLiteral("s"), QStringLiteral("/second"), when.addDays(2));
        // An empty id is ignored without a word, so the one entry below is still the first.
        journal.record(QString(), QStringLiteral("/first"), when);
        QCOMPARE(journal.load(), (QList<Entry>{{"s", when, "/first"}}));
    }

    void removingAnUnknownIdWritesNothing()
    {
        const QString path = TestHome::makeDir(QStringLiteral("remove")) + QStringLiteral("/j.json");
        CrownSessionJournal journal(path);
        journal.record(QStringLiteral("a"), QStringLiteral("/p"), when);
        journal.record(QStringLiteral("b"), QStringLiteral("/p"), when);
        journal.record(QStringLiteral("c"), QStringLiteral("/p"), when);
        const QByteArray before = readAll(path);
        // Equal bytes alone would not show that nothing was written, since writing the same
        // entries again gives the same bytes. That is why the inode is compared too.
        struct stat old {};
        ::stat(QFile::encodeName(path).constData(), &old);
        journal.remove(QStringLiteral("zzz"));
        struct stat now {};
        ::stat(QFile::encodeName(path).constData(), &now);
        QCOMPARE(now.st_ino, old.st_ino); // an atomic write would have replaced the file
        QCOMPARE(readAll(path), before);
        journal.remove(QStringLiteral("b"));
        QCOMPARE(journal.load(), (QList<Entry>{{"a", when, "/p"}, {"c", when, "/p"}}));
    }

    void readingDamagedFiles_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QList<Entry>>("loaded");
        // Whether the next record must save the old bytes beside the journal, because writing it
        // anew would lose part of them.
        QTest::addColumn<bool>("keptAside");
        const Entry a{"a", when, "/p"};
        // 12:20:30 at +02:00 is 10:20:30 UTC, the time of the expected entry. Spacing, fractions
        // and an unknown key are no damage, so nothing is kept aside.
        QTest::newRow("indented with fractions and an offset")
            << QByteArray("[\n  {\n    \"createdAt\" : \"2026-12-14T12:20:30.000+02:00\",\n    \"extra\" : 1,\n"
                          "    \"projectDir\" : \"/p\",\n    \"sessionID\" : \"a\"\n  }\n]\n")
            << QList<Entry>{a} << false;
        // Only "a" can be read: b has no valid time, c has none at all, and 7 is no object. The
        // good entry stays in use and the whole file is kept aside.
        QTest::newRow("one bad entry among good ones")
            << QByteArray(R"([{"createdAt":"2026-12-14T10:20:30Z","projectDir":"/p","sessionID":"a"},)"
                          R"({"createdAt":"yesterday","projectDir":"/p","sessionID":"b"},)"
                          R"({"projectDir":"/p","sessionID":"c"},7])")
            << QList<Entry>{a} << true;
        QTest::newRow("not JSON") << QByteArray("[{\"createdAt\":") << QList<Entry>{} << true;
        // Valid JSON of the wrong shape is treated like text that cannot be parsed.
        QTest::newRow("an object, not an array") << QByteArray("{}") << QList<Entry>{} << true;
    }
    void readingDamagedFiles()
    {
        QFETCH(QByteArray, content);
        QFETCH(QList<Entry>, loaded);
        QFETCH(bool, keptAside);
        // The hash of the content gives each row its own folder, so a .bad file from one row is
        // not seen by another.
        const QString path = TestHome::makeDir(QStringLiteral("damaged-") + QString::number(qHash(content)))
                             + QStringLiteral("/j.json");
        writeFile(path, content);
        CrownSessionJournal journal(path);
        QCOMPARE(journal.load(), loaded);
        journal.record(QStringLiteral("new"), QStringLiteral("/p"), when);
        QCOMPARE(journal.load(), (loaded + QList<Entry>{{"new", when, "/p"}}));
        QCOMPARE(QFile::exists(path + QStringLiteral(".bad")), keptAside);
        if (keptAside)
            QCOMPARE(readAll(path + QStringLiteral(".bad")), content);
    }

    void somethingUnreadableIsNotOverwritten()
    {
        const QString dir = TestHome::makeDir(QStringLiteral("unreadable"));
        const QString target = dir + QStringLiteral("/target.json");
        writeFile(target, "keep me");
        const QString path = dir + QStringLiteral("/j.json");
        // The journal's path is a link to another file. record must neither write through it to
        // the target nor put a new file in its place; the last two checks cover one case each.
        QVERIFY(QFile::link(target, path));
        CrownSessionJournal journal(path);
        QVERIFY(journal.load().isEmpty());
        journal.record(QStringLiteral("x"), QStringLiteral("/p"), when);
        QCOMPARE(readAll(target), QByteArray("keep me"));
        QVERIFY(QFileInfo(path).isSymLink());
    }

    void twoProcessesKeepEveryEntry()
    {
        const QString path = TestHome::makeDir(QStringLiteral("two")) + QStringLiteral("/j.json");
        auto first = startChild(path, QStringLiteral("a"), 200);
        // Started before the first is waited for, so that the two write at the same time. If both
        // read the file and then both wrote it, the later write would drop the other's entry.
        auto second = startChild(path, QStringLiteral("b"), 200);
        QVERIFY(first->waitForFinished(300000));
        QVERIFY(second->waitForFinished(300000));
        QCOMPARE(first->exitCode(), 0);
        QCOMPARE(second->exitCode(), 0);
        const QList<Entry> entries = CrownSessionJournal(path).load();
        QSet<QString> ids;
        for (const Entry &e : entries)
            ids.insert(e.sessionID);
        QCOMPARE(entries.size(), 400);
        // Together with the count of entries, this shows that none was lost and none written
        // twice.
        QCOMPARE(ids.size(), 400);
        QCOMPARE(CrownSessionJournal(path).sessionIDs(QStringLiteral("/w/a")).size(), 200);
    }

    void threadsOfOneProcessKeepEveryEntry()
    {
        const QString path = TestHome::makeDir(QStringLiteral("threads")) + QStringLiteral("/j.json");
        QList<QThread *> threads;
        for (int t = 0; t < 4; ++t) {
            // path and t are captured by value, because the loop moves on to the next t while the
            // thread is running.
            threads << QThread::create([path, t] {
                // Each thread has a journal object of its own, so a lock held inside one object
                // would not be enough to keep the 4 * 50 = 200 entries.
                CrownSessionJournal journal(path);
                for (int i = 0; i < 50; ++i)
                    journal.record(QString::number(t) + QLatin1Char('-') + QString::number(i), "/p", when);
            });
            threads.last()->start();
        }
        for (QThread *thread : threads) {
            // A QThread must have finished before it is deleted.
            QVERIFY(thread->wait(300000));
            delete thread;
        }
        QCOMPARE(CrownSessionJournal(path).load().size(), 200);
    }

    void aKilledWriterLeavesAReadableJournal()
    {
        const QString path = TestHome::makeDir(QStringLiteral("killed")) + QStringLiteral("/j.json");
        // The rounds share one file, so each new child carries on from what the last kill left.
        // The prefix differs, since an id already recorded would add nothing.
        for (int round = 0; round < 3; ++round) {
            const QString prefix = QStringLiteral("r") + QString::number(round) + QLatin1Char('-');
            // Far more entries than the child gets to write, so that the kill finds it still at
            // work.
            auto child = startChild(path, prefix, 100000);
            QByteArray said;
            // Kill it somewhere in its stream of writes, after a few have landed.
            QTRY_VERIFY_WITH_TIMEOUT((said += child->readAllStandardOutput()).count("recorded ") >= 20 + round * 7,
                                     120000);
            ::kill(pid_t(child->processId()), SIGKILL);
            QVERIFY(child->waitForFinished(30000));
            const QByteArray bytes = readAll(path);
            // Decodes the raw bytes, since load tells the entries but not whether some part of the
            // file was unreadable.
            const CrownSessionJournal::Decoded decoded = CrownSessionJournal::decode(bytes);
            QVERIFY2(decoded.complete, bytes.right(200).constData());
            // Each round waits for at least 20 lines, each printed after its write, so the entries
            // add up: at least 20, then 40, then 60.
            QVERIFY(decoded.entries.size() >= 20 * (round + 1));
        }
        // A .bad file would mean that a later child had found the journal damaged and set it
        // aside.
        QVERIFY(!QFile::exists(path + QStringLiteral(".bad")));
    }
};

QRVN_TEST(CrownSessionJournalTest)
} // namespace TestFile_CrownSessionJournalTest

#include "CrownSessionJournalTest.moc"
