/*
 * Runs the reporter's whole path for a previous run that ended badly: a marker file and a folder
 * of synthetic reports go in, a prompt with a message and a context comes out. Modification times
 * are set by hand relative to one fixed start, because the choice of report and the uptime both
 * depend on them. The table-driven test takes the prompt directly and checks its text, while the
 * last two tests go through the presenter callback. Each test builds its own folder, arms the
 * reporter, and only then asks for the prompt.
 */
#include "Diagnostics/CrashReportContent.h"
#include "Diagnostics/QRVNCrashReporter.h"
#include "ProductIdentity.h"
#include "ReportFileTimes.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QtTest>


namespace TestFile_CrashPromptGatherTest {
namespace {
// One file of a synthetic reports folder, modified `offsetMs` after the previous run's start.
struct ReportFile
{
    // The file name decides whether a report counts at all: the rows below expect a hyphen after
    // the app name for .ips and an underscore for .hang.
    QString name;
    // Zero means modified exactly at the start, and a negative offset puts the report before the
    // run.
    qint64 offsetMs = 0;
    QByteArray content;
};
using ReportFiles = QList<ReportFile>;

// The 520 ms matter: if the start alone lost its fraction, a report modified at exactly this
// moment would look newer than the run and be taken.
const QDateTime started(QDate(2026, 12, 13), QTime(2, 26, 9, 520), Qt::UTC);

QByteArray numberedLines(int count)
{
    QByteArray out;
    for (int i = 1; i <= count; ++i)
        out += "line " + QByteArray::number(i) + '\n';
    return out;
}

QString appName()
{
    return ProductIdentity::current().appName;
}

// The other build flavour's name: its reports must never be taken for this one's.
QString otherAppName()
{
    return ProductIdentity::current() == ProductIdentity::stable() ? ProductIdentity::v1().appName
                                                                   : ProductIdentity::stable().appName;
}
}


// The crash prompt's gathering over a reports folder whose files have set modification times.
class CrashPromptGatherTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs this before gathering() because of the _data suffix, then calls gathering()
    // once for each row.
    void gathering_data()
    {
        QTest::addColumn<bool>("validMarker");
        QTest::addColumn<ReportFiles>("files");
        QTest::addColumn<QStringList>("expected");   // pieces the context holds, in order
        QTest::addColumn<QStringList>("unexpected"); // pieces it must not hold
        // Names are built from the running build's own app name, so the rows hold for either
        // flavour.
        const QString a = appName();
        // Only the beginning of the sentence is matched here; missingFolderAndMissingMarkerDate()
        // checks it to the end.
        const QString none = QStringLiteral("No .ips or .hang diagnostic report found");
        // The "noise" line lies between two groups that are kept, so a hang report copied whole
        // would fail the row that forbids it.
        const QByteArray hang = "Process: Q\nEvent: hang\nnoise\n\nHeaviest stack for the main thread of the target process\n  7 main\n";

        // The report is dated 60 s before the start, so it belongs to some earlier run and gives
        // neither a section nor an uptime.
        QTest::newRow("no report after the start")
            << true << ReportFiles {{a + "-old.ips", -60000, "Process: old"}}
            << QStringList {"Started: 2026-12-13T02:26:09Z", "Uptime before crash: unknown", none}
            << QStringList {"Crash report"};
        QTest::newRow("crash report two hours five minutes in, cut to 200 lines")
            << true << ReportFiles {{a + "-r.ips", 7500000, numberedLines(250)}}
            << QStringList {"Uptime before crash: 2h 5m", "Crash report " + a + "-r.ips (first 200 lines):\nline 1\n",
                            "\nline 200"}
            << QStringList {"line 201", none};
        // The hang is listed first and is also the newer file, at 120 s against 60 s. The crash
        // must still come first and give the uptime: "1m 0s", where the hang's date would give two
        // minutes.
        QTest::newRow("crash and hang, crash first, uptime from the crash")
            << true << ReportFiles {{a + "_h.hang", 120000, hang}, {a + "-c.ips", 60000, "Signal: SIGSEGV"}}
            << QStringList {"Uptime before crash: 1m 0s", "Crash report " + a + "-c.ips", "Signal: SIGSEGV",
                            "Hang report " + a + "_h.hang (key sections):\nProcess: Q\nEvent: hang\n\n"
                            "Heaviest stack for the main thread of the target process\n  7 main"}
            << QStringList {"noise", none};
        // With no crash report to go by, the hang's 42 s offset becomes the uptime.
        QTest::newRow("only a hang: its date gives the uptime")
            << true << ReportFiles {{a + "_h.hang", 42000, hang}}
            << QStringList {"Uptime before crash: 42s", "Hang report " + a + "_h.hang (key sections):"}
            << QStringList {"Crash report", none};
        // Both files qualify, but only the one at 20 s may supply the text and the uptime.
        QTest::newRow("the later of two crash reports wins")
            << true << ReportFiles {{a + "-b.ips", 20000, "the later one"}, {a + "-a.ips", 10000, "the earlier one"}}
            << QStringList {"Uptime before crash: 20s", "Crash report " + a + "-b.ips", "the later one"}
            << QStringList {"earlier"};
        // Pins the comparison as strictly later than the start.
        QTest::newRow("a report modified exactly at the start is not taken")
            << true << ReportFiles {{a + "-same.ips", 0, "same"}} << QStringList {none} << QStringList {"same"};
        // All four files are dated 5 s after the start, so only their names can rule them out: the
        // wrong app name, the wrong separator for each extension, and the wrong letter case.
        QTest::newRow("the other flavour's and misnamed reports are ignored")
            << true
            << ReportFiles {{otherAppName() + "-x.ips", 5000, "other flavour"},
                            {a + "_x.ips", 5000, "underscore ips"},
                            {a + "-x.hang", 5000, "hyphen hang"},
                            {a.toLower() + "-x.ips", 5000, "lower case"}}
            << QStringList {"Uptime before crash: unknown", none}
            << QStringList {"other flavour", "underscore ips", "hyphen hang", "lower case"};
        // The bytes 0xff and 0xfe never occur in valid UTF-8. The text is dropped together with
        // its heading, yet the file's date still yields 30 s.
        QTest::newRow("not UTF-8: no section, the date still gives the uptime")
            << true << ReportFiles {{a + "-bin.ips", 30000, QByteArray("\xff\xfe\x80 bad")}}
            << QStringList {"Uptime before crash: 30s", none} << QStringList {"Crash report"};
        // A line of megabytes held the prompt window's layout for minutes.
        QTest::newRow("a line of megabytes is cut")
            << true
            << ReportFiles {{a + "-long.ips", 1000, "Process: Q\n" + QByteArray(3 << 20, 'A') + "\nafter\n"},
                            {a + "_long.hang", 2000, "Process: " + QByteArray(2 << 20, 'H') + "\n"}}
            << QStringList {"Process: Q\n" + QString(1000, QLatin1Char('A')) + QChar(0x2026) + "\nafter\n",
                            "Hang report " + a + "_long.hang (key sections):\nProcess: " + QString(991, QLatin1Char('H'))
                                + QChar(0x2026)}
            << QStringList {QString(1001, QLatin1Char('A')), QString(992, QLatin1Char('H'))};
        // The report lies 10 s after the marker file's date, which is enough to select it, but the
        // uptime stays unknown instead of reading "10s".
        QTest::newRow("unreadable marker: reports count from its date, no uptime")
            << false << ReportFiles {{a + "-m.ips", 10000, "after the marker"}}
            << QStringList {"Previous run: version unknown (marker file was unreadable)", "Uptime before crash: unknown",
                            "after the marker"}
            << QStringList {none};
        // What leaves the machine carries no home path, user name or secret-looking value.
        QTest::newRow("heads are cleaned")
            << true
            << ReportFiles {{a + "-s.ips", 1000,
                             (QStringLiteral("Path: ") + QDir::homePath() + "/bin/quorvane\nPeer: /home/alice/x\n"
                              "Env: api_key=abcdef0123456789\n\x1b[31mred\x1b[0m\n").toUtf8()},
                            {a + "_s.hang", 2000, "Process: " + QDir::homePath().toUtf8() + "/q token=zzz9999\n"}}
            << QStringList {"Path: ~/bin/quorvane\nPeer: /home/…/x\nEnv: api_key=<redacted>\nred\n",
                            "Process: ~/q token=<redacted>"}
            << QStringList {QDir::homePath() + "/", "alice", "abcdef0123456789", "zzz9999"};
    }

