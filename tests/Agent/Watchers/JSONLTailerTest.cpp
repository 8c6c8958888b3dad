#include "Agent/Watchers/JSONLTailer.h"
#include "Platform/SerialQueue.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QMutex>
#include <QScopeGuard>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <sys/stat.h>

namespace TestFile_JSONLTailerTest {
namespace {
void append(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::Append));
    f.write(bytes);
}

// Collects batches on the main thread.
struct Collector
{
    QList<QStringList> batches;
    QStringList all() const
    {
        QStringList out;
        for (const QStringList &b : batches)
            out += b;
        return out;
    }
    JSONLTailer::LinesHandler handler()
    {
        return [this](const QStringList &lines) { batches << lines; };
    }
};

// A tailer on a queue of its own, for files that may hold that queue for good: the probe
// is left behind when the test fails, so that a stuck queue fails the test instead of
// hanging it.
struct Probe
{
    SerialQueue queue{QStringLiteral("com.quorvane.test-tailer")};
    std::atomic<bool> started{false};
    std::atomic<bool> reached{false};
    QMutex mutex;
    QStringList lines;
    std::unique_ptr<JSONLTailer> tailer;

    static Probe *start(const QString &path)
    {
        auto *probe = new Probe;
        probe->queue.async([probe, path] {
            probe->tailer = std::make_unique<JSONLTailer>(path, probe->queue.context(), 0, [probe](const QStringList &got) {
                QMutexLocker lock(&probe->mutex);
                probe->lines += got;
            });
            probe->tailer->start();
            probe->started = true;
        });
        return probe;
    }
    QStringList delivered()
    {
        QMutexLocker lock(&mutex);
        return lines;
    }
    // Whether a block queued behind the tailer's work gets its turn.
    void knock()
    {
        queue.async([this] { reached = true; });
    }
    void finish()
    {
        if (QTest::currentTestFailed())
            return;
        queue.sync([this] { tailer.reset(); });
        delete this;
    }
};
}

class JSONLTailerTest : public QObject
{
    Q_OBJECT
    QObject m_mainQueue;

private Q_SLOTS:
    void extractLines_data()
    {
        QTest::addColumn<QByteArray>("buffer");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QByteArray>("rest");
        QTest::newRow("two lines and a tail") << QByteArray("a\nb\nc") << QStringList{"a", "b"} << QByteArray("c");
        QTest::newRow("no line feed") << QByteArray("abc") << QStringList{} << QByteArray("abc");
        QTest::newRow("CR LF, blanks and empty lines") << QByteArray("  x \r\n\n \t\r\ny\n") << QStringList{"x", "y"} << QByteArray();
        QTest::newRow("invalid UTF-8 between two lines") << QByteArray("{\"a\":1}\n\xff\xfe bad\n{\"b\":2}\n")
                                                      << QStringList{"{\"a\":1}", "{\"b\":2}"} << QByteArray();
        QTest::newRow("CR alone stays inside") << QByteArray("a\rb\n") << QStringList{"a\rb"} << QByteArray();
        QTest::newRow("non-ASCII") << QByteArray("\xc3\xa9t\xc3\xa9\n") << QStringList{QString::fromUtf8("\xc3\xa9t\xc3\xa9")} << QByteArray();
    }
    void extractLines()
    {
        QFETCH(QByteArray, buffer);
        QFETCH(QStringList, lines);
        QFETCH(QByteArray, rest);
        QCOMPARE(JSONLTailer::extractLines(buffer), lines);
        QCOMPARE(buffer, rest);
    }

    void existingFileIsDeliveredInsideStart()
    {
        const QString path = TestHome::makeDir(QStringLiteral("tail")) + QStringLiteral("/f.jsonl");
        append(path, "one\ntwo\nthr");
        Collector c;
        JSONLTailer tailer(path, &m_mainQueue, 0, c.handler());
        tailer.start();
        QCOMPARE(c.batches, (QList<QStringList>{{"one", "two"}}));
        // The rest of a line written in two appends arrives once, whole.
        append(path, "ee\n");
        QTRY_COMPARE_WITH_TIMEOUT(c.all(), (QStringList{"one", "two", "three"}), 20000);
        // Appends without a line feed deliver nothing.
        append(path, "four");
        QTest::qWait(300);
        QCOMPARE(c.all().size(), 3);
        tailer.stop();
        append(path, "\nfive\n");
        QTest::qWait(300);
        QCOMPARE(c.all().size(), 3);
    }

