/*
 * Pins the exact wording and rounding of usage limits: the status line, reset and age captions,
 * window rows and token counts. Expected texts are built from a fixed time, zone and locale passed
 * into the calls, so they do not depend on the machine's clock or settings. limitsOf() builds
 * limits without reset times, and the tests add the times they need. One group starts from a JSON
 * status document instead, to check parsing and caption together.
 */
#include "Agent/Limits/ClaudeStatusLineSnapshot.h"
#include "QRVNUsageFormat.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_QRVNUsageFormatTest {

namespace {
const QTimeZone kZone("Asia/Tokyo"); // not the machine's: the day boundary must follow it
const QLocale kLocale(QLocale::English, QLocale::UnitedStates);

// The text carries no zone, so parsing alone would read it as the machine's local time. Only its
// date and clock digits are reused and placed in Tokyo: "2026-03-02T10:00:00" means 01:00 UTC.
QDateTime tokyo(const char *text)
{
    return QDateTime(QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate).date(),
                     QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate).time(), kZone);
}

// An argument without a value leaves its window unset, which differs from a window at 0 percent.
// Callers may set resetsAt only on windows they gave a number for.
AgentLimits limitsOf(std::optional<double> five, std::optional<double> week, std::optional<double> opus = {},
                     std::optional<double> sonnet = {})
{
    AgentLimits limits;
    if (five)
        limits.fiveHour = LimitWindow{*five, std::nullopt};
    if (week)
        limits.weekly = LimitWindow{*week, std::nullopt};
    if (opus)
        limits.weeklyOpus = LimitWindow{*opus, std::nullopt};
    if (sonnet)
        limits.weeklySonnet = LimitWindow{*sonnet, std::nullopt};
    return limits;
}
}

class QRVNUsageFormatTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void statusText_data()
    {
        QTest::addColumn<AgentLimits>("limits");
        QTest::addColumn<QString>("expected");
        // Must stay the same moment as the one passed in statusText(), or the expected reset times
        // no longer fit.
        const QDateTime now = tokyo("2026-03-02T10:00:00"); // a Monday
        AgentLimits full = limitsOf(42.4, 10, 5, 7);
        full.fiveHour->resetsAt = tokyo("2026-03-02T14:30:00");
        // A week ahead is again a Monday. The weekday is printed because the date differs, while
        // the five-hour reset later today shows only 14:30.
        full.weekly->resetsAt = tokyo("2026-03-09T09:00:00");
        QTest::newRow("every window, the busier model only")
            << full << QString::fromUtf8("5h 42% · 14:30 │ wk 10% · Mon 09:00 │ Sonnet 7%");
        // "none" is the test's own word for a result without a value, put in by value_or() in the
        // body.
        QTest::newRow("no window") << AgentLimits{} << "none";
        // Values are held between 0 and 100, so -3 shows as 0% and 130 as 100%.
        QTest::newRow("clamped and rounded") << limitsOf(-3, 130) << QString::fromUtf8("5h 0% │ wk 100%");
        QTest::newRow("halves away from zero") << limitsOf(42.5, 42.49) << QString::fromUtf8("5h 43% │ wk 42%");
        QTest::newRow("model tie: Opus") << limitsOf({}, {}, 30, 30) << "Opus 30%";
        QTest::newRow("model: Sonnet busier") << limitsOf({}, {}, 30, 31) << "Sonnet 31%";
        // A reset time must lie strictly ahead to be shown: one equal to now and one a second ago
        // are both left out, while the percentages stay.
        AgentLimits past = limitsOf(50, 20);
        past.fiveHour->resetsAt = now;
        past.weekly->resetsAt = now.addSecs(-1);
        QTest::newRow("resets now or past: no time") << past << QString::fromUtf8("5h 50% │ wk 20%");
        AgentLimits weekly = limitsOf({}, 80);
        weekly.weekly->resetsAt = now.addSecs(3600);
        QTest::newRow("weekly only") << weekly << QString::fromUtf8("wk 80% · 11:00");
    }
    void statusText()
    {
        QFETCH(AgentLimits, limits);
        QFETCH(QString, expected);
        const auto text = QRVNUsageFormat::statusText(limits, tokyo("2026-03-02T10:00:00"), kZone, kLocale);
        QCOMPARE(text.value_or("none"), expected);
        QVERIFY(!QRVNUsageFormat::statusText(std::nullopt, QDateTime::currentDateTimeUtc(), kZone, kLocale));
    }

    void overallAndSegments()
    {
        QVERIFY(!QRVNUsageFormat::overallUsedPercent(std::nullopt));
        QVERIFY(!QRVNUsageFormat::overallUsedPercent(AgentLimits{}));
        // The overall figure is the highest of the windows, model windows included, and keeps its
        // fraction: 10, 20 and 90.4 give 90.4. It is capped at 100, as the next check shows.
        QCOMPARE(QRVNUsageFormat::overallUsedPercent(limitsOf(10, 20, 90.4)), std::optional<double>(90.4));
        QCOMPARE(QRVNUsageFormat::overallUsedPercent(limitsOf(150, {})), std::optional<double>(100));
        // Unlike the status text, the segments keep both models, in a fixed order: session,
        // weekly, Opus, Sonnet. The size check comes first because a failure there ends the test
        // before a missing element is read.
        const auto segments = QRVNUsageFormat::segments(limitsOf(1, 2, 3, 4));
        QCOMPARE(segments.size(), 4);
        QCOMPARE(segments[0].kind.kind, QRVNUsageWindowKind::Case::session);
        QCOMPARE(segments[1].kind.kind, QRVNUsageWindowKind::Case::weekly);
        QCOMPARE(segments[2].kind.modelName, QString("Opus"));
        QCOMPARE(segments[3].kind.modelName, QString("Sonnet"));
    }

    void resetsCaption_data()
    {
        QTest::addColumn<double>("remaining"); // seconds from now to the five-hour reset
        QTest::addColumn<QString>("expected");
        // Below an hour, minutes are rounded up, so 1 s reads 1m and 61 s reads 2m. From an hour
        // on, the rest is cut: 86399 s reads 23h 59m.
        QTest::newRow("1 s") << 1.0 << "Resets in 1m";
        QTest::newRow("59 s") << 59.0 << "Resets in 1m";
        QTest::newRow("61 s") << 61.0 << "Resets in 2m";
        QTest::newRow("3600 s") << 3600.0 << "Resets in 1h 0m";
        QTest::newRow("86399 s") << 86399.0 << "Resets in 23h 59m";
        QTest::newRow("86400 s") << 86400.0 << "Resets in 1d 0h";
        // The remaining time is cut to whole seconds, so 0.9 s counts as already reset and the
        // caption moves on to the weekly window.
        QTest::newRow("0.9 s is 0: the weekly window speaks") << 0.9 << "Resets in 3d 4h";
        QTest::newRow("passed: the weekly window speaks") << -5.0 << "Resets in 3d 4h";
    }
    void resetsCaption()
    {
        QFETCH(double, remaining);
        QFETCH(QString, expected);
        const QDateTime now = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
        AgentLimits limits = limitsOf(10, 20, 30);
        // Goes through milliseconds so that a fraction such as 0.9 s reaches the code as 900 ms.
        limits.fiveHour->resetsAt = now.addMSecs(qint64(remaining * 1000));
        // The extra 59 seconds must not show: the caption is still "3d 4h".
        limits.weekly->resetsAt = now.addSecs(3 * 86400 + 4 * 3600 + 59);
        limits.weeklyOpus->resetsAt = now.addSecs(60); // model windows never speak
        QCOMPARE(QRVNUsageFormat::resetsCaption(limits, now).value_or("none"), expected);
        QVERIFY(!QRVNUsageFormat::resetsCaption(AgentLimits{}, now));
    }

    // A worker's Claude writes its own status document, and its limits become the
    // account's: a reset time no clock can reach must not read as one ahead.
    void resetsCaptionOfStatusDocument_data()
    {
        // Kept as bytes because the text is placed unquoted into the document, which allows forms
        // such as -1e300.
        QTest::addColumn<QByteArray>("fiveHourResetsAt"); // the document's "resets_at", seconds
        QTest::addColumn<QString>("expected");
        // 1700003600 minus the fixed now of 1700000000 is 3600 seconds, hence 1h 0m.
        QTest::newRow("an hour ahead") << QByteArray("1700003600") << "Resets in 1h 0m";
        QTest::newRow("an hour ago: the weekly window speaks") << QByteArray("1699996400") << "Resets in 3d 4h";
        // Times 1000 this is -9223372036854775000, which just fits a signed 64-bit count of
        // milliseconds. Subtracting now from it would overflow, so a plain difference could come
        // out as a time ahead.
        QTest::newRow("the earliest date there is: the weekly window speaks") << QByteArray("-9223372036854775") << "Resets in 3d 4h";
        // Far outside the 64-bit range, so it cannot simply be converted to an integer time.
        QTest::newRow("beyond any date, before: the weekly window speaks") << QByteArray("-1e300") << "Resets in 3d 4h";
    }
    void resetsCaptionOfStatusDocument()
    {
        QFETCH(QByteArray, fiveHourResetsAt);
        QFETCH(QString, expected);
        const QDateTime now = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
        const QByteArray weeklyResetsAt = QByteArray::number(1700000000 + 3 * 86400 + 4 * 3600 + 59);
        const std::optional<ClaudeStatusLineSnapshot> snapshot = ClaudeStatusLineSnapshot::parse(
            "{\"rate_limits\":{\"five_hour\":{\"used_percentage\":10,\"resets_at\":" + fiveHourResetsAt
            + "},\"seven_day\":{\"used_percentage\":20,\"resets_at\":" + weeklyResetsAt + "}}}\n");
        // The five-hour window must survive parsing even when its reset time is unusable; the
        // check also keeps an empty optional from being read below.
        QVERIFY(snapshot && snapshot->limits && snapshot->limits->fiveHour);
        QCOMPARE(QRVNUsageFormat::resetsCaption(snapshot->limits, now).value_or("none"), expected);
    }

    void formatUpdated_data()
    {
        // A double column cannot hold "no value", so NaN stands for it.
        QTest::addColumn<double>("age"); // NaN: never fetched
        QTest::addColumn<bool>("stale");
        QTest::addColumn<QString>("expected");
        // The unit changes at exactly 60, 3600 and 86400 seconds, and the rest is cut: 3599 s is
        // 59m, not 1h. A fetch time in the future reads as "just now" rather than a negative age.
        QTest::newRow("59 s") << 59.0 << false << "Updated just now";
        QTest::newRow("60 s") << 60.0 << false << "Updated 1m ago";
        QTest::newRow("3599 s") << 3599.0 << false << "Updated 59m ago";
        QTest::newRow("3600 s") << 3600.0 << false << "Updated 1h ago";
        QTest::newRow("86400 s") << 86400.0 << false << "Updated 1d ago";
        QTest::newRow("in the future") << -30.0 << false << "Updated just now";
        QTest::newRow("stale 3 h") << 3.0 * 3600 << true << "stale, last updated 3h ago";
        QTest::newRow("never") << qQNaN() << false << "never updated";
        QTest::newRow("stale, never") << qQNaN() << true << "stale, never updated";
    }
    void formatUpdated()
    {
        QFETCH(double, age);
        QFETCH(bool, stale);
        QFETCH(QString, expected);
        const QDateTime now = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
        // The age counts backwards from now, so -30 gives a time 30 seconds ahead. NaN is caught
        // first because it cannot be converted to an integer.
        const std::optional<QDateTime> fetched =
            qIsNaN(age) ? std::nullopt : std::optional<QDateTime>(now.addMSecs(qint64(-age * 1000)));
        QCOMPARE(QRVNUsageFormat::formatUpdated(fetched, stale, now), expected);
    }

    void resetTime_data()
    {
        QTest::addColumn<QString>("reset");
        QTest::addColumn<QString>("expected");
        QTest::newRow("23:59 the same day") << "2026-03-02T23:59:00" << "23:59";
        // Only 14 hours after now, but on another date: the calendar day decides about the
        // weekday, not a span of 24 hours.
        QTest::newRow("00:01 the next day") << "2026-03-03T00:01:00" << "Tue 00:01";
        QTest::newRow("more than a week away: weekday only") << "2026-03-20T08:05:00" << "Fri 08:05";
    }
    void resetTime()
    {
        QFETCH(QString, reset);
        QFETCH(QString, expected);
        const QDateTime now = tokyo("2026-03-02T10:00:00");
        // In the Berlin check that follows, now is 02:00 on 2 March, the same date as the reset,
        // so no weekday is printed.
        QCOMPARE(QRVNUsageFormat::resetTime(tokyo(reset.toLatin1().constData()), now, kZone, kLocale), expected);
        // Another zone moves the day boundary: 00:01 Tokyo is 16:01 the day before in Berlin.
        QCOMPARE(QRVNUsageFormat::resetTime(tokyo("2026-03-03T00:01:00").toUTC(), now.toUTC(),
                                            QTimeZone("Europe/Berlin"), kLocale),
                 QString("16:01"));
    }

    void windowRow()
    {
        const QDateTime now = tokyo("2026-03-02T10:00:00");
        const QRVNUsageSegment session{{QRVNUsageWindowKind::Case::session, {}}, 42.5, now.addSecs(60)};
        const auto row = QRVNUsageFormat::windowRow(session, now, kZone, kLocale);
        QCOMPARE(row.labelText, QString("5h"));
        QCOMPARE(row.percentText, QString("43%"));
        QCOMPARE(row.resetText, std::optional<QString>("10:01"));
        // The reset time equals now, so the row must show no time. Its label is "Weekly", where
        // the status text uses the short "wk".
        const QRVNUsageSegment weekly{{QRVNUsageWindowKind::Case::weekly, {}}, 1, now};
        QCOMPARE(QRVNUsageFormat::windowRow(weekly, now, kZone, kLocale).labelText, QString("Weekly"));
        QVERIFY(!QRVNUsageFormat::windowRow(weekly, now, kZone, kLocale).resetText);
        // The reset lies a minute ahead and is still left out: rows for a single model carry no
        // reset text.
        const QRVNUsageSegment opus{{QRVNUsageWindowKind::Case::model, "Opus"}, 5, now.addSecs(60)};
        QVERIFY(!QRVNUsageFormat::windowRow(opus, now, kZone, kLocale).resetText);
    }

    void tokenCount_data()
    {
        QTest::addColumn<qint64>("count");
        QTest::addColumn<QString>("expected");
        // The unit is chosen before rounding, so 999500 gives "1000k" and not "1m". Thousands are
        // rounded to whole numbers, 1499 to 1k and 1500 to 2k. Millions keep one decimal unless it
        // is zero: 1050000 gives 1.1m, while 1950000 rounds to 2.0 and prints as "2m".
        const std::pair<qint64, const char *> rows[] = {
            {0, "0"}, {999, "999"}, {-5, "-5"}, {1000, "1k"}, {1499, "1k"}, {1500, "2k"},
            {999499, "999k"}, {999500, "1000k"}, {1000000, "1m"}, {1049999, "1m"},
            {1050000, "1.1m"}, {1234567, "1.2m"}, {1950000, "2m"}, {12300000, "12.3m"}};
        for (const auto &[count, text] : rows)
            QTest::newRow(qPrintable(QString::number(count))) << count << QString::fromLatin1(text);
    }
    void tokenCount()
    {
        QFETCH(qint64, count);
        QFETCH(QString, expected);
        QCOMPARE(QRVNUsageFormat::tokenCount(count), expected);
    }

    // "%.1f" never takes the locale's decimal mark.
    void tokenCountIgnoresTheLocale()
    {
        // A default-constructed QLocale copies the current default, which is what gets put back at
        // the end.
        const QLocale saved;
        // German writes a decimal comma, so formatting that followed the default locale would give
        // "1,2m".
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        QCOMPARE(QRVNUsageFormat::tokenCount(1234567), QString("1.2m"));
        QLocale::setDefault(saved);
    }
};

QRVN_TEST(QRVNUsageFormatTest)
} // namespace TestFile_QRVNUsageFormatTest

#include "QRVNUsageFormatTest.moc"
