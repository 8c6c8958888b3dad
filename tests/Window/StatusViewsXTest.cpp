#include "ClickableRow.h"
#include "FakeLimitsService.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "QRVNDashboard.h"
#include "QRVNInbox.h"
#include "QRVNMainMenu.h"
#include "QRVNMenuBarStatus.h"
#include "QRVNStatusBar.h"
#include "QRVNUsagePopoverController.h"
#include "QRVNUsageStatusView.h"
#include "ScreenAgentWindow.h"
#include "TestRegistry.h"
#include "Theme.h"
#include "XApp.h"
#include "XHarness.h"

#include <QAction>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QToolButton>
#include <QtTest>

#include <csignal>

namespace TestFile_StatusViewsXTest {
namespace {
// Two project windows as the application shows them (main menu above), with agents in
// every state the status views tell apart.
struct TwoWindows
{
    ScreenAgentWindow first{QStringLiteral("storefront")};
    ScreenAgentWindow second{QStringLiteral("billing")};
    QList<Session *> firstTabs;
    QList<Session *> secondTabs;

    TwoWindows()
    {
        firstTabs << first.add(QStringLiteral("crown"), QStringLiteral("Plan ready: three workers\\n"))
                  << first.add(QStringLiteral("checkout-flow"), QStringLiteral("Editing cart.ts\\n"))
                  << first.add(QStringLiteral("search-index"), QStringLiteral("Which index should I rebuild?\\n"))
                  << first.add(QStringLiteral("docs"), QStringLiteral("Done.\\n\\n\\n"));
        secondTabs << second.add(QStringLiteral("invoices"), QStringLiteral("Tests failed: 2 of 40\\n"))
                   << second.add(QStringLiteral("refunds"), QStringLiteral("Proceed with the migration? [y/n]\\n"));
        firstTabs.at(0)->setRole(SessionRole::orchestrator);
        firstTabs.at(0)->setModel(QStringLiteral("claude-opus-4"));
        firstTabs.at(0)->setState(SessionState::thinking);
        firstTabs.at(1)->setModel(QStringLiteral("claude-sonnet-4"));
        firstTabs.at(1)->setState(SessionState::generating);
        firstTabs.at(2)->setState(SessionState::userInput);
        firstTabs.at(3)->setState(SessionState::idle);
        secondTabs.at(0)->setState(SessionState::needsAttention);
        secondTabs.at(1)->setState(SessionState::userInput);
        for (ScreenAgentWindow *w : {&first, &second}) {
            QRVNMainMenu::attach(w->controller->window());
            w->controller->window()->resize(1100, 700);
        }
        first.controller->window()->move(20, 40);
        second.controller->window()->move(160, 160);
    }
    QList<QRVNWindowController *> windows() const { return {first.controller.get(), second.controller.get()}; }
};

QPoint centreOf(const QWidget *widget)
{
    return widget->mapToGlobal(widget->rect().center());
}

// What the screen shows in a widget's rectangle (or a part of it), read back from the X
// server.
QImage onScreen(const QWidget *widget, const QRect &part)
{
    const QPoint at = widget->mapToGlobal(part.topLeft());
    return QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), part.width(), part.height()).toImage();
}

// The pixels of `image` that are not `colour`, give or take a little antialiasing, as
// "x,y #rrggbb" for a failure message; empty when there are none.
QStringList otherThan(const QImage &image, const QColor &colour, int tolerance)
{
    QStringList found;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor seen = image.pixelColor(x, y);
            if (std::abs(seen.red() - colour.red()) > tolerance || std::abs(seen.green() - colour.green()) > tolerance
                || std::abs(seen.blue() - colour.blue()) > tolerance)
                found << QStringLiteral("%1,%2 %3").arg(x).arg(y).arg(seen.name());
        }
    }
    return found;
}