    void gathering()
    {
        QFETCH(bool, validMarker);
        QFETCH(ReportFiles, files);
        QFETCH(QStringList, expected);
        QFETCH(QStringList, unexpected);
        // The hash varies the folder name by row, so one row's reports are not gathered by
        // another.
        const QString base = TestHome::makeDir(QStringLiteral("gather-") + QString::number(qHash(QTest::currentDataTag())));
        const CrashSentinel sentinel {base + QStringLiteral("/support"), QStringLiteral("last-run-x.marker")};
        const QString reports = base + QStringLiteral("/reports");
        QVERIFY(QDir().mkpath(sentinel.directory));
        QVERIFY(QDir().mkpath(reports));
        const CrashMarker marker {QStringLiteral("1.4.2"), QStringLiteral("812"), started};
        // An unreadable marker's file date stands in for the start.
        ReportFileTimes::write(sentinel.markerPath(), validMarker ? marker.encode() : QByteArray("{\"vers"), started);
        for (const ReportFile &file : files)
            ReportFileTimes::write(reports + QLatin1Char('/') + file.name, file.content, started.addMSecs(file.offsetMs));

        // The time passed in is a day after the start, later than the date of every report in the
        // table, whose largest offset is 7500 s.
        QRVNCrashReporter reporter(sentinel, started.addDays(1), reports);
        // Arming follows the writing of the marker and precedes the taking of the prompt; keep
        // that order when adding steps.
        reporter.armAtLaunch();
        const std::optional<CrashPrompt> prompt = reporter.takePrompt();
        // QVERIFY returns from the test on failure, so the dereferences below are reached only
        // with a prompt in hand.
        QVERIFY(prompt);
        QVERIFY(reporter.hasPresented());
        QCOMPARE(prompt->message, CrashReportContent::message(validMarker ? std::optional(marker) : std::nullopt));
        // Each search begins where the previous match ended, so the expected pieces must appear in
        // the listed order and cannot overlap.
        qsizetype from = 0;
        for (const QString &piece : expected) {
            const qsizetype at = prompt->context.indexOf(piece, from);
            QVERIFY2(at >= 0, qPrintable(QStringLiteral("missing, or out of order: «%1» in\n%2").arg(piece, prompt->context)));
            from = at + piece.size();
        }
        // These are searched for in the whole context, at any position. In the long-line row, 1001
        // A's must be absent while 1000 and an ellipsis are present; the hang line has room for
        // only 991 H's, since "Process: " takes 9 of the 1000 characters.
        for (const QString &piece : unexpected)
            QVERIFY2(!prompt->context.contains(piece), qPrintable(QStringLiteral("«%1» in\n%2").arg(piece, prompt->context)));
        // Offered once per process.
        QVERIFY(!reporter.takePrompt());
    }

