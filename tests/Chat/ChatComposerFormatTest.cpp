/*
 * Checks the texts and shapes that the chat composer shows: the model chip, percentages, the
 * limits tooltip, the mention text for paths and the arcs of the limits ring. The functions under
 * test take their whole input as arguments, so the rows pass plain values and compare the result
 * without showing a widget. Clock, time zone and locale are handed in as well, which keeps the
 * tooltip's times and weekday names the same on every machine.
 */
#include "Chat/ChatComposerFormat.h"
#include "ChatComposer.h"
#include "TestRegistry.h"
#include "Theme.h"

#include <QtTest>

namespace TestFile_ChatComposerFormatTest {
namespace {
// The trailing Z makes this a UTC time, matching the zone passed to limitsTooltip(); the reset
// times in the rows are counted from it.
const QDateTime kNow = QDateTime::fromString(QStringLiteral("2025-03-05T10:00:00Z"), Qt::ISODate); // a Wednesday

LimitWindow window(double used, std::optional<QDateTime> reset = std::nullopt)
{
    // Without a reset time the tooltip line ends after the percentage, as in "Opus weekly 100%".
    return LimitWindow{used, reset};
}
} // namespace

using OptLimits = std::optional<AgentLimits>;
using Arcs = QList<ChatLimitsRingView::Arc>;

class ChatComposerFormatTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void modelChip_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<std::optional<QString>>("effort");
        QTest::addColumn<QString>("chip");
        QTest::newRow("model and effort") << "Opus" << std::optional<QString>("high") << "Opus \u00B7 high";
        // A missing model is shown as a dash, so the chip is not blank and the effort still has
        // something to its left.
        QTest::newRow("empty model with effort") << "" << std::optional<QString>("low") << "\u2014 \u00B7 low";
        // An empty effort and an absent one give the same chip; the separating dot must not be
        // left hanging at the end.
        QTest::newRow("empty effort") << "Sonnet" << std::optional<QString>("") << "Sonnet";
        QTest::newRow("no effort") << "Sonnet" << std::optional<QString>() << "Sonnet";
        QTest::newRow("nothing") << "" << std::optional<QString>() << "\u2014";
    }
    void modelChip()
    {
        QFETCH(QString, model);
        QFETCH(std::optional<QString>, effort);
        QFETCH(QString, chip);
        QCOMPARE(ChatComposerFormat::modelChip(model, effort), chip);
    }

    void percent_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("99.5 rounds up") << 99.5 << "100%";
        QTest::newRow("0.4 rounds down") << 0.4 << "0%";
        // Rounding halves to the nearest even number would give 0 here, so this row pins the
        // rounding mode, which 99.5 alone would not.
        QTest::newRow("0.5 rounds away from zero") << 0.5 << "1%";
        QTest::newRow("negative") << -3.0 << "0%";
        QTest::newRow("above 100") << 250.0 << "100%";
        // NaN compares false with both bounds, so an ordinary clamp lets it through. It needs
        // handling of its own before it becomes a whole number.
        QTest::newRow("not a number") << std::nan("") << "0%";
    }
    void percent()
    {
        QFETCH(double, value);
        QFETCH(QString, text);
        QCOMPARE(ChatComposerFormat::percent(value), text);
    }

    void limitsTooltip_data()
    {
        QTest::addColumn<OptLimits>("limits");
        QTest::addColumn<std::optional<double>>("context");
        QTest::addColumn<std::optional<qint64>>("tokens");
        QTest::addColumn<std::optional<qint64>>("windowSize");
        QTest::addColumn<std::optional<QString>>("tooltip");
        // One hour on is still the same day, so the tooltip gives just the time, 11:00. Two days
        // on falls on another day, and the weekday is put before the time: Fri 10:00.
        const QDateTime today = kNow.addSecs(3600);
        const QDateTime friday = kNow.addDays(2);
        AgentLimits full;
        full.fiveHour = window(12.4, today);
        full.weekly = window(80, friday);
        full.weeklyOpus = window(99.5);
        full.weeklySonnet = window(-1);
        full.stale = true;
        // The context share keeps one decimal (42.26 becomes 42.3), while the limits are rounded
        // as in percent(): 12.4 to 12, 99.5 to 100 and -1 to 0. Token counts are shortened to
        // thousands, 84400 to 84k. The row also fixes the order of the lines.
        QTest::newRow("everything")
            << OptLimits(full) << std::optional<double>(42.26) << std::optional<qint64>(84400)
            << std::optional<qint64>(200000)
            << std::optional<QString>("Context 42.3% \u00B7 84k / 200k\n5-hour 12% \u00B7 resets 11:00\n"
                                      "Weekly 80% \u00B7 resets Fri 10:00\nOpus weekly 100%\nSonnet weekly 0%\n(stale)");
        // The token part needs both numbers, so a count of 5 without a window size is dropped
        // while the clamped percentage stays.
        QTest::newRow("context above 100, tokens without window size")
            << OptLimits() << std::optional<double>(130) << std::optional<qint64>(5) << std::optional<qint64>()
            << std::optional<QString>("Context 100.0%");
        QTest::newRow("negative context") << OptLimits() << std::optional<double>(-2) << std::optional<qint64>()
                                          << std::optional<qint64>() << std::optional<QString>("Context 0.0%");
        AgentLimits staleOnly;
        staleOnly.stale = true;
        // The stale mark qualifies other lines and is no content by itself. The result has to be
        // nullopt, not a tooltip that reads just "(stale)".
        QTest::newRow("stale with nothing else gives nothing")
            << OptLimits(staleOnly) << std::optional<double>() << std::optional<qint64>() << std::optional<qint64>()
            << std::optional<QString>();
        QTest::newRow("stale with a context line")
            << OptLimits(staleOnly) << std::optional<double>(10) << std::optional<qint64>()
            << std::optional<qint64>() << std::optional<QString>("Context 10.0%\n(stale)");
        QTest::newRow("nothing at all") << OptLimits() << std::optional<double>() << std::optional<qint64>()
                                        << std::optional<qint64>() << std::optional<QString>();
    }
    void limitsTooltip()
    {
        QFETCH(OptLimits, limits);
        QFETCH(std::optional<double>, context);
        QFETCH(std::optional<qint64>, tokens);
        QFETCH(std::optional<qint64>, windowSize);
        QFETCH(std::optional<QString>, tooltip);
        QCOMPARE(ChatComposerFormat::limitsTooltip(limits, context, tokens, windowSize, kNow, QTimeZone::utc(),
                                                   QLocale(QLocale::English, QLocale::UnitedStates)),
                 tooltip);
    }

    void mentionText_data()
    {
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<std::optional<QString>>("project");
        QTest::addColumn<QString>("text");
        QTest::newRow("inside the project is relative")
            << QStringList{"/p/src/a.cpp"} << std::optional<QString>("/p") << "@src/a.cpp ";
        // The slash at the end of the project must not be counted twice, or the result would lose
        // a character or keep a leading slash.
        QTest::newRow("project with a trailing slash")
            << QStringList{"/p/a"} << std::optional<QString>("/p/") << "@a ";
        // Cutting the project off its own path would leave nothing after the "@", so the path
        // stays whole, including its trailing slash. Several paths are joined with each mention
        // ending in one blank.
        QTest::newRow("the project itself stays absolute")
            << QStringList{"/p/", "/p"} << std::optional<QString>("/p") << "@/p/ @/p ";
        // "/px/c" starts with the letters "/p" but lies in another folder, so the comparison has
        // to stop at a folder boundary.
        QTest::newRow("outside stays absolute; a sibling prefix is outside")
            << QStringList{"/q/b", "/px/c"} << std::optional<QString>("/p") << "@/q/b @/px/c ";
        QTest::newRow("blanks are kept") << QStringList{"/p/my file.txt"} << std::optional<QString>("/p")
                                         << "@my file.txt ";
        QTest::newRow("no project") << QStringList{"/p/a"} << std::optional<QString>() << "@/p/a ";
        QTest::newRow("empty project") << QStringList{"/p/a"} << std::optional<QString>("") << "@/p/a ";
        QTest::newRow("no paths") << QStringList{} << std::optional<QString>("/p") << "";
    }
    void mentionText()
    {
        QFETCH(QStringList, paths);
        QFETCH(std::optional<QString>, project);
        QFETCH(QString, text);
        QCOMPARE(ChatComposerFormat::mentionInsertText(paths, project), text);
    }

    void ringArcs_data()
    {
        QTest::addColumn<OptLimits>("limits");
        QTest::addColumn<Arcs>("arcs");
        using Arc = ChatLimitsRingView::Arc;
        // The values are start angle, span, radius, line width, colour and round cap. The tracks
        // are full grey circles; an arc of use lies on its track with the same radius and width.
        const Arc outerTrack{90, 360, 6.5, 2.2, Theme::surface3(), false};
        const Arc innerTrack{90, 360, 3.5, 2.0, Theme::surface3(), false};
        QTest::newRow("no limits: the empty outer track") << OptLimits() << Arcs{outerTrack};
        AgentLimits weeklyOnly;
        weeklyOnly.weekly = window(50);
        // A single window takes the outer ring, whichever it is. The span is -3.6 degrees per
        // percent, so 50 gives -180.
        QTest::newRow("weekly only: outside, no inner ring")
            << OptLimits(weeklyOnly) << Arcs{outerTrack, Arc{90, -180, 6.5, 2.2, Theme::green(), true}};
        AgentLimits fiveOnly;
        fiveOnly.fiveHour = window(75);
        QTest::newRow("five-hour only; 75 is green")
            << OptLimits(fiveOnly) << Arcs{outerTrack, Arc{90, -270, 6.5, 2.2, Theme::green(), true}};
        AgentLimits both;
        both.fiveHour = window(90);
        both.weekly = window(0);
        // With both windows the five-hour one is outside and the weekly one inside. Zero use still
        // gets its inner track, just no arc on it, and 90 percent gives -324 degrees.
        QTest::newRow("both; 90 is the accent, zero draws no arc")
            << OptLimits(both)
            << Arcs{outerTrack, Arc{90, -324, 6.5, 2.2, Theme::accent(), true}, innerTrack};
        AgentLimits over;
        over.fiveHour = window(250);
        over.weekly = window(91);
        // 250 is cut to 100 percent, hence -360 rather than more than one turn. With the 90 of the
        // row above, 91 pins the edge at which the colour turns red.
        QTest::newRow("250 is a full red circle; 91 is red")
            << OptLimits(over)
            << Arcs{outerTrack, Arc{90, -360, 6.5, 2.2, Theme::red(), true}, innerTrack,
                    Arc{90, -327.6, 3.5, 2.0, Theme::red(), true}};
        // A copy of the previous limits, so that the colour of the two arcs is the one difference;
        // the tracks keep theirs.
        AgentLimits stale = over;
        stale.stale = true;
        QTest::newRow("stale draws in the faint colour")
            << OptLimits(stale)
            << Arcs{outerTrack, Arc{90, -360, 6.5, 2.2, Theme::text3(), true}, innerTrack,
                    Arc{90, -327.6, 3.5, 2.0, Theme::text3(), true}};
    }
    void ringArcs()
    {
        QFETCH(OptLimits, limits);
        QFETCH(Arcs, arcs);
        const Arcs got = ChatLimitsRingView::arcs(limits);
        // The sizes have to match before the loop, which uses the index of one list to read the
        // other.
        QCOMPARE(got.size(), arcs.size());
        for (qsizetype i = 0; i < got.size(); ++i) {
            // Spans such as -327.6 come from a multiplication and may be off in the last bits.
            // qFuzzyCompare is unsuited to zero, but a zero span does not occur, since zero use
            // draws no arc. The message names the arc that differs.
            QVERIFY2(qFuzzyCompare(got[i].spanDegrees, arcs[i].spanDegrees), qPrintable(QString::number(i)));
            QCOMPARE(got[i].startDegrees, arcs[i].startDegrees);
            QCOMPARE(got[i].radius, arcs[i].radius);
            QCOMPARE(got[i].lineWidth, arcs[i].lineWidth);
            QCOMPARE(got[i].colour, arcs[i].colour);
            QCOMPARE(got[i].roundCap, arcs[i].roundCap);
        }
    }
};

QRVN_TEST(ChatComposerFormatTest)
} // namespace TestFile_ChatComposerFormatTest

#include "ChatComposerFormatTest.moc"
