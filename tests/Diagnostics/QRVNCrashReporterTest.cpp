/*
 * Checks how a marker file on disk tells one launch that the run before it did not quit.
 * CrashSentinel supplies the folder and file name, CrashMarker turns version, build and start time
 * into JSON and back, and QRVNCrashReporter ties them together: armAtLaunch looks at what was
 * left, reports it through previous(), and puts this run's marker in its place. clearSentinel
 * stands for the clean quit that removes it. The tests play several launches in one process by
 * building several reporters on the same sentinel, so the order of arming decides which marker is
 * found.
 */
#include "Diagnostics/DiagEvent.h"
#include "Diagnostics/QRVNCrashReporter.h"
#include "DiagProbe.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>

namespace TestFile_QRVNCrashReporterTest {
namespace {
// Both times carry a fraction of a second, 520 and 250 ms, so a marker that kept whole seconds
// would fail the comparisons below.
const QDateTime launch = QDateTime::fromMSecsSinceEpoch(1765765569520, Qt::UTC);
const QDateTime earlier = QDateTime::fromMSecsSinceEpoch(1765700000250, Qt::UTC);

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // QVERIFY returns from this helper, by default without stopping the caller. The QFile closes
    // as it goes out of scope, so the bytes are written out before a caller goes on to
    // setModified.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

void setModified(const QString &path, const QDateTime &when)
{
    // Sets whole seconds with zero nanoseconds, so the tests can compare against
    // fromSecsSinceEpoch exactly. utimensat takes the access time first and the modification time
    // second; both get the same value.
    const timespec ts {when.toSecsSinceEpoch(), 0};
    const timespec times[2] {ts, ts};
    QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0);
}
}

class QRVNCrashReporterTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void markerRoundTripsAsCompactJson()
    {
        const CrashMarker marker {QStringLiteral("1.2.3"), QStringLiteral("77"), launch};
        const QByteArray bytes = marker.encode();
        QVERIFY(!bytes.contains('\n'));
        // The start is stored in seconds: 1765765569520 ms becomes 1765765569.52.
        QVERIFY(bytes.contains("\"startedAt\":1765765569.52"));
        QCOMPARE(CrashMarker::decode(bytes), std::optional(marker));
        // The keys stand in another order than the fields of CrashMarker, which decode has to
        // accept.
        QCOMPARE(CrashMarker::decode(R"({"startedAt":1765765569.52,"build":"77","version":"1.2.3"})"),
                 std::optional(marker));
    }

    void markerNames()
    {
        QCOMPARE(CrashSentinel::markerNameFor(QStringLiteral("com.tolquast.quorvane")),
                 QStringLiteral("last-run-com.tolquast.quorvane.marker"));
        QCOMPARE(CrashSentinel::markerNameFor(QString()), QStringLiteral("last-run.marker"));
        QCOMPARE(CrashSentinel::markerNameFor(std::nullopt), QStringLiteral("last-run.marker"));
        // Without an identifier the marker is the legacy name, which is then kept.
        const CrashSentinel bare {TestHome::makeDir(QStringLiteral("bare")), QStringLiteral("last-run.marker")};
        writeFile(bare.markerPath(), "{}");
        bare.removeLegacyMarker();
        QVERIFY(QFile::exists(bare.markerPath()));
    }

    void previousRunAtLaunch_data()
    {
        QTest::addColumn<QByteArray>("left");  // the marker a previous run left; null: none
        QTest::addColumn<bool>("crashed");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("build");
        QTest::addColumn<QString>("start");
        const CrashMarker valid {QStringLiteral("0.9.1"), QStringLiteral("41"), earlier};
        // When no start can be read from the marker, the file's modification time takes its place.
        // previousRunAtLaunch sets that time to 1765000000, which is 2025-12-06T05:46:40Z.
        const QString fileDate = DiagEvent::formatTimestamp(QDateTime::fromSecsSinceEpoch(1765000000, Qt::UTC));
        QTest::newRow("no marker") << QByteArray() << false << QString() << QString() << QString();
        // A readable marker yields its own start, not the file's date: 1765700000250 ms is
        // 08:13:20.250 UTC on 14 December 2025.
        QTest::newRow("marker of a run that did not quit")
            << valid.encode() << true << QStringLiteral("0.9.1") << QStringLiteral("41")
            << QStringLiteral("2025-12-14T08:13:20.250Z");
        QTest::newRow("empty marker") << QByteArray("") << true << QStringLiteral("unknown")
                                      << QStringLiteral("unknown") << fileDate;
        // Twenty bytes end before the closing brace of the JSON object, so nothing in it can be
        // used.
        QTest::newRow("truncated marker") << valid.encode().left(20) << true << QStringLiteral("unknown")
                                          << QStringLiteral("unknown") << fileDate;
        QTest::newRow("key missing") << QByteArray(R"({"version":"1","build":"2"})") << true
                                     << QStringLiteral("unknown") << QStringLiteral("unknown") << fileDate;
        // The build is a number where a string is expected. The whole marker is then rejected, so
        // the readable version is reported as unknown too.
        QTest::newRow("wrong type") << QByteArray(R"({"version":"1","build":2,"startedAt":1})") << true
                                    << QStringLiteral("unknown") << QStringLiteral("unknown") << fileDate;
    }

    void previousRunAtLaunch()
    {
        QFETCH(QByteArray, left);
        QFETCH(bool, crashed);
        QFETCH(QString, version);
        QFETCH(QString, build);
        QFETCH(QString, start);
        // The data tag gives each row its own folder. The test makes the Quorvane subfolder only
        // when it plants a marker, so in the row without one the reporter has to create it.
        const CrashSentinel sentinel {TestHome::makeDir(QStringLiteral("sentinel-") + QTest::currentDataTag())
                                          + QStringLiteral("/Quorvane"),
                                      QStringLiteral("last-run-com.tolquast.quorvane.marker")};
        // A null array plants no file, while an empty array that is not null plants a file of zero
        // bytes, which counts as a crash.
        if (!left.isNull()) {
            QVERIFY(QDir().mkpath(sentinel.directory));
            writeFile(sentinel.markerPath(), left);
            // Has to come after the write, which itself sets the modification time to now.
            setModified(sentinel.markerPath(), QDateTime::fromSecsSinceEpoch(1765000000, Qt::UTC));
        }
        // Events of earlier rows may still be in the probe, so the check is on the growth: one
        // more for a crash, none otherwise.
        const qsizetype eventsBefore = DiagProbe::eventsOfKind(QStringLiteral("unclean_exit")).size();
        QRVNCrashReporter reporter(sentinel, launch);
        // Construction alone reports no crash, even with a marker already planted; armAtLaunch
        // does the looking.
        QCOMPARE(reporter.previous().crashed, false);
        reporter.armAtLaunch();

        QCOMPARE(reporter.previous().crashed, crashed);
        const QList<DiagEvent> events = DiagProbe::eventsOfKind(QStringLiteral("unclean_exit"));
        QCOMPARE(events.size(), eventsBefore + (crashed ? 1 : 0));
        if (crashed) {
            const DiagEvent &event = events.last();
            QCOMPARE(event.level(), DiagLevel::error);
            QCOMPARE(event.subsystem(), QStringLiteral("CrashMonitor"));
            QCOMPARE(event.message(), QStringLiteral("the previous run ended without a clean shutdown"));
            QCOMPARE(event.details().value(QStringLiteral("previous_version")), version);
            QCOMPARE(event.details().value(QStringLiteral("previous_build")), build);
            QCOMPARE(event.details().value(QStringLiteral("previous_start")), start);
            QCOMPARE(reporter.previous().markerDate, std::optional(QDateTime::fromSecsSinceEpoch(1765000000, Qt::UTC)));
        }

        // This run's marker replaces the old one; a clean quit removes it, and the launch
        // after that finds a clean run.
        QFile file(sentinel.markerPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const std::optional<CrashMarker> written = CrashMarker::decode(file.readAll());
        QVERIFY(written);
        // The planted valid marker held the earlier time, so finding launch here shows that the
        // file was replaced.
        QCOMPARE(written->startedAt, launch);
        QVERIFY(!written->version.isEmpty());
        QVERIFY(!written->build.isEmpty());
        reporter.clearSentinel();
        QVERIFY(!QFile::exists(sentinel.markerPath()));
        QRVNCrashReporter next(sentinel, launch.addSecs(60));
        next.armAtLaunch();
        // Compares the whole struct with a default one, so no old marker or date may remain beside
        // a false crashed.
        QCOMPARE(next.previous(), PreviousRun {});
    }

    // Two launches without a clean quit: each finds the marker of the launch before it.
    void launchesWithoutQuitChain()
    {
        const CrashSentinel sentinel {TestHome::makeDir(QStringLiteral("chain")), QStringLiteral("last-run-x.marker")};
        QRVNCrashReporter first(sentinel, earlier);
        first.armAtLaunch();
        // The first reporter was never cleared, so its marker is what the second finds and then
        // overwrites.
        QRVNCrashReporter second(sentinel, launch);
        second.armAtLaunch();
        QVERIFY(second.previous().crashed);
        QVERIFY(second.previous().marker);
        QCOMPARE(second.previous().marker->startedAt, earlier);
        QRVNCrashReporter third(sentinel, launch.addSecs(5));
        third.armAtLaunch();
        // Getting launch rather than earlier shows that only the latest launch is remembered.
        QCOMPARE(third.previous().marker->startedAt, launch);
    }

    // The legacy shared marker is deleted and does not count as a previous run.
    void legacyMarkerIsDropped()
    {
        const CrashSentinel sentinel {TestHome::makeDir(QStringLiteral("legacy")), QStringLiteral("last-run-x.marker")};
        // Lies beside the sentinel's own marker, under the shared name. If arming took it for a
        // previous run, crashed would be true below.
        writeFile(sentinel.directory + QStringLiteral("/last-run.marker"), CrashMarker {}.encode());
        QRVNCrashReporter reporter(sentinel, launch);
        reporter.armAtLaunch();
        QVERIFY(!reporter.previous().crashed);
        QVERIFY(!QFile::exists(sentinel.directory + QStringLiteral("/last-run.marker")));
        QVERIFY(QFile::exists(sentinel.markerPath()));
    }

    // A link planted at the marker's name is never written through; it still counts as a
    // previous run that did not quit.
    void linkAtMarkerIsNotFollowed()
    {
        const QString dir = TestHome::makeDir(QStringLiteral("linked"));
        const CrashSentinel sentinel {dir, QStringLiteral("last-run-x.marker")};
        writeFile(dir + QStringLiteral("/victim"), "keep");
        QVERIFY(QFile::link(dir + QStringLiteral("/victim"), sentinel.markerPath()));
        QRVNCrashReporter reporter(sentinel, launch);
        reporter.armAtLaunch();
        // Something at the marker's name is enough to count as a crash, even though no marker
        // could be decoded from it.
        QVERIFY(reporter.previous().crashed);
        QVERIFY(!reporter.previous().marker);
        QFile victim(dir + QStringLiteral("/victim"));
        QVERIFY(victim.open(QIODevice::ReadOnly));
        // Writing through the link would have replaced these bytes with JSON.
        QCOMPARE(victim.readAll(), QByteArray("keep"));
    }
};

QRVN_TEST(QRVNCrashReporterTest)
} // namespace TestFile_QRVNCrashReporterTest

#include "QRVNCrashReporterTest.moc"
