/*
 * Closes a tab with a real mouse click and clicks the same screen point again, once the next tab's
 * "×" has moved there. The one test body runs for session tabs and for file tabs: it opens three,
 * waits until the strip stands still, clicks, waits for the shift, clicks again and expects two
 * tabs to be left.
 */
#include "HeadlessTab.h"
#include "Platform/UserDefaults.h"
#include "QRVNTab.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "SessionManager.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "XHarness.h"

#include <QFile>
#include <QPointer>
#include <QPushButton>
#include <QtTest>

namespace TestFile_TabStripXTest {
class TabStripXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X_ON_SCREEN("TabStripXTest", 1100, 700); }

    // A tab's "×" closes it at once and the tabs after it move up: with names of one
    // width the next tab's "×" comes to stand where the closed one's was. The second
    // click of a double click there must not close that tab too.
    void doubleClickOnClose_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("session tabs") << "session";
        QTest::newRow("file tabs") << "file";
    }
    void doubleClickOnClose()
    {
        QRVN_ONLY_UNDER_X();
        QFETCH(QString, kind);
        UserDefaults::standard().setValue(QLatin1String(QRVNWindowController::onboardingShownKey), true);
        QRVNWindowController controller;
        SessionManager &manager = *controller.sessionManager();
        QRVNTerminalPane *pane = controller.terminalPane();
        QWidget *window = controller.window();
        window->resize(1050, 620);
        window->show();
        QVERIFY(XHarness::focus(*window));

        const QString folder = TestHome::makeDir(QStringLiteral("x-close-twice"));
        QStringList names;
        for (int i = 1; i <= 3; ++i) {
            const QString name = QStringLiteral("tab-%1").arg(i);
            names << name;
            if (kind == QLatin1String("session")) {
                addHeadlessTab(manager, name, QStringLiteral("shell"));
            } else {
                QFile file(folder + QLatin1Char('/') + name);
                QVERIFY(file.open(QIODevice::WriteOnly));
                file.close();
                pane->openFile(file.fileName());
            }
        }
        QTRY_COMPARE(pane->tabViews().size(), 3);
        QPushButton *close = pane->tabViews().first()->closeButton();
        QTRY_VERIFY(close->isVisible());
        // The strip has laid its tabs out once the first × stays where it is.
        QPoint at;
        // The point starts at (0, 0), so the first poll normally only records a position. A later
        // poll passes when two readings in a row agree.
        QTRY_VERIFY([&] {
            const QPoint now = close->mapToGlobal(close->rect().center());
            const bool still = now == at;
            at = now;
            return still;
        }());
        const QPoint nextAt = pane->tabViews().at(1)->closeButton()->mapToGlobal(
            pane->tabViews().at(1)->closeButton()->rect().center());
        // Only the x may differ between the two buttons now, as the later check compares both
        // coordinates.
        QCOMPARE(nextAt.y(), at.y());

        // Held until the test returns, so it covers both clicks and the waits between them.
        const XHarness::LongDoubleClick doubleClickTime;

        QVERIFY(XHarness::click(at));
        QTRY_COMPARE(pane->tabViews().size(), 2);
        QPushButton *moved = pane->tabViews().first()->closeButton();
        QTRY_VERIFY(moved->isVisible());
        // The second click must wait for this: sent earlier, it could miss the button, and two
        // tabs left would prove nothing.
        QTRY_COMPARE(moved->mapToGlobal(moved->rect().center()), at);
        QVERIFY(XHarness::click(at));
        // A fixed wait, since polling for two tabs would pass at once and miss a close that comes
        // late.
        QTest::qWait(600);
        QVERIFY(XHarness::screenshot(QStringLiteral("tab-close-double-click-") + kind));
        QCOMPARE(pane->tabViews().size(), 2);
        // The model behind the strip must agree too, not just the views.
        if (kind == QLatin1String("session"))
            QCOMPARE(manager.sessions().size(), 2);
        else
            QCOMPARE(pane->openFiles().size(), 2);
    }
};

QRVN_TEST(TabStripXTest)
} // namespace TestFile_TabStripXTest

#include "TabStripXTest.moc"
