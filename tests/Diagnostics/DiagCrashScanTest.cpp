/*
 * Runs the crash and hang report scan over temporary folders and checks what it records, which
 * excerpts it keeps and how its state file and lock behave. ScanPlace gives a test its own reports
 * folder plus a store for the scan's lock and state, while the events and excerpts are read back
 * from the process-wide log and store. That log is shared by the tests, so the report names of
 * each test carry a prefix that reportEvents() filters by. The usual order is to write the reports
 * with ReportFileTimes, run the scan, then read the log; tests about state or locking prepare
 * those files before the scan.
 */
#include "Diagnostics/Diag.h"
#include "Diagnostics/DiagAttachment.h"
#include "Diagnostics/DiagCrashScan.h"
#include "Diagnostics/DiagEvent.h"
#include "Diagnostics/DiagStore.h"
#include "DiagProbe.h"
#include "DiagUploadSupport.h"
#include "ReportFileTimes.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QProcess>
#include <QtTest>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TestFile_DiagCrashScanTest {
namespace {
// Handed to the scan as the app name. A file counts when this name is followed at once by "-" and
// ends in ".ips", or is followed by "_" and ends in ".hang".
const QString app = QStringLiteral("Quorvane");

// The report events the process-wide log holds for reports whose names start with `prefix`
// (each test names its reports apart), in the order they were recorded.
QList<DiagEvent> reportEvents(const QString &prefix)
{
    // Events are gathered one kind after the other, so the list has to be sorted to get back to
    // recording order.
    QList<DiagEvent> out;
    for (const QString &kind : {QStringLiteral("crash_report_found"), QStringLiteral("hang_report_found")}) {
        for (const DiagEvent &event : DiagProbe::eventsOfKind(kind)) {
            if (event.details().value(QStringLiteral("report")).startsWith(prefix))
                out << event;
        }
    }
    // The stable sort matters when several events share a millisecond: those of one kind then stay
    // in the order the log returned them.
    std::stable_sort(out.begin(), out.end(), [](const DiagEvent &a, const DiagEvent &b) { return a.ts() < b.ts(); });
    return out;
}

QStringList reportNames(const QList<DiagEvent> &events)
{
    // Duplicates stay in the list, which lets a test count two reports of the same name.
    QStringList names;
    for (const DiagEvent &event : events)
        names << event.details().value(QStringLiteral("report"));
    return names;
}

// A reports folder and a store under one base folder named after the test. Two places with
// different names share no state file, so one scan's "lastScan" doesn't shorten another's window.
struct ScanPlace
{
    QString reports;
    std::unique_ptr<DiagStore> store; // holds the lock and the state file

    explicit ScanPlace(const QString &name)
    {
        const QString base = TestHome::makeDir(QStringLiteral("scan-") + name);
        reports = base + QStringLiteral("/reports");
        QDir().mkpath(reports);
        store = std::make_unique<DiagStore>(base + QStringLiteral("/diag"), DiagStore::defaultDailyCapBytes, false);
        // Some tests write the state file or take the lock before the first scan, and opening a
        // file for writing does not create its folder.
        QDir().mkpath(store->directory());
    }
    QString stateFile() const { return store->directory() + QStringLiteral("/crash-scan.json"); }
    // The place's own folder comes first, followed by the extra ones.
    void run(const QStringList &extraFolders = {}) { DiagCrashScan::run(*store, app, QStringList {reports} + extraFolders); }
};
}

