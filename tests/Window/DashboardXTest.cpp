#include "Platform/UserDefaults.h"
#include "QRVNDashboard.h"
#include "QRVNMainMenu.h"
#include "ScreenAgentWindow.h"
#include "TestRegistry.h"
#include "XHarness.h"

#include <QApplication>
#include <QPointer>
#include <QtTest>

namespace TestFile_DashboardXTest {
class DashboardXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X("DashboardXTest"); }
    void init() { UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true); }

    // A card's button acts a moment after the click, and the grid then closes up: the
    // second click of a double click lands on the same card when it comes first, and on
    // the next card's button when it comes after. Either way one session ends.
    void doubleClickOnTerminate_data()
    {
        QTest::addColumn<bool>("afterTheGridClosedUp");
        QTest::newRow("second click before the action") << false;
        QTest::newRow("second click after the grid closed up") << true;
    }
    void doubleClickOnTerminate()
    {
        QRVN_ONLY_UNDER_X();
        QFETCH(bool, afterTheGridClosedUp);
        ScreenAgentWindow window(QStringLiteral("cards"));
        QList<QPointer<Session>> tabs;
        for (const QString &name : {QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third")})
            tabs << window.add(name, QStringLiteral("ready\\n"));
        QWidget *shown = window.controller->window();
        QRVNMainMenu::attach(shown);
        shown->resize(1100, 700);
        shown->move(20, 40);
        shown->show();
        QVERIFY(XHarness::focus(*shown));
        window.controller->toggleDashboard();
        QRVNDashboard *dashboard = window.controller->dashboard();
        QTRY_VERIFY(dashboard->isVisible());
        QCOMPARE(dashboard->cardViews().size(), 3);
        DashboardCardButton *terminate = dashboard->cardViews().first()->terminateButton();
        QTRY_VERIFY(terminate->isVisible());
        const QPoint at = terminate->mapToGlobal(terminate->rect().center());
        const XHarness::LongDoubleClick doubleClickTime;

        if (afterTheGridClosedUp) {
            QVERIFY(XHarness::click(at));
            QTRY_VERIFY(!tabs.at(0));
            QTRY_COMPARE(dashboard->cardViews().size(), 2);
            // Within the double-click time: the second card now stands where the first was.
            DashboardCardButton *next = dashboard->cardViews().first()->terminateButton();
            QCOMPARE(next->mapToGlobal(next->rect().center()), at);
            QVERIFY(XHarness::click(at));
        } else {
            QVERIFY(XHarness::doubleClick(at));
        }
        QTRY_VERIFY(!tabs.at(0));
        QTest::qWait(600);
        QVERIFY(XHarness::screenshot(QStringLiteral("dashboard-double-click")));
        QVERIFY(tabs.at(1));
        QVERIFY(tabs.at(2));
        QCOMPARE(window.manager()->sessions().size(), 2);
        QCOMPARE(dashboard->cardViews().size(), 2);
    }
};

QRVN_TEST(DashboardXTest)
} // namespace TestFile_DashboardXTest

#include "DashboardXTest.moc"
