/*
 * Feeds made-up subscription limits to the usage bar, the status view with its meters and the
 * popover, then reads back sizes, colours, texts and stored settings. Limits go in through a
 * service that fetches nothing: a test publishes or adopts them, waits for the main queue to catch
 * up, and only then looks at the widgets. A spec ties agent, colour and service together, so a
 * test has to use the same spec for the widget and for the limits. The tests run in declaration
 * order in one process and share UserDefaults and the installed-agents cache, where what one test
 * writes stays for those after it.
 */
#include "Agent/Limits/AgentLimitsService.h"
#include "Agent/Providers/AgentRegistry.h"
#include "AppSettings.h"
#include "Orchestration/InstalledAgentsCache.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "QRVNUsageBar.h"
#include "QRVNUsagePopoverController.h"
#include "QRVNUsageStatusView.h"
#include "Theme.h"
#include "TestRegistry.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include "XHarness.h"

#include <QtTest>

namespace TestFile_QRVNUsageMetersTest {

namespace {
// A limits service on the base class that never fetches: tests publish into it.
class PublishedLimits : public AgentLimitsService
{
public:
    // The label ends up in the first base argument, such as "HostLimits claude", while the second
    // argument is the same for every instance.
    explicit PublishedLimits(const QString &label)
        : AgentLimitsService("HostLimits " + label, "quorvane.host-limits", nullptr, 10)
    {
    }

protected:
    // The three overrides close each step of a fetch: no request is planned, no answer is decoded
    // and no fetch is permitted. What a widget shows therefore comes from the test's own publish
    // or adoptExternalLimits call.
    LimitsFetchPlan buildRequest() override { return LimitsFetchPlan::unavailable(); }
    std::optional<AgentLimits> decodeLimits(const QByteArray &) override { return std::nullopt; }
    bool mayFetch() override { return false; }
};

// An ID other than "claude" gets the title Codex and the green colour but keeps its own ID. Each
// call makes a new service, so two specs for the same ID do not share limits.
QRVNUsageAgentSpec specFor(const QString &agentID)
{
    const bool claude = agentID == "claude";
    return {claude ? "Claude" : "Codex", agentID, claude ? Theme::accent() : Theme::green(),
            std::make_shared<PublishedLimits>(agentID)};
}

// Publishes and waits until the broadcast reached the main thread.
void publishAndSettle(const QRVNUsageAgentSpec &spec, const AgentLimits &limits)
{
    // The order matters: publish first, then currentLimits(), whose result is dropped, and the
    // marker on the main queue last. Once the marker has run, a broadcast queued before it has run
    // as well.
    spec.service->publish(limits);
    spec.service->currentLimits();
    bool reached = false;
    MainQueue::async([&reached] { reached = true; });
    // QTRY keeps processing events while it polls, which gives the queued block its chance to run
    // on this thread.
    QTRY_VERIFY_WITH_TIMEOUT(reached, 30000);
}

// The same wait without a publish, for limits brought in by adoptExternalLimits and for a popover
// that has just subscribed to its services.
void settle(const QRVNUsageAgentSpec &spec)
{
    spec.service->currentLimits();
    bool reached = false;
    MainQueue::async([&reached] { reached = true; });
    QTRY_VERIFY_WITH_TIMEOUT(reached, 30000);
}

// An empty optional leaves the window unset, which the widgets must tell apart from a window at 0
// percent. So window({}, 80) has a weekly window and nothing else. Reset times and the Sonnet
// window are not covered; a test that needs them sets them on the result.
AgentLimits window(std::optional<double> five, std::optional<double> week, std::optional<double> opus = {},
                   bool stale = false)
{
    AgentLimits limits;
    if (five)
        limits.fiveHour = LimitWindow{*five, std::nullopt};
    if (week)
        limits.weekly = LimitWindow{*week, std::nullopt};
    if (opus)
        limits.weeklyOpus = LimitWindow{*opus, std::nullopt};
    limits.stale = stale;
    return limits;
}

// grab() paints the widget with its children even if it was never shown. The tests use widget
// coordinates as pixel coordinates, which holds at a device pixel ratio of 1.
QImage render(QWidget &widget)
{
    return widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

// Allows each channel to be off by 6, which absorbs rounding from blending and scaling: 100
// matches 106 but not 107. Alpha is not compared.
bool near(QColor a, QColor b)
{
    return qAbs(a.red() - b.red()) <= 6 && qAbs(a.green() - b.green()) <= 6 && qAbs(a.blue() - b.blue()) <= 6;
}

// A bar's fill as it lands on an opaque ground.
QColor over(const QColor &colour, const QColor &ground)
{
    // Plain source-over blending per channel: at half alpha, 200 over 100 gives 150. An opaque
    // colour comes back unchanged, so callers need not know whether a theme colour is translucent.
    const double a = colour.alphaF();
    return QColor(qRound(colour.red() * a + ground.red() * (1 - a)), qRound(colour.green() * a + ground.green() * (1 - a)),
                  qRound(colour.blue() * a + ground.blue() * (1 - a)));
}

// The pictures are for people to look at; no test compares them, and the result of the save is not
// checked.
void saveArtifact(QWidget &widget, const QString &name)
{
    QCoreApplication::processEvents(); // layouts settle before the picture
    widget.grab().save(XHarness::artifactsDir() + "/" + name);
}
}

// QtTest runs these slots in declaration order and calls a test once for each row of its _data
// function. There is no cleanup slot, so a test that depends on the stored detail level sets it
// first, and those that follow the installed-agents change pass their specs explicitly.
class QRVNUsageMetersTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void barFill_data()
    {
        // The bar is 200 pixels wide, so one percent is two pixels and 50 percent fills 100.
        // Values outside 0 to 100 are held to the nearer end: -5 draws nothing and 150 draws the
        // full 200.
        QTest::addColumn<double>("percent");
        QTest::addColumn<int>("fillWidth");
        QTest::newRow("-5 %") << -5.0 << 0;
        QTest::newRow("0 %") << 0.0 << 0;
        QTest::newRow("50 %") << 50.0 << 100;
        QTest::newRow("100 %") << 100.0 << 200;
        QTest::newRow("150 %") << 150.0 << 200;
    }
    void barFill()
    {
        QFETCH(double, percent);
        QFETCH(int, fillWidth);
        QWidget ground;
        QPalette palette;
        // Black, painted by the parent, shows wherever the bar leaves its corners open. Without
        // the automatic fill the palette colour would not be drawn behind the bar.
        palette.setColor(QPalette::Window, Qt::black);
        ground.setPalette(palette);
        ground.setAutoFillBackground(true);
        ground.resize(200, 20);
        QRVNUsageBar bar(&ground);
        bar.setGeometry(0, 0, 200, 20);
        bar.setUsedPercent(percent, false);
        const QImage image = render(ground);
        const QColor fill = bar.fillColor();
        int filled = 0;
        // Counts along the middle row, where the rounded corners take away least. The two pixels
        // of tolerance below cover the smoothed ends of the fill.
        for (int x = 0; x < 200; ++x)
            filled += near(image.pixelColor(x, 10), fill) ? 1 : 0;
        QVERIFY2(qAbs(filled - fillWidth) <= 2, qPrintable(QString::number(filled)));
        // Rounded ends: the corners are ground, the middle of the left end is not.
        QVERIFY(near(image.pixelColor(0, 0), Qt::black));
        QVERIFY(near(image.pixelColor(199, 19), Qt::black));
        QVERIFY(!near(image.pixelColor(1, 10), Qt::black));
        // With nothing filled, the middle of the bar has to show the track colour, which tells an
        // empty bar from one that was not drawn.
        if (fillWidth == 0)
            QVERIFY(near(image.pixelColor(100, 10), Theme::surface3()));
    }