    void startingAtSkipsThePrefix()
    {
        const QString path = TestHome::makeDir(QStringLiteral("tail")) + QStringLiteral("/f.jsonl");
        append(path, "old\nnew\n");
        Collector c;
        JSONLTailer tailer(path, &m_mainQueue, 4, c.handler());
        tailer.start();
        QCOMPARE(c.all(), QStringList{"new"});
        QCOMPARE(tailer.offset(), std::uint64_t(8));
    }

    void waitsForAMissingFile()
    {
        const QString path = TestHome::makeDir(QStringLiteral("tail")) + QStringLiteral("/later.jsonl");
        Collector c;
        JSONLTailer tailer(path, &m_mainQueue, 0, c.handler());
        tailer.start();
        QTest::qWait(600);
        QVERIFY(c.batches.isEmpty());
        append(path, "{\"x\":1}\n");
        QTRY_COMPARE_WITH_TIMEOUT(c.all(), QStringList{"{\"x\":1}"}, 20000);
        append(path, "more\n");
        QTRY_COMPARE_WITH_TIMEOUT(c.all().size(), 2, 20000);
    }

    // Truncated in place and written again before the tailer reads: whether the new
    // content ends before or past the old end, it is delivered from its start, and the
    // old file's unfinished line is not glued to it. The owner hears of the start-over
    // once, before the lines read again, so sums over the lines can start again.
    void truncatedInPlaceStartsOver_data()
    {
        QTest::addColumn<QByteArray>("rewrite");
        QTest::addColumn<QStringList>("delivered");
        QTest::newRow("shorter") << QByteArray("new\n") << QStringList{"new"};
        QTest::newRow("longer, before the next read")
            << QByteArray("{\"first\":\"record of the rewritten file\"}\n{\"second\":\"one, past the old end\"}\n")
            << QStringList{"{\"first\":\"record of the rewritten file\"}", "{\"second\":\"one, past the old end\"}"};
    }
    void truncatedInPlaceStartsOver()
    {
        QFETCH(QByteArray, rewrite);
        QFETCH(QStringList, delivered);
        const QString path = TestHome::makeDir(QStringLiteral("tail")) + QStringLiteral("/f.jsonl");
        append(path, "aaaa\nbbbb\ncccc\nunfinished");
        Collector c;
        JSONLTailer tailer(path, &m_mainQueue, 0, c.handler());
        tailer.setOnRestart([&c] { c.batches << QStringList{"<start over>"}; });
        tailer.start();
        QCOMPARE(c.all().size(), 3);
        // Both steps happen before the tailer's next read: no event is processed between.
        QVERIFY(QFile::resize(path, 0));
        append(path, rewrite);
        QTRY_COMPARE_WITH_TIMEOUT(c.all(), QStringList({"aaaa", "bbbb", "cccc", "<start over>"}) + delivered, 20000);
        append(path, "later\n");
        QTRY_COMPARE_WITH_TIMEOUT(c.all().last(), QStringLiteral("later"), 20000);
        QCOMPARE(c.all().count("<start over>"), 1);
        QVERIFY(!tailer.isReplaced());
    }

    // A file renamed onto the path is not mistaken for a truncation of the open one: the
    // old file is not read again from its start.
    void replacedFileIsNotReadAgain()
    {
        const QString dir = TestHome::makeDir(QStringLiteral("tail"));
        const QString path = dir + QStringLiteral("/f.jsonl");
        append(path, "first line of the old file\nsecond line of the old file\n");
        QFile old(path);
        QVERIFY(old.open(QIODevice::Append));
        Collector c;
        JSONLTailer tailer(path, &m_mainQueue, 0, c.handler());
        tailer.start();
        QCOMPARE(c.all().size(), 2);
        const QString other = dir + QStringLiteral("/g.jsonl");
        append(other, "x\n");
        QVERIFY(std::rename(other.toLocal8Bit().constData(), path.toLocal8Bit().constData()) == 0);
        old.write("third line of the old file\n");
        old.flush();
        QTRY_COMPARE_WITH_TIMEOUT(c.all().size(), 3, 20000);
        QTest::qWait(300);
        QCOMPARE(c.all(), (QStringList{"first line of the old file", "second line of the old file",
                                       "third line of the old file"}));
        QVERIFY(tailer.isReplaced());
        QVERIFY(JSONLTailer::inode(path) != std::nullopt);
        QCOMPARE(JSONLTailer::inode(dir + QStringLiteral("/none")), std::nullopt);
    }