// The scan of crash and hang reports over folders whose files have set modification times.
class DiagCrashScanTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this first and then runs names() once per row.
    void names_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind"); // empty: ignored
        QTest::newRow("crash") << "Quorvane-2026-12-13-022609-42.ips" << "crash";
        QTest::newRow("hang") << "Quorvane_anything.hang" << "hang";
        // The name starts with the app name, but a blank follows where "-" is required, so this is
        // another program's report.
        QTest::newRow("other flavour") << "Quorvane 1-2026-12-13-022609-42.ips" << "";
        // The separators are not interchangeable: "_" goes with ".hang" and "-" with ".ips".
        QTest::newRow("underscore crash") << "Quorvane_x.ips" << "";
        QTest::newRow("hyphen hang") << "Quorvane-x.hang" << "";
        QTest::newRow("lower case") << "quorvane-x.ips" << "";
        QTest::newRow("hidden name") << ".Quorvane-x.ips" << "";
        QTest::newRow("other extension") << "Quorvane-x.ips.txt" << "";
    }
    void names()
    {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        // The hash turns the file name into a plain number for the folder, so a row does not find
        // the file of an earlier row.
        const ScanPlace place(QStringLiteral("names-") + QString::number(qHash(name)));
        const QDateTime modified = QDateTime::currentDateTimeUtc().addSecs(-60);
        ReportFileTimes::write(place.reports + QLatin1Char('/') + name, "text", modified);
        // The search is called directly and gets no store, so the start of the window is passed
        // in. It lies one second before the file's time because a report exactly at the start
        // would be left out.
        const QList<DiagCrashScan::Found> found =
            DiagCrashScan::reports({place.reports}, app, modified.addSecs(-1), DiagCrashScan::maxReportsPerScan);
        if (kind.isEmpty()) {
            QVERIFY(found.isEmpty());
            return;
        }
        QCOMPARE(found.size(), 1);
        QCOMPARE(DiagAttachment::kindRawValue(found.first().kind), kind);
        // Compared to the millisecond, so the time must survive the trip through the file system
        // unrounded.
        QCOMPARE(found.first().modified, modified);
    }

    // Seven reports of the last 14 days and one older: the five newest are recorded,
    // oldest of them first, each with its excerpt; "lastScan" is the scan's start.
    void firstScanRecordsTheFiveNewest()
    {
        ScanPlace place(QStringLiteral("first"));
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // With no state file the scan looks back 14 days, so a report 15 days old is outside the
        // window.
        ReportFileTimes::write(place.reports + QStringLiteral("/Quorvane-first-stale.ips"), "stale", now.addDays(-15));
        // A larger number means an older report: 1h is the newest and 7h the oldest.
        for (int hours = 1; hours <= 7; ++hours)
            ReportFileTimes::write(place.reports + QStringLiteral("/Quorvane-first-%1h.ips").arg(hours),
                        "report of " + QByteArray::number(hours) + "h ago", now.addSecs(-3600 * hours));
        // The scan's start can't be seen from outside, so it is bracketed by a time taken before
        // and one taken after the run.
        const QDateTime before = QDateTime::currentDateTimeUtc();
        place.run();
        const QDateTime after = QDateTime::currentDateTimeUtc();

        const QList<DiagEvent> events = reportEvents(QStringLiteral("Quorvane-first-"));
        // Of the seven in the window, 7h and 6h fall to the limit of five; the rest are recorded
        // from 5h to 1h.
        QCOMPARE(reportNames(events), (QStringList {"Quorvane-first-5h.ips", "Quorvane-first-4h.ips", "Quorvane-first-3h.ips",
                                                    "Quorvane-first-2h.ips", "Quorvane-first-1h.ips"}));
        const DiagEvent &newest = events.last();
        QCOMPARE(newest.level(), DiagLevel::error);
        QCOMPARE(newest.subsystem(), QStringLiteral("CrashMonitor"));
        QCOMPARE(newest.message(), QStringLiteral("crash report found"));
        // The detail holds the modification time of the file, not the moment the scan recorded it.
        QCOMPARE(newest.details().value(QStringLiteral("report_time")), DiagEvent::formatTimestamp(now.addSecs(-3600)));
        QCOMPARE(newest.details().value(QStringLiteral("attachment")), QStringLiteral("Quorvane-first-1h.ips"));
        // Excerpts go to the process-wide store along with the events, not to the store that holds
        // the scan's state.
        QFile attachment(Diag::store().directory() + QStringLiteral("/attachments/Quorvane-first-1h.ips.json"));
        QVERIFY(attachment.open(QIODevice::ReadOnly));
        const std::optional<DiagAttachment> stored = DiagAttachment::fromJson(attachment.readAll());
        QVERIFY(stored);
        QCOMPARE(stored->kind, DiagAttachment::Kind::crash);
        QCOMPARE(stored->text, QStringLiteral("report of 1h ago"));

        const std::optional<QDateTime> last = DiagCrashScan::lastScan(place.stateFile());
        QVERIFY(last);
        // The stamp is kept as text with milliseconds; the lower bound leaves one millisecond of
        // slack.
        QVERIFY(*last >= before.addMSecs(-1) && *last <= after);
        QFile state(place.stateFile());
        QVERIFY(state.open(QIODevice::ReadOnly));
        // The state is one line of JSON without a line break at its end.
        QVERIFY(!state.readAll().contains('\n'));

        // The next scan starts from there: nothing new, nothing recorded again.
        place.run();
        // The count also shows that 6h and 7h are not caught up on: they are older than the saved
        // "lastScan" and so stay unrecorded.
        QCOMPARE(reportEvents(QStringLiteral("Quorvane-first-")).size(), 5);
        // Equality is allowed because both scans can start within the same millisecond.
        QVERIFY(*DiagCrashScan::lastScan(place.stateFile()) >= *last);
    }

    // The window excludes its start. A report stamped exactly at "lastScan" is skipped, while one
    // stamped a millisecond later is recorded.
    void reportAtLastScanIsNotRecorded()
    {
        ScanPlace place(QStringLiteral("edge"));
        const QDateTime last = QDateTime::currentDateTimeUtc().addSecs(-600);
        QFile state(place.stateFile());
        QVERIFY(state.open(QIODevice::WriteOnly));
        state.write("{\"lastScan\":\"" + DiagEvent::formatTimestamp(last).toUtf8() + "\"}");
        // Closing flushes the text to disk, so the scan reads the whole state.
        state.close();
        ReportFileTimes::write(place.reports + QStringLiteral("/Quorvane-edge-at.ips"), "at", last);
        ReportFileTimes::write(place.reports + QStringLiteral("/Quorvane-edge-after.ips"), "after", last.addMSecs(1));
        place.run();
        QCOMPARE(reportNames(reportEvents(QStringLiteral("Quorvane-edge-"))), QStringList {"Quorvane-edge-after.ips"});
    }

    // Where a row holds a date it is in 2099. If the scan took it, no report would be new and the
    // test would fail, so a passing row shows that the state was rejected.
    void damagedStateLooksBackFourteenDays_data()
    {
        QTest::addColumn<QByteArray>("state");
        QTest::newRow("not JSON") << QByteArray("{\"lastScan\":");
        // The date itself is valid here; one extra value that is a number makes the whole state
        // count as damaged.
        QTest::newRow("a value that is no text") << QByteArray(R"({"lastScan":"2099-01-01T00:00:00.000Z","n":1})");
        QTest::newRow("key missing") << QByteArray(R"({"last":"2099-01-01T00:00:00.000Z"})");
        QTest::newRow("date unparsable") << QByteArray(R"({"lastScan":"yesterday"})");
    }
    void damagedStateLooksBackFourteenDays()
    {
        QFETCH(QByteArray, state);
        // The rows share the process-wide log, so the tag goes into the report names as well as
        // into the folder name.
        const QString tag = QString::number(qHash(QString::fromUtf8(QTest::currentDataTag())));
        ScanPlace place(QStringLiteral("damaged-") + tag);
        QFile file(place.stateFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(state);
        file.close();
        const QString prefix = QStringLiteral("Quorvane-damaged%1-").arg(tag);
        // The two ages lie on either side of the 14 days: 13 days is recorded and 15 days is not,
        // so a damaged state means neither "everything" nor "nothing".
        ReportFileTimes::write(place.reports + QLatin1Char('/') + prefix + QStringLiteral("13d.ips"), "x",
                    QDateTime::currentDateTimeUtc().addDays(-13));
        ReportFileTimes::write(place.reports + QLatin1Char('/') + prefix + QStringLiteral("15d.ips"), "x",
                    QDateTime::currentDateTimeUtc().addDays(-15));
        place.run();
        QCOMPARE(reportNames(reportEvents(prefix)), QStringList {prefix + QStringLiteral("13d.ips")});
    }

    // The same name in two folders is two reports; a hang report that cannot be read is
    // still recorded, with the sections made of "(unreadable)".
    void foldersAndUnreadableHang()
    {
        ScanPlace place(QStringLiteral("two"));
        const QString second = TestHome::makeDir(QStringLiteral("scan-two-second"));
        const QDateTime when = QDateTime::currentDateTimeUtc().addSecs(-30);
        ReportFileTimes::write(place.reports + QStringLiteral("/Quorvane-two-same.ips"), "one", when);
        ReportFileTimes::write(second + QStringLiteral("/Quorvane-two-same.ips"), "two", when);
        // These bytes are not valid UTF-8, so the file exists and opens but gives no text.
        ReportFileTimes::write(place.reports + QStringLiteral("/Quorvane_two-bad.hang"), QByteArray("\xff\xfe\xfd"), when.addSecs(-5));
        // The last folder does not exist; it must not keep the scan from covering the others.
        place.run({second, TestHome::path() + QStringLiteral("/no-such-folder")});
        QList<DiagEvent> events = reportEvents(QStringLiteral("Quorvane-two-"));
        // The names are equal, so it is the count of two that shows both folders were covered.
        QCOMPARE(reportNames(events), (QStringList {"Quorvane-two-same.ips", "Quorvane-two-same.ips"}));
        events = reportEvents(QStringLiteral("Quorvane_two-"));
        QCOMPARE(events.size(), 1);
        QCOMPARE(events.first().kind(), QStringLiteral("hang_report_found"));
        QCOMPARE(events.first().message(), QStringLiteral("hang report found"));
        QFile attachment(Diag::store().directory() + QStringLiteral("/attachments/Quorvane_two-bad.hang.json"));
        QVERIFY(attachment.open(QIODevice::ReadOnly));
        const std::optional<DiagAttachment> stored = DiagAttachment::fromJson(attachment.readAll());
        QVERIFY(stored);
        QCOMPARE(stored->kind, DiagAttachment::Kind::hang);
        // The part ahead of the raw head is empty, which is why the text starts with line breaks.
        QCOMPARE(stored->text, QStringLiteral("\n\n---- raw report head ----\n(unreadable)"));
    }

    // Even a scan without results has to move "lastScan" forward, or the next one would look back
    // the full 14 days again.
    void nothingFoundStillWritesTheState()
    {
        ScanPlace place(QStringLiteral("empty"));
        place.run();
        QVERIFY(DiagCrashScan::lastScan(place.stateFile()));
    }

    // While another process holds "crash-scan.lock" a scan records nothing and leaves the
    // state alone; once it lets go, the next scan covers the same window.
    void lockHeldElsewhere()
    {
        ScanPlace place(QStringLiteral("locked"));
        ReportFileTimes::write(place.reports + QStringLiteral("/Quorvane-locked-a.ips"), "a", QDateTime::currentDateTimeUtc().addSecs(-60));
        const QString lockPath = place.store->directory() + QStringLiteral("/crash-scan.lock");
        QProcess holder;
        // One process that takes the lock itself, so ending it by its pid lets go.
        QVERIFY2(DiagUploadSupport::holdLockElsewhere(holder, lockPath), holder.readAllStandardError().constData());
        // The scan gives up at once when the lock is taken. If it waited, the test would hang
        // here, as the holder is ended further down.
        place.run();
        QVERIFY(reportEvents(QStringLiteral("Quorvane-locked-")).isEmpty());
        QVERIFY(!QFile::exists(place.stateFile()));

        holder.kill();
        // The kernel drops the lock when the holder's descriptors close, so the process must be
        // gone before the next scan tries.
        QVERIFY(holder.waitForFinished());
        place.run();
        QCOMPARE(reportNames(reportEvents(QStringLiteral("Quorvane-locked-"))), QStringList {"Quorvane-locked-a.ips"});
        QVERIFY(QFile::exists(place.stateFile()));
        QFile lock(lockPath);
        QVERIFY(lock.open(QIODevice::ReadOnly));
        // The lock file stays after the scan and names the process that held it last, here the
        // test itself.
        QCOMPARE(lock.readAll(), QStringLiteral("pid %1\n").arg(QCoreApplication::applicationPid()).toUtf8());
        // Released when the scan is over.
        const int fd = ::open(QFile::encodeName(lockPath).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        // A separate open has its own claim on the lock, so this would fail even within this
        // process if the scan still held it. LOCK_NB makes it fail rather than wait.
        QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);
        ::close(fd);
    }
};

QRVN_TEST(DiagCrashScanTest)
} // namespace TestFile_DiagCrashScanTest

#include "DiagCrashScanTest.moc"
