/*
 * Checks the detector that searches an agent's early output for known failure texts. The tests
 * make one from a marker list, feed it chunks of bytes and look at what feed() returns and whether
 * the detector has closed. A hit, the end of the time window, the byte limit or an outside call
 * each close it, after which nothing more is reported. A settable clock lets the time window be
 * tested without waiting.
 */
#include "Orchestration/AgentStartupFailureDetector.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_AgentStartupFailureDetectorTest {
namespace {
// The order matters, as the first entry present in the text is the one reported. The first two are
// the longest, at 23 characters each.
const QStringList grokMarkers{"Session creation failed", "Couldn't create session", "FS_PERMISSION_DENIED"};

struct FakeClock
{
    QDateTime now = QDateTime(QDate(2025, 3, 1), QTime(12, 0), Qt::UTC);
    // The returned function points back to this object, so a change to now is seen at the
    // detector's next reading. The clock must stay in place and outlive the detector; the tests
    // declare it first for that.
    AgentStartupFailureDetector::Clock clock()
    {
        return [this] { return now; };
    }
};

// The chunks fed in order: the indexes of those that reported a marker, and the markers.
struct Fed
{
    QList<int> hits;
    QStringList markers;
};
Fed feedAll(AgentStartupFailureDetector &detector, const QList<QByteArray> &chunks)
{
    Fed fed;
    // Feeding goes on after a hit, so a detector that reported twice would show up as an extra
    // index.
    for (int i = 0; i < chunks.size(); ++i) {
        if (const auto found = detector.feed(chunks[i])) {
            fed.hits.append(i);
            fed.markers.append(*found);
        }
    }
    return fed;
}
}

class AgentStartupFailureDetectorTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void noMarkersNoDetector()
    {
        // An empty marker list gives no detector at all, so a caller must check the result before
        // using it. The other tests pass a filled list and use it directly.
        QVERIFY(!AgentStartupFailureDetector::make({}));
        QCOMPARE(AgentStartupFailureDetector::carryLength({}), 0);
        // As many bytes as the longest marker has, which is the measure for finding one that is
        // split between chunks.
        QCOMPARE(AgentStartupFailureDetector::carryLength(grokMarkers), 23);
    }

    void markersAcrossChunks_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<QList<int>>("hitAt"); // index of the chunk that reports, -1 none
        QTest::addColumn<QString>("marker");

        // The first chunk ends inside the marker, so the hit belongs to chunk 1, which completes
        // it.
        QTest::newRow("split marker") << QList<QByteArray>{"error: Session creat", "ion failed\r\n"} << QList<int>{1}
                                      << "Session creation failed";
        // FS_PERMISSION_DENIED comes first in the output, but the other marker comes first in the
        // list.
        QTest::newRow("list order wins over position")
            << QList<QByteArray>{"FS_PERMISSION_DENIED then Session creation failed"} << QList<int>{0}
            << "Session creation failed";
        // Matching is case-sensitive. An empty hitAt means that no chunk reports.
        QTest::newRow("other letter case") << QList<QByteArray>{"session creation failed"} << QList<int>{} << QString();
        // The bytes ff and fe never occur in UTF-8, and c3 at the end starts a sequence that is
        // cut off. Neither may hide the marker between them.
        QTest::newRow("invalid utf-8 around it")
            << QList<QByteArray>{QByteArray("\xff\xfe Couldn't create session \xc3")} << QList<int>{0}
            << "Couldn't create session";
        // The two halves arrive in neighbouring chunks, but 40 other bytes lie between them, so
        // they must not be joined into a marker.
        QTest::newRow("split with other text between")
            << QList<QByteArray>{"FS_PERMISSION", QByteArray(40, 'x') + "_DENIED"} << QList<int>{} << QString();
        QTest::newRow("closed after a hit")
            << QList<QByteArray>{"FS_PERMISSION_DENIED", "Session creation failed"} << QList<int>{0}
            << "FS_PERMISSION_DENIED";
    }

    void markersAcrossChunks()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(QList<int>, hitAt);
        QFETCH(QString, marker);
        FakeClock clock;
        auto detector = AgentStartupFailureDetector::make(grokMarkers, clock.clock());
        const Fed fed = feedAll(*detector, chunks);
        QCOMPARE(fed.hits, hitAt);
        // Rows without a hit have no markers to go through; the comparison of the indexes above
        // already covers them.
        for (const QString &found : fed.markers)
            QCOMPARE(found, marker);
        QCOMPARE(detector->closed(), !hitAt.isEmpty());
    }

    // The agent shows back the text it was given (its first prompt, a typed task): a task
    // that quotes the tool's failure text is no failure of the tool. The other markers
    // are still looked for.
    void markersInTextsGivenToTheAgent_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<QList<int>>("hitAt");
        QTest::addColumn<QString>("marker");

        QTest::newRow("echoed task") << "Fix the FS_PERMISSION_DENIED error in storage.ts"
                                     << QList<QByteArray>{"> Fix the FS_PERMISSION_DENIED error in storage.ts\r\n"}
                                     << QList<int>{} << QString();
        // The marker is whole only once the chunks are joined, and it has to be disregarded there
        // too.
        QTest::newRow("echo split across chunks")
            << "Why does it say Session creation failed?"
            << QList<QByteArray>{"> Why does it say Session creat", "ion failed?\r\n"} << QList<int>{} << QString();
        QTest::newRow("another marker still counts")
            << "Fix the FS_PERMISSION_DENIED error"
            << QList<QByteArray>{"> Fix the FS_PERMISSION_DENIED error\r\n", "Couldn't create session\r\n"}
            << QList<int>{1} << "Couldn't create session";
        // The given text is searched with case in mind, as the output is, so the lower-case form
        // does not switch the marker off.
        QTest::newRow("a marker in other letter case is not given")
            << "fix fs_permission_denied" << QList<QByteArray>{"FS_PERMISSION_DENIED"} << QList<int>{0}
            << "FS_PERMISSION_DENIED";
        QTest::newRow("a text without a marker") << "hello" << QList<QByteArray>{"Session creation failed"}
                                                 << QList<int>{0} << "Session creation failed";
    }

    void markersInTextsGivenToTheAgent()
    {
        QFETCH(QString, given);
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(QList<int>, hitAt);
        QFETCH(QString, marker);
        FakeClock clock;
        auto detector = AgentStartupFailureDetector::make(grokMarkers, clock.clock());
        // Comes before the first chunk, so that the echo is already known when it arrives.
        detector->disregardMarkersIn(given);
        const Fed fed = feedAll(*detector, chunks);
        QCOMPARE(fed.hits, hitAt);
        for (const QString &found : fed.markers)
            QCOMPARE(found, marker);
        // A disregarded marker must not close the detector, or a real failure after the echo would
        // be missed.
        QCOMPARE(detector->closed(), !hitAt.isEmpty());
    }

    void timeWindow()
    {
        FakeClock clock;
        auto detector = AgentStartupFailureDetector::make(grokMarkers, clock.clock());
        // The window runs from make(), not from the first chunk. Exactly 120000 ms is still inside
        // it; one millisecond more closes the detector, and the marker in that chunk goes
        // unreported.
        clock.now = clock.now.addMSecs(120000);
        QVERIFY(!detector->feed("nothing yet"));
        QVERIFY(!detector->closed());
        clock.now = clock.now.addMSecs(1);
        QVERIFY(!detector->feed("Session creation failed"));
        QVERIFY(detector->closed());
    }

    void byteWindow()
    {
        FakeClock clock;
        auto detector = AgentStartupFailureDetector::make(grokMarkers, clock.clock());
        // 524265 bytes and the 23 of the marker reach 524288 exactly, which is still within the
        // limit.
        QVERIFY(!detector->feed(QByteArray(524288 - 23, 'x')));
        QCOMPARE(detector->feed("Session creation failed"), std::optional<QString>("Session creation failed"));

        auto second = AgentStartupFailureDetector::make(grokMarkers, clock.clock());
        // 524278 bytes and the 20 of the next marker make 524298, ten past the limit. The chunk
        // that crosses it is counted although it is not scanned.
        QVERIFY(!second->feed(QByteArray(524288 - 10, 'x')));
        // The chunk that crosses the limit is not scanned, even with a marker in it.
        QVERIFY(!second->feed("FS_PERMISSION_DENIED"));
        QVERIFY(second->closed());
        QCOMPARE(second->bytesSeen(), 524298);
        // Closed: later chunks are not even counted.
        QVERIFY(!second->feed("FS_PERMISSION_DENIED"));
        QCOMPARE(second->bytesSeen(), 524298);
    }

    void closedBySession()
    {
        auto detector = AgentStartupFailureDetector::make(grokMarkers);
        // Closing from outside works like the other ends: a marker that arrives afterwards is not
        // reported.
        detector->setClosed(true);
        QVERIFY(!detector->feed("Session creation failed"));
    }
};

QRVN_TEST(AgentStartupFailureDetectorTest)
} // namespace TestFile_AgentStartupFailureDetectorTest

#include "AgentStartupFailureDetectorTest.moc"