    void barColour_data()
    {
        // The rows sit on both sides of each limit: green up to and including 75, accent above
        // that up to and including 90, red beyond. Stale wins over the level, so 95 turns grey
        // instead of red.
        QTest::addColumn<double>("percent");
        QTest::addColumn<bool>("stale");
        QTest::addColumn<QColor>("expected");
        QTest::newRow("75 green") << 75.0 << false << Theme::green();
        QTest::newRow("75.01 accent") << 75.01 << false << Theme::accent();
        QTest::newRow("90 accent") << 90.0 << false << Theme::accent();
        QTest::newRow("90.01 red") << 90.01 << false << Theme::red();
        QTest::newRow("95 stale grey") << 95.0 << true << Theme::text3();
    }
    void barColour()
    {
        QFETCH(double, percent);
        QFETCH(bool, stale);
        QFETCH(QColor, expected);
        QWidget ground;
        QPalette palette;
        palette.setColor(QPalette::Window, Qt::black);
        ground.setPalette(palette);
        ground.setAutoFillBackground(true);
        ground.resize(100, 10);
        QRVNUsageBar bar(&ground);
        bar.setGeometry(0, 0, 100, 10);
        bar.setUsedPercent(percent, stale);
        // fillColor() is the colour before blending and is compared exactly. The pixel read below,
        // at x 30 of 100, lies inside the fill even in the lowest row, which reaches to 75.
        QCOMPARE(bar.fillColor(), expected);
        // The fill lies over the opaque track.
        QVERIFY(near(render(ground).pixelColor(30, 5), over(expected, Theme::surface3())));
    }

