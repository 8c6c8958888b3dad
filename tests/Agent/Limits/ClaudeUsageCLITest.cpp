/*
 * Checks how the text of a usage screen becomes limits: decoration is stripped, a line is classed
 * by its words, percentages are read and reset dates become UTC instants. Each check is a data
 * table feeding a method that calls one ClaudeUsageCLI function and compares the result with a
 * column. The only state shared between rows is the process's TZ variable, which resetDate() sets
 * for a row and puts back afterwards. Where the current time is needed it is passed in, so results
 * don't depend on the day of the run.
 */
#include "Agent/Limits/ClaudeUsageCLI.h"
#include "LimitsTestService.h"
#include "TestRegistry.h"

#include <QtTest>

#include <ctime>

namespace TestFile_ClaudeUsageCLITest {
namespace {
// The texts end in Z, which makes Qt read them as UTC. Without it they would be taken as local
// time, and toUTC() would shift them by the zone in force.
QDateTime utc(const char *text)
{
    return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate).toUTC();
}

// Sets TZ for the scope and restores it, so the machine's zone plays no part.
class ZoneScope
{
public:
    // qgetenv() gives an empty array both for an unset variable and for one set to nothing, so
    // m_had keeps the difference. Both are read here, before the body overwrites TZ.
    explicit ZoneScope(const QByteArray &zone) : m_saved(qgetenv("TZ")), m_had(qEnvironmentVariableIsSet("TZ"))
    {
        // tzset() has to follow the change, because the C library may go on using the zone it
        // parsed earlier.
        qputenv("TZ", zone);
        ::tzset();
    }
    ~ZoneScope()
    {
        // A variable that was unset must be unset again: an empty TZ is not the same as none,
        // which means the system's default zone.
        if (m_had)
            qputenv("TZ", m_saved);
        else
            qunsetenv("TZ");
        ::tzset();
    }

private:
    QByteArray m_saved;
    bool m_had;
};

// As a QString it makes kEsc + "..." a string join, and + binds tighter than <<, so a text built
// from several pieces is still one column.
const QString kEsc = QStringLiteral("\x1b");
}