    // One endless line is dropped instead of filling memory; the next line comes through.
    void overlongLineIsDroppedAndResynced()
    {
        const QString path = TestHome::makeDir(QStringLiteral("tail")) + QStringLiteral("/f.jsonl");
        append(path, "before\n");
        Collector c;
        JSONLTailer tailer(path, &m_mainQueue, 0, c.handler(), 1000);
        tailer.start();
        append(path, QByteArray(700, 'x'));
        QTest::qWait(200);
        append(path, QByteArray(700, 'y'));
        QTest::qWait(200);
        append(path, QByteArray(700, 'z') + "\nafter\n");
        QTRY_COMPARE_WITH_TIMEOUT(c.all(), (QStringList{"before", "after"}), 20000);
    }

    // A worker may put a FIFO, or a link to an endless device, where its transcript
    // belongs. Neither may hold the tailer's queue (a FIFO kept it in open() until some
    // writer came, /dev/zero in a read that never ended): it is waited out like a missing
    // file, and the regular file put there later is followed.
    void nonRegularFileIsWaitedOut_data()
    {
        QTest::addColumn<bool>("fifo");
        QTest::newRow("FIFO") << true;
        QTest::newRow("link to /dev/zero") << false;
    }
    void nonRegularFileIsWaitedOut()
    {
        QFETCH(bool, fifo);
        const QString path = TestHome::makeDir(QStringLiteral("tail")) + QStringLiteral("/f.jsonl");
        if (fifo)
            QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
        else
            QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));

        Probe *probe = Probe::start(path);
        auto cleanUp = qScopeGuard([probe] { probe->finish(); });
        QTRY_VERIFY_WITH_TIMEOUT(probe->started.load(), 20000);

        QVERIFY(QFile::remove(path));
        append(path, "{\"x\":1}\n");
        QTRY_COMPARE_WITH_TIMEOUT(probe->delivered(), QStringList{"{\"x\":1}"}, 20000);
    }

    // A worker can make its transcript a sparse file of terabytes of zeros in an
    // instant. Reading it takes hours; meanwhile the tailer's queue must still take its
    // other work (a stop, the closing of the tab waits for it) between reads.
    void hugeFileLeavesTheQueueFree()
    {
        const QString path = TestHome::makeDir(QStringLiteral("tail")) + QStringLiteral("/huge.jsonl");
        append(path, "first\n");
        QVERIFY(QFile::resize(path, qint64(1) << 42));
        Probe *probe = Probe::start(path);
        auto cleanUp = qScopeGuard([probe] { probe->finish(); });
        QTRY_COMPARE_WITH_TIMEOUT(probe->delivered(), QStringList{"first"}, 20000);
        probe->knock();
        QTRY_VERIFY_WITH_TIMEOUT(probe->reached.load(), 20000);
    }

    // A file larger than one read: every line, in order, in several batches.
    void largeFileInBoundedReadsOnASerialQueue()
    {
        const QString path = TestHome::makeDir(QStringLiteral("tail")) + QStringLiteral("/big.jsonl");
        QByteArray content;
        const int count = 60000;
        for (int i = 0; i < count; ++i)
            content += "{\"n\":" + QByteArray::number(i) + ",\"pad\":\"................\"}\n";
        QVERIFY(content.size() > 2 * JSONLTailer::kReadChunkBytes);
        append(path, content);

        SerialQueue queue(QStringLiteral("com.quorvane.test-tailer"));
        QMutex mutex;
        QStringList lines;
        int batches = 0;
        std::unique_ptr<JSONLTailer> tailer;
        queue.sync([&] {
            tailer = std::make_unique<JSONLTailer>(path, queue.context(), 0, [&](const QStringList &got) {
                QMutexLocker lock(&mutex);
                lines += got;
                ++batches;
            });
            tailer->start();
        });
        {
            QMutexLocker lock(&mutex);
            QCOMPARE(lines.size(), count);
            QVERIFY(batches >= 3);
            QCOMPARE(lines.last(), QStringLiteral("{\"n\":%1,\"pad\":\"................\"}").arg(count - 1));
        }
        append(path, "tail\n");
        QTRY_VERIFY_WITH_TIMEOUT([&] { QMutexLocker lock(&mutex); return lines.last() == QLatin1String("tail"); }(), 20000);
        queue.sync([&] { tailer.reset(); });
    }
};

QRVN_TEST(JSONLTailerTest)
} // namespace TestFile_JSONLTailerTest

#include "JSONLTailerTest.moc"