    void meterGeometry()
    {
        const QRVNUsageAgentSpec claude = specFor("claude");
        QRVNUsageStatusView view;
        view.setSpecsOverride(QList<QRVNUsageAgentSpec>{claude});
        view.resize(600, 24);
        view.show();
        // Sizes and positions are read only after the window is exposed, since the layouts have
        // been applied by then.
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QCOMPARE(view.meters().size(), 1);
        QRVNUsageSegmentView *meter = view.meters().first();
        // The mark is found by its type alone, so another QLabel put into the meter could be
        // measured in its place.
        QLabel *mark = meter->findChild<QLabel *>();
        QVERIFY(mark);
        QCOMPARE(mark->size(), QSize(13, 13));
        // Drawn at twice the pixels, shown at its points: the whole mark fits the label.
        QCOMPARE(mark->pixmap().deviceIndependentSize(), QSizeF(13, 13));
        QCOMPARE(meter->bar()->size(), QSize(42, 4));
        // Each gap is the left edge of one widget minus the right edge of the one before it, so
        // this pair of checks also fixes the order mark, bar, label.
        QCOMPARE(meter->bar()->x() - (mark->x() + mark->width()), 6);
        QCOMPARE(meter->label()->x() - (meter->bar()->x() + meter->bar()->width()), 6);
        QVERIFY(meter->height() >= 14);
        QCOMPARE(view.refreshButton()->size(), QSize(13, 13));
        QCOMPARE(view.refreshButton()->toolTip(), QString("Refresh subscription limits"));
    }

