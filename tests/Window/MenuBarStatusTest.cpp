#include "Agent/Catalog/AgentIcons.h"
#include "HeadlessTab.h"
#include "MenuBarStatusModel.h"
#include "MenuOnScreen.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "QRVNMenuBarStatus.h"
#include "ScreenAgentWindow.h"
#include "TestRegistry.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QPainter>
#include <QtTest>

namespace TestFile_MenuBarStatusTest {

namespace {
using S = SessionState;

// What the menu holds, one line per item: "-" for a separator, "[title]" for a disabled
// item, the title otherwise.
QStringList menuLines(const QMenu &menu)
{
    QStringList lines;
    for (const QAction *action : menu.actions()) {
        if (action->isSeparator())
            lines << QStringLiteral("-");
        else if (!action->isEnabled())
            lines << QLatin1Char('[') + action->text() + QLatin1Char(']');
        else
            lines << action->text();
    }
    return lines;
}

QAction *itemNamed(const QMenu &menu, const QString &prefix)
{
    for (QAction *action : menu.actions()) {
        if (action->isEnabled() && action->text().startsWith(prefix + QStringLiteral("  ")))
            return action;
    }
    return nullptr;
}

int litPixels(const QImage &image)
{
    int lit = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            lit += qAlpha(image.pixel(x, y)) > 128 ? 1 : 0;
    return lit;
}
}

class MenuBarStatusTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init() { UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true); }

    // Working agents outrank waiting ones; idle and finished ones count for neither.
    void summary_data()
    {
        QTest::addColumn<QList<SessionState>>("states");
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("tooltip");
        const QString quiet = QStringLiteral("Quorvane \u2014 all quiet");
        QTest::newRow("no session") << QList<S>{} << "pawprint" << 0 << quiet;
        QTest::newRow("only idle and exited") << QList<S>{S::idle, S::exited, S::idle} << "pawprint" << 0 << quiet;
        QTest::newRow("one generating, three waiting")
            << QList<S>{S::userInput, S::generating, S::needsAttention, S::userInput} << "play.circle.fill" << 1
            << "1 agent working";
        QTest::newRow("thinking counts as working") << QList<S>{S::thinking, S::generating, S::idle}
                                                    << "play.circle.fill" << 2 << "2 agents working";
        QTest::newRow("two waiting") << QList<S>{S::userInput, S::needsAttention, S::exited}
                                     << "exclamationmark.circle.fill" << 2 << "2 agents waiting for you";
        QTest::newRow("one waiting") << QList<S>{S::idle, S::needsAttention} << "exclamationmark.circle.fill" << 1
                                     << "1 agent waiting for you";
    }
    void summary()
    {
        QFETCH(QList<SessionState>, states);
        QFETCH(QString, symbol);
        QFETCH(int, count);
        QFETCH(QString, tooltip);
        const MenuBarStatusModel::Summary got = MenuBarStatusModel::summary(states);
        QCOMPARE(got.symbolName, symbol);
        QCOMPARE(got.count, count);
        QCOMPARE(got.tooltip, tooltip);
        // The item has a drawing for every symbol the rule names, and a number is painted
        // beside it: more ink than the symbol alone.
        QVERIFY(AgentIcons::symbol(symbol).has_value());
        const QImage image = QRVNMenuBarStatus::iconImage(got, 32);
        const int lit = litPixels(image);
        QVERIFY2(lit > 30 && lit < 32 * 32 * 3 / 4, qPrintable(QString::number(lit)));
        // With a number, the number's ink stands at the right, over the symbol's corner;
        // alone, the symbol is centred.
        const int rightInk = litPixels(image.copy(20, 0, 12, 32));
        if (count > 0)
            QVERIFY2(rightInk > 20, qPrintable(QString::number(rightInk)));
        else
            QCOMPARE(litPixels(image.copy(0, 0, 16, 32)) > 0, litPixels(image.copy(16, 0, 16, 32)) > 0);
    }

    // The icon at every size a tray asks for, with numbers of one, two and more digits:
    // painted on a larger canvas, no ink falls outside its square, where the real icon
    // would cut the number off. Above 99 it writes "99+".
    void numberShowsWhole_data()
    {
        QTest::addColumn<int>("side");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("written");
        for (const int side : {16, 22, 24, 32, 48, 64}) {
            for (const auto &[count, written] : {std::pair{0, ""}, {1, "1"}, {7, "7"}, {12, "12"}, {88, "88"},
                                                 {99, "99"}, {100, "99+"}, {4321, "99+"}}) {
                QTest::addRow("%d px, %d", side, count) << side << count << QString::fromLatin1(written);
            }
        }
    }
    void numberShowsWhole()
    {
        QFETCH(int, side);
        QFETCH(int, count);
        QFETCH(QString, written);
        QCOMPARE(QRVNMenuBarStatus::numberText(count), written);
        const MenuBarStatusModel::Summary summary{QStringLiteral("play.circle.fill"), count, QString()};
        constexpr int margin = 12;
        QImage canvas(side + 2 * margin, side + 2 * margin, QImage::Format_ARGB32_Premultiplied);
        canvas.fill(Qt::transparent);
        QPainter painter(&canvas);
        QRVNMenuBarStatus::paintIcon(painter, QRectF(margin, margin, side, side), summary);
        painter.end();
        const QRect square(margin, margin, side, side);
        int outside = 0;
        for (int y = 0; y < canvas.height(); ++y)
            for (int x = 0; x < canvas.width(); ++x)
                outside += !square.contains(x, y) && qAlpha(canvas.pixel(x, y)) > 0 ? 1 : 0;
        QCOMPARE(outside, 0);
        // The square itself is what the tray gets.
        QCOMPARE(canvas.copy(square), QRVNMenuBarStatus::iconImage(summary, side));
    }

    // Start makes one item showing the first summary; posts refresh it once, a quarter
    // second after the last of a burst; stop drops the item and a pending refresh.
    void startRefreshAndStop()
    {
        QRVNMenuBarStatus status;
        QList<SessionState> states{S::idle};
        status.statesProvider = [&] { return states; };
        status.start();
        QSystemTrayIcon *item = status.statusItem();
        QVERIFY(item);
        QCOMPARE(item->toolTip(), QStringLiteral("Quorvane \u2014 all quiet"));
        QVERIFY(!item->icon().isNull());
        QCOMPARE(item->contextMenu(), status.menu());
        status.start();
        QCOMPARE(status.statusItem(), item);

        states = {S::generating, S::userInput};
        QElapsedTimer burst;
        burst.start();
        for (int i = 0; i < 4; ++i) {
            NotificationCenter::defaultCenter().post(Session::sessionStateDidChange);
            QTest::qWait(100);
        }
        // Still the old look: each post pushed the refresh back.
        QCOMPARE(status.shown().count, 0);
        QVERIFY(status.isRefreshPending());
        QTRY_COMPARE(status.shown().count, 1);
        QVERIFY(burst.elapsed() >= 300 + 250 - 20);
        QCOMPARE(item->toolTip(), QStringLiteral("1 agent working"));

        for (const QLatin1String name : {Session::sessionListDidChange, Session::sessionsDidChange,
                                         Session::activeSessionDidChange}) {
            states = name == Session::sessionsDidChange ? QList<S>{S::needsAttention} : QList<S>{S::thinking};
            NotificationCenter::defaultCenter().post(name);
            QVERIFY2(status.isRefreshPending(), name.data());
            QTRY_COMPARE(status.shown().tooltip, name == Session::sessionsDidChange
                                                     ? QStringLiteral("1 agent waiting for you")
                                                     : QStringLiteral("1 agent working"));
        }

        states = {S::idle};
        NotificationCenter::defaultCenter().post(Session::sessionStateDidChange);
        QVERIFY(status.isRefreshPending());
        QPointer<QSystemTrayIcon> watched(item);
        status.stop();
        QVERIFY(!status.statusItem());
        QVERIFY(!watched);
        QVERIFY(!status.isRefreshPending());
        QTest::qWait(400);
        QCOMPARE(status.shown().tooltip, QStringLiteral("1 agent working"));
        NotificationCenter::defaultCenter().post(Session::sessionStateDidChange);
        QVERIFY(!status.isRefreshPending());
        // Started again, it shows the summary of now.
        status.start();
        QCOMPARE(status.statusItem()->toolTip(), QStringLiteral("Quorvane \u2014 all quiet"));
        status.stop();
    }

    // The menu, built as it opens: a group per window with sessions, headed by its
    // project folder's name or else its title, separators between groups, every session
    // with its state word; "No sessions" when no window has one; then the way back to the
    // windows and out, as a Linux tray menu has it.
    void menuItems()
    {
        QRVNMenuBarStatus status;
        QList<QRVNWindowController *> windows;
        status.setWindowSource([&] { return windows; });
        status.start();
        QMenu *menu = status.menu();
        QVERIFY(menu);
        status.menuNeedsUpdate();
        const QStringList openAndQuit{QStringLiteral("-"), QStringLiteral("Open Quorvane"), QStringLiteral("Quit Quorvane")};
        QCOMPARE(menuLines(*menu), QStringList{QStringLiteral("[No sessions]")} + openAndQuit);

        ScreenAgentWindow alpha(QStringLiteral("alpha"));
        ScreenAgentWindow empty(QStringLiteral("empty"));
        ScreenAgentWindow untitled(std::nullopt);
        untitled.controller->window()->setWindowTitle(QStringLiteral("Untitled window"));
        Session *a1 = alpha.add(QStringLiteral("lead"), QStringLiteral("x\\n"));
        Session *a2 = alpha.add(QStringLiteral("helper"), QStringLiteral("x\\n"));
        Session *u1 = untitled.add(QStringLiteral("solo"), QStringLiteral("x\\n"));
        Session *shell = untitled.add(QStringLiteral("shell"), QStringLiteral("x\\n"), QStringLiteral("shell"));
        a1->setRole(SessionRole::orchestrator);
        a1->setState(S::generating);
        a2->setState(S::needsAttention);
        u1->setState(S::userInput);
        shell->setState(S::idle);
        windows = {alpha.controller.get(), empty.controller.get(), untitled.controller.get()};
        Q_EMIT menu->aboutToShow();
        QCOMPARE(menuLines(*menu), (QStringList{QStringLiteral("[%1]").arg(alpha.project()),
                                                QStringLiteral("lead  Generating"),
                                                QStringLiteral("helper  Attention"),
                                                QStringLiteral("-"),
                                                QStringLiteral("[Untitled window]"),
                                                QStringLiteral("solo  Input"),
                                                QStringLiteral("shell  Idle")}
                                    + openAndQuit));
        for (const QString &name : {QStringLiteral("lead"), QStringLiteral("helper"), QStringLiteral("solo")})
            QVERIFY(!itemNamed(*menu, name)->icon().isNull());
        // Built anew each time: a state change shows at the next opening.
        u1->setState(S::exited);
        Q_EMIT menu->aboutToShow();
        QVERIFY(itemNamed(*menu, QStringLiteral("solo")));
        QCOMPARE(itemNamed(*menu, QStringLiteral("solo"))->text(), QStringLiteral("solo  Exited"));
        status.stop();
    }

    // With more sessions than the screen has room for, the menu scrolls in one column:
    // every session can still be chosen with the pointer.
    void manySessionsCanEachBeReached()
    {
        ScreenAgentWindow window(QStringLiteral("many"));
        for (int i = 0; i < 120; ++i)
            addHeadlessTab(*window.manager(), QStringLiteral("worker %1").arg(i), QStringLiteral("claude"),
                           SessionRole::plain, false);
        QRVNMenuBarStatus status;
        const QList<QRVNWindowController *> windows{window.controller.get()};
        status.setWindowSource([&] { return windows; });
        status.start();
        QMenu *menu = status.menu();
        menu->popup(QPoint(0, 0));
        QTRY_VERIFY(menu->isVisible());
        QVERIFY(itemNamed(*menu, QStringLiteral("worker 119")));
        const QString offScreen = menuOffScreen(*menu);
        QVERIFY2(offScreen.isEmpty(), qPrintable(offScreen));
        menu->close();
        status.stop();
    }

    // Names come from agents, the owner and the disk: an "&" shows as itself rather than
    // marking a shortcut letter, and a long name is cut in its middle so that the menu
    // stays narrower than the screen and the state word after it shows.
    void sessionAndFolderNames_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("header");
        QTest::addColumn<QString>("item");
        QTest::newRow("ampersand in a name") << "plain" << "R&D" << "<p>" << "R&D  Idle";
        QTest::newRow("ampersand in the folder") << "Q&A" << "docs" << "<p>" << "docs  Idle";
        QTest::newRow("long name") << "plain" << QString(50, QLatin1Char('a')) + QString(50, QLatin1Char('b')) << "<p>"
                                   << QString(30, QLatin1Char('a')) + QStringLiteral("\u2026") + QString(29, QLatin1Char('b'))
                                          + QStringLiteral("  Idle");
    }
    void sessionAndFolderNames()
    {
        QFETCH(QString, folder);
        QFETCH(QString, name);
        QFETCH(QString, header);
        QFETCH(QString, item);
        ScreenAgentWindow window(folder);
        Session *session = window.add(QStringLiteral("placeholder"), QStringLiteral("x\\n"));
        window.manager()->renameSession(session->id(), name);
        session->setState(S::idle);
        QRVNMenuBarStatus status;
        const QList<QRVNWindowController *> windows{window.controller.get()};
        status.setWindowSource([&] { return windows; });
        status.start();
        QMenu *menu = status.menu();
        Q_EMIT menu->aboutToShow();
        const QList<QAction *> actions = menu->actions();
        QVERIFY(actions.size() >= 2);
        // What a menu draws: "&&" as one "&", a single "&" as an underline under the next letter.
        auto shown = [](const QAction *action) {
            return QString(action->text()).replace(QStringLiteral("&&"), QStringLiteral("\x01"))
                .remove(QLatin1Char('&')).replace(QLatin1Char('\x01'), QLatin1Char('&'));
        };
        for (const QAction *action : actions.mid(0, 2))
            QVERIFY2(QKeySequence::mnemonic(action->text()).isEmpty(), qPrintable(action->text()));
        QCOMPARE(shown(actions.at(0)), window.named(header));
        QCOMPARE(shown(actions.at(1)), item);
        status.stop();
    }

    // Choosing an item brings its window forward on that session, found by id when it is
    // chosen: tabs closed or moved since the menu opened never send it to another one, and
    // an item whose session is gone does nothing.
    void choosingAnItemShowsThatSession()
    {
        QRVNMenuBarStatus status;
        ScreenAgentWindow first(QStringLiteral("choose-a"));
        ScreenAgentWindow second(QStringLiteral("choose-b"));
        Session *a = first.add(QStringLiteral("a0"), QStringLiteral("x\\n"));
        Session *b0 = second.add(QStringLiteral("b0"), QStringLiteral("x\\n"));
        Session *b1 = second.add(QStringLiteral("b1"), QStringLiteral("x\\n"));
        Session *b2 = second.add(QStringLiteral("b2"), QStringLiteral("x\\n"));
        const QList<QRVNWindowController *> windows{first.controller.get(), second.controller.get()};
        status.setWindowSource([&] { return windows; });
        status.start();
        QMenu *menu = status.menu();
        status.menuNeedsUpdate();
        second.manager()->switchTo(0);

        itemNamed(*menu, QStringLiteral("b2"))->trigger();
        QCOMPARE(second.manager()->activeSession(), b2);
        QVERIFY(second.controller->window()->isVisible());

        // The first tab closes and b2 moves up; the same item still shows b2.
        second.manager()->closeSession(0);
        second.manager()->switchTo(0);
        itemNamed(*menu, QStringLiteral("b2"))->trigger();
        QCOMPARE(second.manager()->activeSession(), b2);

        // b0's item finds nobody.
        second.manager()->switchTo(0);
        itemNamed(*menu, QStringLiteral("b0"))->trigger();
        QCOMPARE(second.manager()->activeSession(), b1);

        itemNamed(*menu, QStringLiteral("a0"))->trigger();
        QCOMPARE(first.manager()->activeSession(), a);
        Q_UNUSED(b0);
        status.stop();
    }
};

QRVN_TEST(MenuBarStatusTest)
} // namespace TestFile_MenuBarStatusTest

#include "MenuBarStatusTest.moc"
