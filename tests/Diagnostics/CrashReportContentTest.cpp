/*
 * Checks the text building behind the crash prompt on its own: uptime wording, the one-line
 * message, the extract from a hang report and the assembled context. Everything is passed in as
 * values made in memory, so no folder, file date or reporter is involved. Expected texts are
 * compared whole, which makes line breaks, blank lines and the absence of a trailing newline part
 * of what is tested.
 */
#include "Diagnostics/CrashReportContent.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_CrashReportContentTest {
class CrashReportContentTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The two largest units are shown: from an hour up, the seconds are dropped. 7322 s is 2 h, 2
    // min and 2 s, and reads "2h 2m".
    void uptime_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("hours and minutes") << 7322.0 << "2h 2m";
        QTest::newRow("one hour exactly") << 3600.0 << "1h 0m";
        QTest::newRow("a minute") << 60.0 << "1m 0s";
        QTest::newRow("just under an hour") << 3599.0 << "59m 59s";
        QTest::newRow("seconds") << 42.0 << "42s";
        // Rounding must come before the split into units: 59.5 becomes 60 and then "1m 0s".
        // Splitting first could give "60s".
        QTest::newRow("half rounds up") << 59.5 << "1m 0s";
        QTest::newRow("just under half rounds down") << 59.49 << "59s";
        // A negative span, such as from a clock set back, is clamped to zero.
        QTest::newRow("negative") << -12.0 << "0s";
        QTest::newRow("two hours five minutes") << 7500.0 << "2h 5m";
    }
    void uptime()
    {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(CrashReportContent::formatUptime(seconds), text);
    }

    void message()
    {
        // The current time will do as the start, because the message shows only version and build.
        const CrashMarker marker {QStringLiteral("1.4.2"), QStringLiteral("812"), QDateTime::currentDateTimeUtc()};
        QCOMPARE(CrashReportContent::message(marker),
                 QStringLiteral("[crash] Quorvane 1.4.2 (build 812) exited abnormally on the previous run"));
        // Without a marker the version and the bracketed build both vanish, leaving single spaces
        // between the words.
        QCOMPARE(CrashReportContent::message(std::nullopt),
                 QStringLiteral("[crash] Quorvane exited abnormally on the previous run"));
    }

    void hangHead_data()
    {
        QTest::addColumn<QString>("report");
        QTest::addColumn<int>("maxLines");
        QTest::addColumn<QString>("head");
        // Lines that must be left out are mixed in: "Date/Time" and "Build" in the header, "9
        // unseen" after the stack, and "other" at the end. The line of a space and a tab counts as
        // blank and so ends the stack block.
        const QString full = QStringLiteral(
            "Date/Time: today\nProcess: Quorvane [12]\nPath: /opt/q\nIdentifier: com.tolquast.quorvane\n"
            "Version: 1.2 (3)\nEvent: hang\nDuration: 4.5s\nOS Version: 12\nReport Version: 53\nBuild: 9\n\n"
            "Heaviest stack for the main thread of the target process:\n  10 start\n  10 main\n \t\n  9 unseen\n\n"
            "Dispatch Thread Soft Limit Reached: 64 (too many dispatch threads blocked)\nother\n");
        // The extract has 14 lines: 8 of header, a gap, the heading with 2 stack lines, another
        // gap and the soft-limit line. A limit of 400 therefore never comes into play.
        QTest::newRow("all three groups") << full << 400
                                          << QStringLiteral(
                                                 "Process: Quorvane [12]\nPath: /opt/q\nIdentifier: com.tolquast.quorvane\n"
                                                 "Version: 1.2 (3)\nEvent: hang\nDuration: 4.5s\nOS Version: 12\nReport Version: 53\n\n"
                                                 "Heaviest stack for the main thread of the target process:\n  10 start\n  10 main\n\n"
                                                 "Dispatch Thread Soft Limit Reached: 64 (too many dispatch threads blocked)");
        // 8 header lines, the gap and the heading make exactly 10. If the gap were not counted, "
        // 10 start" would fit in as well.
        QTest::newRow("the gap between groups counts as a line")
            << full << 10
            << QStringLiteral("Process: Quorvane [12]\nPath: /opt/q\nIdentifier: com.tolquast.quorvane\n"
                              "Version: 1.2 (3)\nEvent: hang\nDuration: 4.5s\nOS Version: 12\nReport Version: 53\n\n"
                              "Heaviest stack for the main thread of the target process:");
        // Three of the four header lines fit, and the cut leaves no newline at the end.
        QTest::newRow("limit inside the header")
            << QStringLiteral("Process: a\nPath: b\nVersion: c\nEvent: d\n") << 3
            << QStringLiteral("Process: a\nPath: b\nVersion: c");
        // The heading is kept even with no stack and no newline after it, so the scan must cope
        // with the text ending there.
        QTest::newRow("heading on the last line")
            << QStringLiteral("x\nHeaviest stack for the main thread of the target process") << 400
            << QStringLiteral("Heaviest stack for the main thread of the target process");
        // "  2 b" looks like a stack line but follows the blank one, so it is no longer part of
        // the block.
        QTest::newRow("block ends before a line of spaces")
            << QStringLiteral("Heaviest stack for the main thread of the target process\n  1 a\n    \n  2 b") << 400
            << QStringLiteral("Heaviest stack for the main thread of the target process\n  1 a");
        // Soft-limit lines are collected from anywhere in the report and joined without a gap.
        // Groups that are absent leave no blank line in front.
        QTest::newRow("only soft-limit lines")
            << QStringLiteral("a\nDispatch Thread Soft Limit Reached 1\nb\nDispatch Thread Soft Limit Reached 2") << 400
            << QStringLiteral("Dispatch Thread Soft Limit Reached 1\nDispatch Thread Soft Limit Reached 2");
        // QCOMPARE treats a null and an empty QString as equal, so these last two rows ask only
        // for no text.
        QTest::newRow("none of the groups") << QStringLiteral("(unreadable)") << 400 << QString();
        // A leading space or a word before the prefix is enough to reject the line.
        QTest::newRow("prefix must start the line") << QStringLiteral(" Process: x\nMy Path: y") << 400 << QString();
    }
    void hangHead()
    {
        QFETCH(QString, report);
        QFETCH(int, maxLines);
        QFETCH(QString, head);
        QCOMPARE(CrashReportContent::hangHead(report, maxLines), head);
    }

    void context_data()
    {
        QTest::addColumn<bool>("withMarker");
        // A plain double cannot say "unknown", so context() turns any negative value into an empty
        // optional.
        QTest::addColumn<double>("uptime"); // negative: unknown
        QTest::addColumn<QString>("ipsHead");  // null: no crash report found
        QTest::addColumn<QString>("hangHead"); // null: no hang report found
        QTest::addColumn<QString>("context");
        // The start passed in is 02:26:09.520; the fraction is cut off, since rounding would give
        // 02:26:10.
        const QString previous = QStringLiteral("Previous run: Quorvane 1.4.2 (build 812)\nStarted: 2026-12-13T02:26:09Z");
        const QString none = QStringLiteral("No .ips or .hang diagnostic report found (typical for SIGKILL/SIGPIPE terminations).");
        QTest::newRow("no report") << true << -1.0 << QString() << QString()
                                   << previous + "\n\nUptime before crash: unknown\n\n" + none;
        // Without a marker, one line replaces both the version and the "Started" line, and the
        // rest of the layout stays the same.
        QTest::newRow("no marker") << false << -1.0 << QString() << QString()
                                   << "Previous run: version unknown (marker file was unreadable)\n\n"
                                      "Uptime before crash: unknown\n\n" + none;
        QTest::newRow("crash report") << true << 7500.0 << QStringLiteral("Process: Q\nSignal: SIGSEGV") << QString()
                                      << previous + "\n\nUptime before crash: 2h 5m\n\nCrash report Quorvane-a.ips (first 200 lines):\n"
                                                    "Process: Q\nSignal: SIGSEGV";
        // Sections are parted by one blank line, and the crash report comes before the hang
        // report.
        QTest::newRow("both, crash first") << true << 42.0 << QStringLiteral("c") << QStringLiteral("h")
                                           << previous + "\n\nUptime before crash: 42s\n\nCrash report Quorvane-a.ips (first 200 lines):\nc"
                                                         "\n\nHang report Quorvane_b.hang (key sections):\nh";
        // These strings are empty but not null, so heads and file names do reach the function. It
        // must still show no section heading and use the closing sentence, while the known uptime
        // of 42 s remains.
        QTest::newRow("empty heads count as none") << true << 42.0 << QStringLiteral("") << QStringLiteral("")
                                                   << previous + "\n\nUptime before crash: 42s\n\n" + none;
    }
    void context()
    {
        QFETCH(bool, withMarker);
        QFETCH(double, uptime);
        QFETCH(QString, ipsHead);
        QFETCH(QString, hangHead);
        QFETCH(QString, context);
        std::optional<CrashMarker> marker;
        if (withMarker)
            marker = CrashMarker {QStringLiteral("1.4.2"), QStringLiteral("812"),
                                  QDateTime(QDate(2026, 12, 13), QTime(2, 26, 9, 520), Qt::UTC)};
        // Tests for null, not for emptiness, so that an empty head is passed on as a value;
        // isEmpty() here would turn the "empty heads" row into a copy of the case with no reports.
        const auto opt = [](const QString &s) { return s.isNull() ? std::nullopt : std::optional(s); };
        // A file name is passed exactly when its head is non-null, so name and head are present or
        // absent together.
        QCOMPARE(CrashReportContent::context(marker, uptime < 0 ? std::nullopt : std::optional(uptime),
                                             ipsHead.isNull() ? std::nullopt : std::optional(QStringLiteral("Quorvane-a.ips")),
                                             opt(ipsHead),
                                             hangHead.isNull() ? std::nullopt : std::optional(QStringLiteral("Quorvane_b.hang")),
                                             opt(hangHead)),
                 context);
    }
};

QRVN_TEST(CrashReportContentTest)
} // namespace TestFile_CrashReportContentTest

#include "CrashReportContentTest.moc"