    void meterTexts_data()
    {
        // Kind 2 brings the limits in through adoptExternalLimits as stale and without a fetch
        // time, which gives the tooltip its "age unknown".
        QTest::addColumn<int>("kind"); // 0 none yet, 1 limits
        QTest::addColumn<AgentLimits>("limits");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("tooltip");
        QTest::addColumn<double>("barFraction");
        QTest::addColumn<bool>("greyBar");
        QTest::newRow("new meter") << 0 << AgentLimits{} << QString::fromUtf8("—") << "Claude subscription limits" << 0.0 << true;
        // Without a five-hour window the weekly one drives both text and bar: 80 percent reads "wk
        // 80%" and fills 0.8. A window for a single model, as in the next row, gives only the text
        // and leaves the bar grey at 0.
        QTest::newRow("weekly only") << 1 << window({}, 80) << "wk 80%" << "Claude subscription limits" << 0.8 << false;
        QTest::newRow("model windows only: grey bar at 0")
            << 1 << window({}, {}, 50) << "Opus 50%" << "Claude subscription limits" << 0.0 << true;
        QTest::newRow("stale, never fetched")
            << 2 << window(20, {}, {}, true) << "5h 20%" << QString::fromUtf8("Claude subscription limits — stale, age unknown") << 0.2 << true;
        // An empty answer shows the same dash as a meter that has had no answer yet; the tooltip
        // is what tells the two apart.
        QTest::newRow("no window") << 1 << AgentLimits{} << QString::fromUtf8("—")
                                   << QString::fromUtf8("Claude subscription limits — No usage data yet") << 0.0 << true;
    }
    void meterTexts()
    {
        QFETCH(int, kind);
        QFETCH(AgentLimits, limits);
        QFETCH(QString, text);
        QFETCH(QString, tooltip);
        QFETCH(double, barFraction);
        QFETCH(bool, greyBar);
        const QRVNUsageAgentSpec claude = specFor("claude");
        // The meter exists before any limits do, so rows 1 and 2 test the update by broadcast, and
        // kind 0 sees the meter as it was built.
        QRVNUsageSegmentView meter(claude);
        if (kind == 1)
            publishAndSettle(claude, limits);
        else if (kind == 2) {
            claude.service->adoptExternalLimits(limits, std::nullopt, true);
            settle(claude);
        }
        QCOMPARE(meter.label()->text(), text);
        QCOMPARE(meter.toolTip(), tooltip);
        QCOMPARE(meter.bar()->fraction(), barFraction);
        QCOMPARE(meter.bar()->fillColor() == Theme::text3(), greyBar);
        // The label has its own rule for grey. In the row with Opus alone it keeps the normal text
        // colour although the bar is grey; stale or missing limits turn both grey.
        QCOMPARE(meter.label()->color(), (kind == 1 && !limits.isEmpty()) ? Theme::text2() : Theme::text3());
    }

    void staleWithAKnownFetchShowsItsAge()
    {
        const QRVNUsageAgentSpec claude = specFor("claude");
        QRVNUsageSegmentView meter(claude);
        // The fetch time is set 12 minutes back. The tooltip gives the age in whole minutes, so
        // the moment spent settling still reads as 12m.
        claude.service->adoptExternalLimits(window(10, {}), LimitsClock::systemNow() - std::chrono::minutes(12), true);
        settle(claude);
        QCOMPARE(meter.toolTip(), QString::fromUtf8("Claude subscription limits — stale, last updated 12m ago"));
    }

    void specsOverrideAndInstalledAgents()
    {
        QRVNUsageStatusView view;
        const int local = view.meters().size(); // the registry's agents that count as installed
        // An empty list is an override too and shows no meters. Only std::nullopt, used at the
        // end, goes back to the agents installed locally, whose number was taken above because it
        // depends on the machine.
        view.setSpecsOverride(QList<QRVNUsageAgentSpec>{});
        QCOMPARE(view.meters().size(), 0);
        QCOMPARE(view.findChildren<QToolButton *>().size(), 1);
        view.refreshClicked(); // refreshes nothing
        view.setSpecsOverride(QList<QRVNUsageAgentSpec>{specFor("claude"), specFor("codex")});
        QCOMPARE(view.meters().size(), 2);
        QCOMPARE(view.meters()[1]->spec().title, QString("Codex"));
        // The first meter holds the specs of both agents, not just its own, so the popover it
        // opens can list them together.
        QCOMPARE(view.meters()[0]->popoverSpecs->size(), 2);
        // While host specs are set, the local installed state changes nothing.
        NotificationCenter::defaultCenter().post(QString::fromLatin1(InstalledAgentsCache::didChangeNotification));
        QCOMPARE(view.meters().size(), 2);
        view.setSpecsOverride(std::nullopt);
        QCOMPARE(view.meters().size(), local);
    }