// QTest finds the slots by name: X_data() fills the table and X() then runs once per row, so the
// two names must stay matched.
class ClaudeUsageCLITest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void classify_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("row");
        using R = ClaudeUsageCLI::Row;
        QTest::newRow("current session") << "Current session 5% used" << int(R::fiveHour);
        // Both phrases occur, so the session has to take precedence; otherwise this line would
        // land in weekly.
        QTest::newRow("session wins over week words") << "current session · current week" << int(R::fiveHour);
        QTest::newRow("all models") << "Current week (all models)" << int(R::weekly);
        QTest::newRow("bare current week") << "Current week 3% used" << int(R::weekly);
        QTest::newRow("opus") << "Current week (Opus) 0% used" << int(R::weeklyOpus);
        QTest::newRow("sonnet only") << "Current week (Sonnet only) 3% used" << int(R::weeklySonnet);
        // A model without a row of its own must not fall back to weekly, or its 7% would pass for
        // the limit of all models.
        QTest::newRow("another model") << "Current week (Haiku) 7% used" << int(R::other);
        // The same "(Opus)" that gives weeklyOpus after "Current week" leaves this wording in the
        // general weekly row.
        QTest::newRow("weekly limit naming a model") << "Weekly limit (Opus) 9% used" << int(R::weekly);
        QTest::newRow("7-day") << "7-day window 9% used" << int(R::weekly);
        QTest::newRow("unrelated") << "Extra usage 9% used" << int(R::other);
    }
    void classify()
    {
        QFETCH(QString, line);
        QFETCH(int, row);
        QCOMPARE(int(ClaudeUsageCLI::classify(line)), row);
    }

    void stripDecoration_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("pipes at both ends") << "| a |" << "a";
        QTest::newRow("double pipe") << "|| a" << "a";
        QTest::newRow("inner pipe stays") << "x | a" << "x | a";
        QTest::newRow("box frame") << QString::fromUtf8("│ Current session 5% used │") << "Current session 5% used";
        // The bar is a block element (U+2588), while the frame is a box-drawing character
        // (U+2502). The two Unicode ranges are neighbours, so a strip range set too wide would eat
        // the bar.
        QTest::newRow("block elements stay") << QString::fromUtf8("██ 5%") << QString::fromUtf8("██ 5%");
        QTest::newRow("colour escapes") << kEsc + "[1;33m5%" + kEsc + "[0m used" << "5% used";
        QTest::newRow("private mode escape") << kEsc + "[?25lx" + kEsc + "[?25h" << "x";
        QTest::newRow("osc with bel") << kEsc + "]0;title\x07x" << "x";
        // The sequence ends with ESC and a backslash. "\\link" is that backslash plus the visible
        // word, so stopping at ESC alone would leave "\link".
        QTest::newRow("osc with st") << kEsc + "]8;;http://x" + kEsc + "\\link" << "link";
        QTest::newRow("two-character escape") << kEsc + "Mx" << "x";
        // Each carriage return becomes a line break of its own, so CR LF gives two and leaves an
        // empty line between b and c.
        QTest::newRow("carriage returns split lines") << "a\rb\r\nc" << "a\nb\n\nc";
        QTest::newRow("empty lines kept") << "a\n\n  b  " << "a\n\nb";
    }
    void stripDecoration()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(ClaudeUsageCLI::stripDecoration(text), expected);
    }

    void parse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // The first line alone would give 5h=5; the failure message discards the whole reading,
        // not just its own line.
        QTest::newRow("load failure in any case")
            << "Current session 5% used\nError: failed to load usage data (retry)" << "none";
        // Colour codes stand between the label and the number and again before "used", so the text
        // must be stripped before the percentage is matched.
        QTest::newRow("framed and coloured")
            << QString::fromUtf8("│ Current session ") + kEsc + "[33m5%" + kEsc + QString::fromUtf8("[0m used │") << "5h=5";
        QTest::newRow("weekly without a reset") << "Current week (all models) 45.5 % used" << "week=45.5";
        // 0% is still a window and differs from having none. Haiku's line is classed as other and
        // leaves no trace.
        QTest::newRow("per-model windows, unknown model dropped")
            << "Current week (Opus) 0% used\nCurrent week (Sonnet only) 3% used\nCurrent week (Haiku) 7% used"
            << "opus=0 sonnet=3";
        QTest::newRow("first line of a kind wins") << "Current session 5% used\nCurrent session 9% used" << "5h=5";
        QTest::newRow("above 100 kept") << "Current session 140% USED" << "5h=140";
        QTest::newRow("only other lines") << "Extra usage 9% used\nCurrent week (Haiku) 1% used" << "none";
        QTest::newRow("no percentage") << "Current session: plenty left" << "none";
    }
    void parse()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        const auto limits = ClaudeUsageCLI::parse(text, utc("2026-06-01T12:00:00Z"));
        QCOMPARE(limits ? describeLimits(limits) : QString("none"), expected);
    }

    void resetDate_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("now");
        QTest::addColumn<QString>("expected");
        // Berlin is at UTC+2 on 9 October, so 3pm is 13:00 UTC. New York as the system zone would
        // give 19:00, which shows up an ignored zone name.
        QTest::newRow("zone id, hour only: minutes are zero")
            << QByteArray("America/New_York") << "Current session 14% used · Resets Oct 9 at 3pm (Europe/Berlin)"
            << "2026-06-01T12:00:00Z" << "2026-10-09T13:00:00Z";
        QTest::newRow("abbreviation") << QByteArray("Asia/Tokyo") << "Resets Oct 9, 10am (PDT)"
                                      << "2026-06-01T12:00:00Z" << "2026-10-09T17:00:00Z";
        // Three letters that only name a zone to the date library's old aliases (BST as
        // Dhaka, AST as Anchorage, NST as Auckland, ART as Cairo) are abbreviations here;
        // names the time-zone database itself has, such as MST, stay identifiers.
        QTest::newRow("BST is British summer time") << QByteArray("UTC") << "Resets Oct 9, 10am (BST)"
                                                    << "2026-06-01T12:00:00Z" << "2026-10-09T09:00:00Z";
        QTest::newRow("AST is Atlantic time") << QByteArray("UTC") << "Resets Jan 9, 10am (AST)"
                                              << "2026-01-05T12:00:00Z" << "2026-01-09T14:00:00Z";
        QTest::newRow("NST is Newfoundland time") << QByteArray("UTC") << "Resets Jan 9, 10am (NST)"
                                                  << "2026-01-05T12:00:00Z" << "2026-01-09T13:30:00Z";
        QTest::newRow("ART is Argentina time") << QByteArray("UTC") << "Resets Jan 9, 10am (ART)"
                                               << "2026-01-05T12:00:00Z" << "2026-01-09T13:00:00Z";
        // Sydney is at UTC+11 in January, so 10am on the 9th is 23:00 UTC on the 8th. Falling back
        // to the system zone, Berlin, would give 09:00 on the 9th.
        QTest::newRow("an old alias the table lacks keeps the library's zone")
            << QByteArray("Europe/Berlin") << "Resets Jan 9, 10am (AET)" << "2026-01-05T12:00:00Z"
            << "2026-01-08T23:00:00Z";
        // July tells the zones apart: fixed MST is UTC-7 and gives 17:00, while Denver's summer
        // time would give 16:00.
        QTest::newRow("MST is the database's fixed zone") << QByteArray("UTC") << "Resets Jul 9, 10am (MST)"
                                                          << "2026-07-01T12:00:00Z" << "2026-07-09T17:00:00Z";
        QTest::newRow("a database alias is an identifier") << QByteArray("UTC") << "Resets Jul 9, 10am (US/Pacific)"
                                                           << "2026-07-01T12:00:00Z" << "2026-07-09T17:00:00Z";
        QTest::newRow("unknown name: the system zone") << QByteArray("Asia/Tokyo") << "Resets Oct 9, 10am (Mars/Olympus)"
                                                       << "2026-06-01T12:00:00Z" << "2026-10-09T01:00:00Z";
        QTest::newRow("no name: the system zone, with minutes") << QByteArray("Europe/Berlin") << "resets Oct 9 at 3:45pm"
                                                                << "2026-06-01T12:00:00Z" << "2026-10-09T13:45:00Z";
        QTest::newRow("24-hour form") << QByteArray("UTC") << "Resets Oct 9 14:30 (UTC)"
                                      << "2026-06-01T12:00:00Z" << "2026-10-09T14:30:00Z";
        QTest::newRow("time only") << QByteArray("UTC") << "Resets 3pm (Europe/Berlin)"
                                   << "2026-06-01T12:00:00Z" << "none";
        // The line carries no year. In the current one, 2 January lies 362 days back, beyond the
        // three days allowed, so the date moves to 2027.
        QTest::newRow("30 Dec: Jan 2 is next year") << QByteArray("UTC") << "Resets Jan 2, 10am (UTC)"
                                                    << "2026-12-30T12:00:00Z" << "2027-01-02T10:00:00Z";
        QTest::newRow("2 days back stays") << QByteArray("UTC") << "Resets Jan 3, 10am (UTC)"
                                           << "2026-01-05T12:00:00Z" << "2026-01-03T10:00:00Z";
        // The limit is inclusive: exactly 72 hours back keeps its year, and one second more, in
        // the next row, moves it on.
        QTest::newRow("exactly 3 days back stays") << QByteArray("UTC") << "Resets Jan 3, 10am (UTC)"
                                                   << "2026-01-06T10:00:00Z" << "2026-01-03T10:00:00Z";
        QTest::newRow("just over 3 days back: next year") << QByteArray("UTC") << "Resets Jan 3, 10am (UTC)"
                                                          << "2026-01-06T10:00:01Z" << "2027-01-03T10:00:00Z";
        QTest::newRow("new year already begun in the named zone") << QByteArray("UTC") << "Resets Jan 1, 10am (Asia/Tokyo)"
                                                                  << "2026-12-31T20:00:00Z" << "2027-01-01T01:00:00Z";
        // The year must come from the clock in the named zone. At 02:00 UTC it is still 18:00 on
        // 31 December 2026 in Los Angeles, so the reset is five hours ahead; the year 2027, from
        // UTC or Tokyo, would put it a year late.
        QTest::newRow("old year still running in the named zone")
            << QByteArray("Asia/Tokyo") << "Resets Dec 31, 11pm (America/Los_Angeles)" << "2027-01-01T02:00:00Z"
            << "2027-01-01T07:00:00Z";
        // New York skips from 2am to 3am on this day. 1:30 is still UTC-5 and gives 06:30; 3:30 in
        // the next row is UTC-4 and gives 07:30.
        QTest::newRow("before the clocks go forward") << QByteArray("UTC") << "Resets Mar 8, 1:30am (America/New_York)"
                                                      << "2026-03-07T12:00:00Z" << "2026-03-08T06:30:00Z";
        QTest::newRow("after the clocks go forward") << QByteArray("UTC") << "Resets Mar 8, 3:30am (America/New_York)"
                                                     << "2026-03-07T12:00:00Z" << "2026-03-08T07:30:00Z";
        // Twelve needs its own rule: 12am is hour 0, and 12pm stays 12 instead of becoming 24.
        QTest::newRow("midnight in the 12-hour form") << QByteArray("UTC") << "Resets Oct 9, 12am (UTC)"
                                                      << "2026-06-01T12:00:00Z" << "2026-10-09T00:00:00Z";
        QTest::newRow("noon in the 12-hour form") << QByteArray("UTC") << "Resets Oct 9, 12:15pm (UTC)"
                                                  << "2026-06-01T12:00:00Z" << "2026-10-09T12:15:00Z";
        QTest::newRow("no resets word") << QByteArray("UTC") << "Current session 5% used" << "2026-06-01T12:00:00Z" << "none";
        QTest::newRow("not a date") << QByteArray("UTC") << "Resets soon" << "2026-06-01T12:00:00Z" << "none";
    }
    void resetDate()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QString, line);
        QFETCH(QString, now);
        QFETCH(QString, expected);
        // Has to exist before the call, since resetDate() falls back to the system zone. Its
        // destructor restores TZ even when the QCOMPARE below fails and returns early.
        ZoneScope scope(zone);
        const auto date = ClaudeUsageCLI::resetDate(line, utc(now.toLatin1().constData()));
        QCOMPARE(date ? date->toUTC().toString(Qt::ISODate) : QString("none"), expected);
    }
};

QRVN_TEST(ClaudeUsageCLITest)
} // namespace TestFile_ClaudeUsageCLITest

#include "ClaudeUsageCLITest.moc"
