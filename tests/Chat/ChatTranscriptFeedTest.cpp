#include "Chat/ChatTranscriptFeed.h"
#include "ChatFeedRecorder.h"
#include "TestRegistry.h"

#include <QScopeGuard>
#include <QtTest>

#include <sys/stat.h>
#include <thread>

namespace {

QByteArray ownerLine(int n, const QByteArray &padding = {})
{
    return QByteArrayLiteral(R"({"type":"user","uuid":"u-)") + QByteArray::number(n)
           + QByteArrayLiteral(R"(","timestamp":"2025-01-31T09:15:02.123Z","message":{"content":"message )")
           + QByteArray::number(n) + padding + QByteArrayLiteral("\"}}");
}

QByteArray toolResultLine()
{
    return QByteArrayLiteral(
        R"({"type":"user","timestamp":"2025-01-31T09:16:00.000Z","message":{"content":[{"type":"tool_result","content":"ok"}]}})");
}

void append(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::Append));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Appends from another thread, as the agent writes its transcript.
void appendFromWriter(const QString &path, const QByteArray &bytes)
{
    std::thread writer([&] {
        QFile file(path);
        if (file.open(QIODevice::Append))
            file.write(bytes);
    });
    writer.join();
}

using Recorder = ChatFeedRecorder;

// A feed following one file, and what it delivered.
struct Followed
{
    ChatTranscriptFeed feed;
    Recorder recorder;

    explicit Followed(const QString &path)
    {
        recorder.wire(feed);
        feed.attach(path);
    }
};

// Lets the feed's queue and the main queue both run out.
void settle()
{
    QTest::qWait(150);
}

} // namespace

class ChatTranscriptFeedTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        m_tmp = std::make_unique<QTemporaryDir>();
        QVERIFY(m_tmp->isValid());
        m_dir = QDir(m_tmp->path());
    }

    void attachingTwiceToOnePathResetsOnce()
    {
        const QString a = m_dir.filePath("a.jsonl"), b = m_dir.filePath("b.jsonl");
        append(a, ownerLine(1) + '\n');
        append(b, ownerLine(2) + '\n');
        ChatTranscriptFeed feed;
        Recorder r;
        r.wire(feed);
        feed.attach(a);
        feed.attach(a);
        QTRY_COMPARE(r.log, (QStringList{"reset", "m:message 1"}));
        settle();
        QCOMPARE(r.log, (QStringList{"reset", "m:message 1"}));
        feed.attach(b);
        QTRY_COMPARE(r.log, (QStringList{"reset", "m:message 1", "reset", "m:message 2"}));
    }

    void noPathResetsOnlyWhenAttached()
    {
        const QString a = m_dir.filePath("a.jsonl");
        append(a, ownerLine(1) + '\n');
        ChatTranscriptFeed feed;
        Recorder r;
        r.wire(feed);
        feed.attach(std::nullopt);
        settle();
        QCOMPARE(r.log, QStringList{});
        feed.attach(a);
        QTRY_COMPARE(r.log.size(), 2);
        feed.attach(std::nullopt);
        QTRY_COMPARE(r.log.size(), 3);
        QCOMPARE(r.log.last(), "reset");
        appendFromWriter(a, ownerLine(2) + '\n');
        settle();
        QCOMPARE(r.log.size(), 3);
    }

    void initialBatchKeepsTheNewestMessages_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("first");
        QTest::addColumn<int>("messages");
        QTest::addColumn<int>("results");

        QByteArray thousand;
        for (int i = 1; i <= 1000; ++i)
            thousand += ownerLine(i) + '\n';
        QTest::newRow("1000 messages") << thousand << "m:message 701" << 300 << 0;

        // Results that came before the oldest kept message never lead; those between the
        // kept messages all stay and do not count against the limit.
        QByteArray mixed;
        for (int i = 1; i <= 305; ++i) {
            mixed += ownerLine(i) + '\n';
            mixed += toolResultLine() + '\n';
        }
        QTest::newRow("tool results between") << mixed << "m:message 6" << 300 << 300;

        QByteArray leading;
        for (int i = 0; i < 5; ++i)
            leading += toolResultLine() + '\n';
        leading += ownerLine(1) + '\n';
        QTest::newRow("tool results first") << leading << "m:message 1" << 1 << 0;
    }

    void initialBatchKeepsTheNewestMessages()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, first);
        QFETCH(int, messages);
        QFETCH(int, results);
        const QString path = m_dir.filePath("t.jsonl");
        append(path, file);
        ChatTranscriptFeed feed;
        Recorder r;
        r.wire(feed);
        feed.attach(path);
        QTRY_COMPARE(r.batches, 1);
        QCOMPARE(r.log.value(1), first);
        QCOMPARE(r.messages(), messages);
        QCOMPARE(r.log.count("result"), results);
    }

    void scanJoinsLinesAcrossChunks_data()
    {
        QTest::addColumn<qsizetype>("chunk");
        QTest::newRow("1 MiB chunks") << ChatTranscriptFeed::kScanChunkBytes;
        QTest::newRow("4 KiB chunks") << qsizetype(4096);
    }

    void scanJoinsLinesAcrossChunks()
    {
        QFETCH(qsizetype, chunk);
        const QString path = m_dir.filePath("long.jsonl");
        // The second line starts just before the 1 MiB mark and ends after it.
        const QByteArray first = ownerLine(1, QByteArray(ChatTranscriptFeed::kScanChunkBytes - 200, 'x')) + '\n';
        const QByteArray second = ownerLine(2, QByteArray(500, 'y')) + '\n';
        append(path, first + second);
        ChatFeedParser parser;
        const auto scan = ChatTranscriptFeed::scanExistingEvents(path, parser, chunk, 300);
        QCOMPARE(scan.events.size(), 2);
        QCOMPARE(scan.events[1].message->text, QStringLiteral("message 2") + QString(500, 'y'));
        QCOMPARE(scan.offset, std::uint64_t(first.size() + second.size()));
    }

    void scanDropsOverlongLines_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<int>("offsetFromEnd");

        const QByteArray huge = ownerLine(9, QByteArray(400, 'z'));
        QTest::newRow("long line between") << (ownerLine(1) + '\n' + huge + '\n' + ownerLine(2) + '\n')
                                           << QStringList{"message 1", "message 2"} << 0;
        // A file without line feeds is never held whole; following starts at the long line.
        QTest::newRow("no line feed at all") << huge << QStringList{} << int(huge.size());
    }

    void scanDropsOverlongLines()
    {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, texts);
        QFETCH(int, offsetFromEnd);
        const QString path = m_dir.filePath("over.jsonl");
        append(path, file);
        ChatFeedParser parser;
        const auto scan = ChatTranscriptFeed::scanExistingEvents(path, parser, 64, 300, 256);
        QStringList got;
        for (const ChatFeedEvent &e : scan.events)
            got << e.message->text;
        QCOMPARE(got, texts);
        QCOMPARE(scan.offset, std::uint64_t(file.size() - offsetFromEnd));
    }

    void unterminatedLastLineIsShownOnce()
    {
        const QString path = m_dir.filePath("t.jsonl");
        append(path, ownerLine(1) + '\n' + ownerLine(2));
        ChatTranscriptFeed feed;
        Recorder r;
        r.wire(feed);
        feed.attach(path);
        QTRY_COMPARE(r.log, (QStringList{"reset", "m:message 1", "m:message 2"}));
        appendFromWriter(path, QByteArrayLiteral("\n") + ownerLine(3) + '\n');
        QTRY_COMPARE(r.log.last(), "m:message 3");
        QCOMPARE(r.messages(), 3);
    }

    void lateFileArrivesThroughTheTailer()
    {
        const QString path = m_dir.filePath("late.jsonl");
        ChatTranscriptFeed feed;
        Recorder r;
        r.wire(feed);
        feed.attach(path);
        QTRY_COMPARE(r.log, QStringList{"reset"});
        QCOMPARE(r.batches, 0);
        appendFromWriter(path, ownerLine(1) + '\n' + ownerLine(2) + '\n');
        QTRY_COMPARE(r.log, (QStringList{"reset", "m:message 1", "m:message 2"}));
    }

    void appendedLinesFollowUntilStop()
    {
        const QString path = m_dir.filePath("t.jsonl");
        append(path, ownerLine(1) + '\n');
        ChatTranscriptFeed feed;
        Recorder r;
        r.wire(feed);
        feed.attach(path);
        QTRY_COMPARE(r.messages(), 1);
        appendFromWriter(path, ownerLine(2) + '\n' + toolResultLine() + '\n');
        QTRY_COMPARE(r.log, (QStringList{"reset", "m:message 1", "m:message 2", "result"}));
        feed.stop();
        appendFromWriter(path, ownerLine(3) + '\n');
        settle();
        QCOMPARE(r.messages(), 2);
        // After stop the same path counts as new: a fresh reset and scan.
        feed.attach(path);
        QTRY_COMPARE(r.log.mid(4), (QStringList{"reset", "m:message 1", "m:message 2", "result", "m:message 3"}));
    }

    void truncatedFileIsReadAgainWithoutRepeats()
    {
        const QString path = m_dir.filePath("t.jsonl");
        append(path, ownerLine(1) + '\n' + ownerLine(2, QByteArray(200, 'p')) + '\n');
        ChatTranscriptFeed feed;
        Recorder r;
        r.wire(feed);
        feed.attach(path);
        QTRY_COMPARE(r.messages(), 2);
        // Rewritten shorter than what was read: read again from the start.
        std::thread writer([&] {
            QFile file(path);
            if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
                file.write(ownerLine(1) + '\n' + ownerLine(4) + '\n');
        });
        writer.join();
        QTRY_COMPARE(r.log.last(), "m:message 4");
        appendFromWriter(path, ownerLine(5) + '\n');
        QTRY_COMPARE(r.log.last(), "m:message 5");
        QCOMPARE(r.log.filter("message 1").size(), 1);
        QCOMPARE(r.messages(), 4);
    }

    // Another file renamed onto the path, as a transcript rewritten whole is: its lines are
    // followed, those already shown are not shown again, and what is appended to it comes.
    void replacedFileIsFollowedWithoutRepeats()
    {
        const QString path = m_dir.filePath("t.jsonl");
        append(path, ownerLine(1) + '\n');
        Followed followed(path);
        const Recorder &r = followed.recorder;
        QTRY_COMPARE(r.log, (QStringList{"reset", "m:message 1"}));
        const QString next = m_dir.filePath("t.jsonl.new");
        append(next, ownerLine(1) + '\n' + ownerLine(2) + '\n');
        QVERIFY(QFile::rename(path, m_dir.filePath("t.jsonl.old")));
        QVERIFY(QFile::rename(next, path));
        appendFromWriter(path, ownerLine(3) + '\n');
        QTRY_COMPARE_WITH_TIMEOUT(r.log, (QStringList{"reset", "m:message 1", "m:message 2", "m:message 3"}), 30000);
        appendFromWriter(path, ownerLine(4) + '\n');
        QTRY_COMPARE_WITH_TIMEOUT(r.log.last(), "m:message 4", 30000);
        QCOMPARE(r.messages(), 4);
    }

    // A FIFO put where the crown's transcript belongs: reading it held the feed's queue
    // until some writer came, and closing the chat, which waits for that queue, froze the
    // window. It is waited out like a missing file; the transcript written there comes.
    void fifoAtThePathIsWaitedOut()
    {
        const QString path = m_dir.filePath("t.jsonl");
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
        auto *followed = new Followed(path);
        // A feed whose queue is stuck for good cannot be destroyed: left behind when the
        // test fails, so that the failure is reported instead of hanging.
        auto cleanUp = qScopeGuard([followed] {
            if (!QTest::currentTestFailed())
                delete followed;
        });
        QTRY_COMPARE(followed->recorder.log, QStringList{"reset"});
        settle();
        QVERIFY(QFile::remove(path));
        appendFromWriter(path, ownerLine(1) + '\n');
        QTRY_COMPARE_WITH_TIMEOUT(followed->recorder.log, (QStringList{"reset", "m:message 1"}), 20000);
    }

    // A transcript made a sparse file of terabytes (a moment's work for a worker) kept the
    // first scan busy for hours: the feed could not turn to another transcript meanwhile,
    // and closing the chat, which waits for the feed's queue, froze the window. A newer
    // request ends the scan where it stands, also the scan of a transcript asked for while
    // another scan still held the queue, once a request comes behind it.
    void hugeTranscriptDoesNotHoldTheFeed_data()
    {
        QTest::addColumn<bool>("queuedHugeToo");
        QTest::newRow("the next transcript") << false;
        QTest::newRow("a huge one asked for while the first was scanned, then the next") << true;
    }
    void hugeTranscriptDoesNotHoldTheFeed()
    {
        QFETCH(bool, queuedHugeToo);
        const QString huge = m_dir.filePath("huge.jsonl"), small = m_dir.filePath("small.jsonl");
        const QString queued = m_dir.filePath("queued.jsonl");
        for (const QString &path : {huge, queued}) {
            append(path, ownerLine(1) + '\n');
            QVERIFY(QFile::resize(path, qint64(1) << 42));
        }
        append(small, ownerLine(2) + '\n');
        auto *followed = new Followed(huge);
        auto cleanUp = qScopeGuard([followed] {
            if (!QTest::currentTestFailed())
                delete followed;
        });
        QTRY_VERIFY(!followed->recorder.log.isEmpty());
        settle();
        // Both asked for while the first scan runs: the second waits behind it.
        if (queuedHugeToo)
            followed->feed.attach(queued);
        followed->feed.attach(small);
        QTRY_COMPARE_WITH_TIMEOUT(followed->recorder.log.last(), QStringLiteral("m:message 2"), 20000);
        QCOMPARE(followed->recorder.log.count("reset"), queuedHugeToo ? 3 : 2);
        QCOMPARE(followed->recorder.log.count("m:message 2"), 1);
    }

    void aGoneFeedDeliversNothing()
    {
        const QString path = m_dir.filePath("t.jsonl");
        append(path, ownerLine(1) + '\n');
        Recorder r;
        {
            ChatTranscriptFeed feed;
            r.wire(feed);
            feed.attach(path);
        }
        settle();
        QCOMPARE(r.log, QStringList{});
    }

private:
    std::unique_ptr<QTemporaryDir> m_tmp;
    QDir m_dir;
};

QRVN_TEST(ChatTranscriptFeedTest)
#include "ChatTranscriptFeedTest.moc"