    void installedAgentsChangeRemovesCodex()
    {
        auto agentIDs = [](const QRVNUsageStatusView &view) {
            QStringList ids;
            for (auto *m : view.meters())
                ids << m->spec().agentID;
            return ids;
        };
        QRVNUsageStatusView view;
        // The view has to be built before the observation is stored below; this check fixes the
        // starting point that the later removal is measured against.
        QCOMPARE(agentIDs(view), QStringList({"claude", "codex"})); // never probed: installed
        // Codex found not installed (its last observation, the probe not answering in time).
        UserDefaults::standard().setValue(InstalledAgentsCache::lastObservedKey("codex"), false);
        InstalledAgentsCache::shared().probeBeforeFirstRender({AgentRegistry::provider("codex")}, 0);
        // The count is read right after the post without a wait, so the view has to rebuild its
        // meters while the notification is being delivered.
        NotificationCenter::defaultCenter().post(QString::fromLatin1(InstalledAgentsCache::didChangeNotification));
        QCOMPARE(agentIDs(view), QStringList{"claude"});
    }

    void popoverLayoutAndLevels()
    {
        // Stored before the popover is built, because the popover takes its starting level from
        // the defaults.
        UserDefaults::standard().setValue("QRVNUsageDetailLevel", "compact");
        const QRVNUsageAgentSpec claude = specFor("claude");
        const QRVNUsageAgentSpec codex = specFor("codex");
        AgentLimits all = window(42, 10, 5);
        all.weeklySonnet = LimitWindow{7, std::nullopt};
        // The extra 30 seconds keep the caption at "Resets in 2h 0m" while the test runs; with
        // exactly two hours it would soon drop to 1h 59m.
        all.fiveHour->resetsAt = QDateTime::currentDateTime().addSecs(2 * 3600 + 30);
        publishAndSettle(claude, all);
        QRVNUsagePopoverController popover(QList<QRVNUsageAgentSpec>{claude, codex});
        // Both subscriptions have answered before the rows are read.
        settle(claude);
        settle(codex);
        popover.show();
        QVERIFY(QTest::qWaitForWindowExposed(&popover));
        QCOMPARE(popover.width(), 296);
        QCOMPARE(popover.layout()->contentsMargins(), QMargins(12, 12, 12, 12));
        QCOMPARE(popover.level(), QRVNUsageDetailLevel::compact);
        QVERIFY(!popover.isExpanded("claude") && !popover.isExpanded("codex"));
        // The search goes by name over the whole popover and still finds Claude's label, because
        // Codex has no limits and thus no "used" label, as checked further down.
        auto *used = popover.findChild<QRVNUsageLabel *>("used");
        QVERIFY(used);
        QCOMPARE(used->text(), QString("42% used"));
        saveArtifact(popover, "usage-popover-compact.png");

        // A click on Claude's row expands it alone.
        QWidget *row = popover.findChild<QWidget *>("agentRow:claude");
        QVERIFY(row);
        const QLabel *chevron = row->findChild<QLabel *>("chevron");
        QVERIFY(chevron);
        QCOMPARE(chevron->pixmap().deviceIndependentSize(), QSizeF(9, 9));
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(5, row->height() / 2));
        QVERIFY(popover.isExpanded("claude"));
        QVERIFY(!popover.isExpanded("codex"));
        QWidget *claudeColumn = popover.findChild<QWidget *>("column:claude");
        QStringList windows;
        for (QWidget *w : claudeColumn->findChildren<QWidget *>()) {
            // The prefix "window:" has seven characters, so "window:5h" becomes "5h". findChildren
            // follows the order of the children, so the comparison below checks the sequence of
            // the windows as well as their presence.
            if (w->objectName().startsWith("window:"))
                windows << w->objectName().mid(7);
        }
        QCOMPARE(windows, QStringList({"5h", "Weekly", "Opus", "Sonnet"}));
        QWidget *fiveHour = claudeColumn->findChild<QWidget *>("window:5h");
        QCOMPARE(fiveHour->findChild<QRVNUsageLabel *>("windowLabel")->width(), 52);
        QCOMPARE(fiveHour->findChild<QRVNUsageBar *>()->size(), QSize(96, 4));
        QCOMPARE(fiveHour->findChild<QRVNUsageLabel *>("windowPercent")->width(), 34);
        QCOMPARE(claudeColumn->findChild<QRVNUsageLabel *>("caption")->text(), QString("Resets in 2h 0m"));
        QWidget *codexColumn = popover.findChild<QWidget *>("column:codex");
        QCOMPARE(codexColumn->findChild<QRVNUsageLabel *>("caption")->text(), QString("No usage data yet"));
        QVERIFY(!codexColumn->findChild<QRVNUsageLabel *>("used")); // no percentage without limits