// A tray for the icon to dock in, ended by its pid.
struct TrayHost
{
    QProcess process;
    ~TrayHost()
    {
        if (process.state() != QProcess::NotRunning) {
            ::kill(pid_t(process.processId()), SIGTERM);
            if (!process.waitForFinished(10000)) {
                process.kill();
                process.waitForFinished();
            }
        }
    }
    bool start()
    {
        const QString trayer = QStandardPaths::findExecutable(QStringLiteral("trayer"));
        if (trayer.isEmpty())
            return false;
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        process.start(trayer, {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                               QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
                               QStringLiteral("--height"), QStringLiteral("28"), QStringLiteral("--transparent"),
                               QStringLiteral("false"), QStringLiteral("--tint"), QStringLiteral("0x303030"),
                               QStringLiteral("--SetDockType"), QStringLiteral("true")});
        return process.waitForStarted(30000);
    }
    // The tray's window on the screen, found by its process.
    QRect geometry() const
    {
        const QString ids = XApp::runText({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                           QString::number(process.processId())});
        return ids.isEmpty() ? QRect() : XApp::absoluteGeometry(ids.section(QLatin1Char('\n'), -1));
    }
};
}

class StatusViewsXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X("StatusViewsXTest"); }
    void init() { UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true); }

    // The window's shortcut lays the cards over it and takes them away again.
    void dashboardByShortcut()
    {
        QRVN_ONLY_UNDER_X();
        TwoWindows windows;
        windows.second.controller->window()->hide();
        QWidget *window = windows.first.controller->window();
        QVERIFY(XHarness::focus(*window));
        QVERIFY(screenShows(windows.firstTabs.at(2), QStringLiteral("Which index")));
        QRVNDashboard *dashboard = windows.first.controller->dashboard();
        QVERIFY(dashboard->isHidden());
        QVERIFY(XHarness::key(QStringLiteral("ctrl+shift+d")));
        QTRY_VERIFY(dashboard->isVisible());
        QCOMPARE(dashboard->cardViews().size(), 4);
        // Three columns fit the 1100-point window; the fourth card starts the second row.
        QCOMPARE(dashboard->cardViews().at(3)->geometry().topLeft(), QPoint(10, 186));
        QVERIFY(dashboard->cardViews().at(0)->isVisible());
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("dashboard")));
        // The title strip's controls lie under the dashboard's top edge, which shows its
        // own background over them, not the window's title and buttons.
        QRVNWindowController *controller = windows.first.controller.get();
        for (const QWidget *under : {controller->titleGroup(), static_cast<QWidget *>(controller->rightPanelButton())})
            QVERIFY(dashboard->geometry().contains(under->geometry()));
        const QStringList strip = otherThan(onScreen(dashboard, QRect(0, 0, dashboard->width(), 30)), Theme::bg(), 0);
        QVERIFY2(strip.isEmpty(), qPrintable(strip.mid(0, 8).join(QStringLiteral("; "))));

        // A session asking for input shows so on its card at once.
        windows.firstTabs.at(3)->setState(SessionState::needsAttention);
        windows.firstTabs.at(3)->postChange(Session::sessionStateDidChange);
        QCOMPARE(dashboard->cardViews().at(3)->statusLabel()->text(), QStringLiteral("Attention"));

        QVERIFY(XHarness::key(QStringLiteral("ctrl+shift+d")));
        QTRY_VERIFY(dashboard->isHidden());
    }

    // The status bar's inbox lists both windows' waiting agents with their screens' last
    // lines; a click on a row brings the other window forward on that tab.
    void inboxFromTheStatusBar()
    {
        QRVN_ONLY_UNDER_X();
        TwoWindows windows;
        for (ScreenAgentWindow *w : {&windows.first, &windows.second})
            w->controller->statusBar()->inbox()->setWindowSource([&windows] { return windows.windows(); });
        // The badges count again from the windows just given.
        NotificationCenter::defaultCenter().post(Session::sessionsDidChange);
        QVERIFY(screenShows(windows.secondTabs.at(1), QStringLiteral("Proceed")));
        QVERIFY(screenShows(windows.firstTabs.at(2), QStringLiteral("Which index")));
        QVERIFY(screenShows(windows.secondTabs.at(0), QStringLiteral("Tests failed")));
        windows.second.controller->window()->show();
        QWidget *window = windows.first.controller->window();
        QVERIFY(XHarness::focus(*window));
        windows.second.manager()->switchTo(0);

        QRVNStatusBar *bar = windows.first.controller->statusBar();
        QTRY_COMPARE(bar->inboxBadge()->text(), QStringLiteral("3"));
        QVERIFY(XHarness::click(centreOf(bar->inboxButton())));
        QRVNInbox *inbox = bar->inbox();
        QTRY_VERIFY(inbox->isVisible());
        QCOMPARE(inbox->rows().size(), 3);
        ClickableRow *refunds = inbox->rows().at(2);
        QCOMPARE(refunds->inboxEntry->session.data(), windows.secondTabs.at(1));
        QTRY_VERIFY(refunds->isVisible() && refunds->width() > 0);
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("inbox")));
        // The list stands above the bar: the badge still draws whole inside the bar, its
        // round ends showing their colour at the middle of its top and bottom rows.
        QLabel *badge = bar->inboxBadge();
        QCOMPARE(badge->text(), QStringLiteral("3"));
        QVERIFY(inbox->frameGeometry().bottom() < bar->mapToGlobal(QPoint(0, 0)).y());
        QVERIFY(bar->rect().contains(badge->geometry()));
        const QImage drawn = onScreen(badge, badge->rect());
        const int middle = badge->width() / 2;
        for (const int row : {0, badge->height() - 1}) {
            const QStringList off = otherThan(drawn.copy(middle - 1, row, 2, 1), Theme::red(), 40);
            QVERIFY2(off.isEmpty(), qPrintable(QStringLiteral("row %1: %2").arg(row).arg(off.join(QStringLiteral("; ")))));
        }

        QVERIFY(XHarness::click(centreOf(refunds)));
        QTRY_COMPARE(windows.second.manager()->activeSession(), windows.secondTabs.at(1));
        QTRY_VERIFY(windows.second.controller->window()->isActiveWindow());
        QTRY_VERIFY(!inbox->isVisible());
    }

    // A meter's popover stands on the meter's top edge and inside the screen, also after
    // the limits that arrive once it is open have added their window rows; so the next
    // click on the meter reaches the meter and closes it.
    void usagePopoverOverItsMeter_data()
    {
        QTest::addColumn<bool>("againstRightEdge");
        QTest::newRow("window on the left") << false;
        QTest::newRow("window against the screen's right edge") << true;
    }

    void usagePopoverOverItsMeter()
    {
        QRVN_ONLY_UNDER_X();
        QFETCH(bool, againstRightEdge);
        UserDefaults::standard().setValue(QStringLiteral("QRVNUsageDetailLevel"), QStringLiteral("detailed"));
        const QDateTime now = QDateTime::currentDateTimeUtc();
        auto claude = std::make_shared<FakeLimitsService>();
        auto codex = std::make_shared<FakeLimitsService>();
        AgentLimits claudeLimits;
        claudeLimits.fiveHour = LimitWindow{42, now.addSecs(7200)};
        claudeLimits.weekly = LimitWindow{10, now.addDays(3)};
        claudeLimits.weeklyOpus = LimitWindow{5, std::nullopt};
        AgentLimits codexLimits;
        codexLimits.fiveHour = LimitWindow{5, std::nullopt};
        codexLimits.weekly = LimitWindow{81, std::nullopt};
        claude->broadcast(claudeLimits);
        codex->broadcast(codexLimits);

        ScreenAgentWindow shown(QStringLiteral("meters"));
        QWidget *window = shown.controller->window();
        window->resize(900, 600);
        window->show();
        QVERIFY(XHarness::focus(*window));
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        const QPoint place(againstRightEdge ? screen.right() + 1 - window->frameGeometry().width() : screen.left() + 20,
                           screen.top() + 40);
        window->move(place);
        QTRY_COMPARE_WITH_TIMEOUT(window->frameGeometry().topLeft(), place, 20000);

        QRVNUsageStatusView *usage = shown.controller->statusBar()->usageView();
        usage->setSpecsOverride(QList<QRVNUsageAgentSpec>{
            {QStringLiteral("Claude"), QStringLiteral("claude"), Theme::accent(), claude},
            {QStringLiteral("Codex"), QStringLiteral("codex"), Theme::green(), codex}});
        QRVNUsageSegmentView *meter = usage->meters().last();
        QTRY_VERIFY_WITH_TIMEOUT(meter->isVisible() && meter->width() > 0, 20000);
        const QPoint meterTop = meter->mapToGlobal(QPoint(0, 0));
        if (againstRightEdge)
            QVERIFY2(meterTop.x() + 296 > screen.right(), "the meter must stand too far right for a popover on its left edge");

        QVERIFY(XHarness::click(centreOf(meter)));
        QTRY_VERIFY_WITH_TIMEOUT(meter->popover() && meter->popover()->isVisible(), 20000);
        QRVNUsagePopover *popover = meter->popover();
        // Both agents' windows came after the opening: the popover grew by their rows.
        QTRY_COMPARE_WITH_TIMEOUT(popover->findChildren<QWidget *>(QStringLiteral("window:Weekly")).size(), 2, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(popover->frameGeometry().bottom() + 1, meterTop.y(), 20000);
        QVERIFY2(screen.contains(popover->frameGeometry()),
                 qPrintable(QStringLiteral("popover %1,%2 %3x%4 off the screen")
                                .arg(popover->x()).arg(popover->y()).arg(popover->width()).arg(popover->height())));
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(againstRightEdge ? QStringLiteral("usage-popover-right-edge")
                                                      : QStringLiteral("usage-popover")));

        QVERIFY(XHarness::click(centreOf(meter)));
        QTRY_VERIFY_WITH_TIMEOUT(!meter->popover() || !meter->popover()->isVisible(), 20000);
        // Had the closing click also reopened it, this one would close it again.
        QVERIFY(XHarness::click(centreOf(meter)));
        QTRY_VERIFY_WITH_TIMEOUT(meter->popover() && meter->popover()->isVisible(), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(meter->popover()->frameGeometry().bottom() + 1, meterTop.y(), 20000);
        meter->popover()->close();
    }

    // With a tray running, the item docks; a click opens its menu of every window's
    // sessions, and choosing one raises that window on that tab.
    void trayMenu()
    {
        QRVN_ONLY_UNDER_X();
        TrayHost tray;
        if (!tray.start()) {
            if (XHarness::missingToolsFail())
                QFAIL("trayer is needed (scripts/install-deps.sh installs it)");
            QSKIP("trayer is needed (scripts/install-deps.sh installs it)");
        }
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 30000);
        TwoWindows windows;
        windows.second.controller->window()->show();
        QVERIFY(XHarness::focus(*windows.first.controller->window()));
        windows.second.manager()->switchTo(0);

        QRVNMenuBarStatus status;
        status.setWindowSource([&windows] { return windows.windows(); });
        status.start();
        QSystemTrayIcon *item = status.statusItem();
        QVERIFY(item);
        QCOMPARE(item->toolTip(), QStringLiteral("2 agents working"));

        // The embedded icon does not know where the tray put it; the tray, sized to its one
        // icon, does.
        QRect panel;
        QTRY_VERIFY_WITH_TIMEOUT((panel = tray.geometry()).width() > 0, 30000);
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("tray-icon")));
        QVERIFY(XHarness::click(panel.center()));
        QMenu *menu = status.menu();
        QTRY_VERIFY(menu->isVisible());
        QAction *refunds = nullptr;
        for (QAction *action : menu->actions())
            if (action->text() == QLatin1String("refunds  Input"))
                refunds = action;
        QVERIFY(refunds);
        // ... and the way back to the windows and out: a separator, Open and Quit.
        QCOMPARE(menu->actions().size(), 1 + 4 + 1 + 1 + 2 + 3);
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("tray-menu")));

        QVERIFY(XHarness::click(menu->mapToGlobal(menu->actionGeometry(refunds).center())));
        QTRY_COMPARE(windows.second.manager()->activeSession(), windows.secondTabs.at(1));
        QTRY_VERIFY(windows.second.controller->window()->isActiveWindow());
        QTRY_VERIFY(!menu->isVisible());
        status.stop();
    }
};

QRVN_TEST(StatusViewsXTest)
} // namespace TestFile_StatusViewsXTest

#include "StatusViewsXTest.moc"