    // The marker here is readable and dated; what is absent is the reports folder. That must still
    // produce a prompt, with the same closing text as an empty folder.
    void missingFolderAndMissingMarkerDate()
    {
        const QString base = TestHome::makeDir(QStringLiteral("gather-missing"));
        const CrashSentinel sentinel {base, QStringLiteral("last-run-x.marker")};
        ReportFileTimes::write(sentinel.markerPath(), CrashMarker {QStringLiteral("1"), QStringLiteral("2"), started}.encode(), started);
        QRVNCrashReporter reporter(sentinel, started.addSecs(60), base + QStringLiteral("/no-such-folder"));
        reporter.armAtLaunch();
        const std::optional<CrashPrompt> prompt = reporter.takePrompt();
        QVERIFY(prompt);
        QVERIFY(prompt->context.endsWith(QStringLiteral(
            "Uptime before crash: unknown\n\nNo .ips or .hang diagnostic report found (typical for SIGKILL/SIGPIPE terminations).")));
    }

    // After a clean run nothing is offered, and the presenter is never reached.
    void cleanPreviousRunOffersNothing()
    {
        const QString base = TestHome::makeDir(QStringLiteral("gather-clean"));
        // No marker is written into the new folder, and that absence is what stands for a clean
        // previous run.
        QRVNCrashReporter reporter(CrashSentinel {base, QStringLiteral("last-run-x.marker")}, started, base);
        reporter.armAtLaunch();
        int presented = 0;
        QRVNCrashReporter::setPromptPresenter([&presented](const QString &, const QString &) { ++presented; });
        reporter.presentPromptIfNeeded();
        reporter.presentPromptIfNeeded();
        // The presenter is set on the class, not on this reporter, and its lambda holds a
        // reference to a local counter, so it must be cleared before the function returns.
        QRVNCrashReporter::setPromptPresenter({});
        QCOMPARE(presented, 0);
        QVERIFY(!reporter.hasPresented());
    }

    void crashedRunIsPresentedOnce()
    {
        const QString base = TestHome::makeDir(QStringLiteral("gather-once"));
        const CrashSentinel sentinel {base, QStringLiteral("last-run-x.marker")};
        ReportFileTimes::write(sentinel.markerPath(), CrashMarker {QStringLiteral("3.1"), QStringLiteral("7"), started}.encode(), started);
        // One folder serves for marker and reports alike; the marker's name does not fit the
        // report patterns.
        QRVNCrashReporter reporter(sentinel, started.addSecs(60), base);
        reporter.armAtLaunch();
        QStringList messages;
        QRVNCrashReporter::setPromptPresenter([&messages](const QString &message, const QString &) { messages << message; });
        reporter.presentPromptIfNeeded();
        // The second call comes before the event loop has run again, so the first prompt may still
        // be on its way when it is made.
        reporter.presentPromptIfNeeded();
        // Gathered off the main thread, shown on it.
        QTRY_COMPARE(messages, QStringList {QStringLiteral("[crash] Quorvane 3.1 (build 7) exited abnormally on the previous run")});
        // Keeps the event loop running a little longer, so that a second prompt queued by the
        // repeated call would arrive and be counted below.
        QTest::qWait(100);
        QRVNCrashReporter::setPromptPresenter({});
        QCOMPARE(messages.size(), 1);
    }
};

QRVN_TEST(CrashPromptGatherTest)
} // namespace TestFile_CrashPromptGatherTest

#include "CrashPromptGatherTest.moc"