        // "Detailed" expands every agent and is stored.
        popover.levelChanged(0);
        // Claude was already open from the click, so Codex opening is what shows that the level
        // reaches each agent.
        QVERIFY(popover.isExpanded("claude") && popover.isExpanded("codex"));
        // Checked both as the raw stored text and through AppSettings, so a change of key or
        // spelling on one side alone is noticed.
        QCOMPARE(UserDefaults::standard().stringValue("QRVNUsageDetailLevel"), std::optional<QString>("detailed"));
        QCOMPARE(AppSettings::usageDetailLevel(), QRVNUsageDetailLevel::detailed);
        // An expanded agent without limits shows the line twice: caption and body.
        int noData = 0;
        for (auto *label : popover.findChild<QWidget *>("column:codex")->findChildren<QRVNUsageLabel *>())
            noData += label->text() == "No usage data yet" ? 1 : 0;
        QCOMPARE(noData, 2);
        saveArtifact(popover, "usage-popover-detailed.png");
    }

    void popoverWithoutSpecsHasHeaderAndSwitcherOnly()
    {
        // An empty list is valid input: the refresh button and the level switcher do not depend on
        // there being an agent.
        QRVNUsagePopoverController popover(QList<QRVNUsageAgentSpec>{});
        QVERIFY(popover.findChild<QToolButton *>("refresh"));
        QVERIFY(popover.findChild<QWidget *>("Detailed"));
        QVERIFY(!popover.findChild<QWidget *>("column:claude"));
    }

    void staleAgentIsGrey()
    {
        // popoverLayoutAndLevels runs earlier and leaves "detailed" in the defaults, so the level
        // is set back here.
        UserDefaults::standard().setValue("QRVNUsageDetailLevel", "compact");
        const QRVNUsageAgentSpec claude = specFor("claude");
        // window() leaves its own stale flag false here, so the grey has to come from the last
        // argument of this call.
        claude.service->adoptExternalLimits(window(95, {}), std::nullopt, true);
        settle(claude);
        QRVNUsagePopoverController popover(QList<QRVNUsageAgentSpec>{claude});
        settle(claude);
        QCOMPARE(popover.findChild<QRVNUsageLabel *>("caption")->text(), QString("stale, age unknown"));
        QCOMPARE(popover.findChild<QRVNUsageLabel *>("used")->color(), Theme::text3());
    }

    void twoClicksOpenAndClose()
    {
        const QRVNUsageAgentSpec claude = specFor("claude");
        QRVNUsageStatusView view;
        view.setSpecsOverride(QList<QRVNUsageAgentSpec>{claude});
        view.resize(400, 30);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        publishAndSettle(claude, window(42, 10));
        saveArtifact(view, "usage-status-view.png");
        QRVNUsageSegmentView *meter = view.meters().first();
        // The handler is called directly instead of sending a mouse event. The first call opens
        // the popover, the second closes it and the third opens it again.
        meter->clicked();
        QVERIFY(meter->popover() && meter->popover()->isVisible());
        meter->clicked();
        // Closing may finish later in the event loop, hence the polling; a popover that is hidden
        // but not yet gone counts as closed.
        QTRY_VERIFY(!meter->popover() || !meter->popover()->isVisible());
        meter->clicked();
        QVERIFY(meter->popover() && meter->popover()->isVisible());
        meter->popover()->close(); // a click elsewhere
        // After a close from outside, popover() itself has to become null. The next click must
        // then open a popover again, not count as the second click of a pair.
        QTRY_VERIFY(!meter->popover());
        meter->clicked();
        QVERIFY(meter->popover() && meter->popover()->isVisible());
    }
};

QRVN_TEST(QRVNUsageMetersTest)
} // namespace TestFile_QRVNUsageMetersTest

#include "QRVNUsageMetersTest.moc"
