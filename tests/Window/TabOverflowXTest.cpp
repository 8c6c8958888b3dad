#include "HeadlessTab.h"
#include "Platform/UserDefaults.h"
#include "QRVNTab.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "SessionManager.h"
#include "StripView.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "XHarness.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest>

namespace TestFile_TabOverflowXTest {
// The user's report, on a real display: at a narrow window the strip cut its tabs at the
// edge with no way to reach them but the wheel, and cut file names short with room to
// spare. The strip now fades the edge, shows a control that lists every tab, and a tab
// picked there is shown selected and in view; the keys that step through tabs keep the
// shown tab in view too.
class TabOverflowXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X_ON_SCREEN("TabOverflowXTest", 1100, 700); }

    void pickATabPastTheEdge()
    {
        QRVN_ONLY_UNDER_X();
        UserDefaults::standard().setValue(QLatin1String(QRVNWindowController::onboardingShownKey), true);
        QRVNWindowController controller;
        SessionManager &manager = *controller.sessionManager();
        QRVNTerminalPane *pane = controller.terminalPane();
        QWidget *window = controller.window();
        window->resize(1050, 620);
        window->show();
        QVERIFY(XHarness::focus(*window));

        // Room for every tab first: the long file name shows whole.
        const QString folder = TestHome::makeDir(QStringLiteral("x-overflow"));
        const QString longFile = folder + QStringLiteral("/QRVNTerminalPaneOverflowMenu.cpp");
        QFile(longFile).open(QIODevice::WriteOnly);
        addHeadlessTab(manager, QStringLiteral("lead"), QStringLiteral("claude"));
        pane->openFile(longFile);
        QTRY_COMPARE(pane->tabViews().size(), 2);
        const QRVNTab *fileTab = pane->tabViews().last();
        QTRY_COMPARE(fileTab->title()->shownText(), QStringLiteral("\U0001F4C4 QRVNTerminalPaneOverflowMenu.cpp "));
        QVERIFY(!pane->tabOverflowButton()->isVisible());
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("tab-overflow-1-room-to-spare")));

        // Enough tabs that they cannot fit: the file name is cut keeping ".cpp", the
        // control shows, and the strip starts at the first tab.
        const QStringList agents{QStringLiteral("codex"), QStringLiteral("claude"), QStringLiteral("shell")};
        for (int i = 0; i < 11; ++i)
            addHeadlessTab(manager, QStringLiteral("worker %1").arg(i + 1), agents.at(i % agents.size()), SessionRole::plain,
                           false);
        const QString notes = folder + QStringLiteral("/notes.md");
        QFile(notes).open(QIODevice::WriteOnly);
        pane->openFile(notes);
        pane->switchToSession(0);
        QPushButton *control = pane->tabOverflowButton();
        QTRY_VERIFY(control->isVisible());
        QScrollBar *bar = pane->tabScroll()->horizontalScrollBar();
        QTRY_COMPARE(bar->value(), 0);
        QRVNTab *lastWorker = nullptr;
        for (QRVNTab *tab : pane->tabViews()) {
            if (tab->title()->text() == QLatin1String("worker 11 "))
                lastWorker = tab;
        }
        QVERIFY(lastWorker);
        QVERIFY(!isWholeInView(*pane, lastWorker));
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("tab-overflow-2-cut-at-the-edge")));

        QVERIFY(XHarness::click(control->mapToGlobal(control->rect().center())));
        QMenu *menu = nullptr;
        QTRY_VERIFY((menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) != nullptr);
        QCOMPARE(menu->actions().size(), 14);
        QVERIFY(menu->actions().first()->isChecked());
        QAction *pick = menu->actions().at(11);
        QCOMPARE(pick->text(), QStringLiteral("worker 11\tmain"));
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("tab-overflow-3-menu")));
        QVERIFY(XHarness::click(menu->mapToGlobal(menu->actionGeometry(pick).center())));
        QTRY_VERIFY(!QApplication::activePopupWidget());

        QTRY_COMPARE(manager.activeSession()->name(), QStringLiteral("worker 11"));
        QRVNTab *shown = activeStripTab(*pane);
        QVERIFY(shown);
        QCOMPARE(shown->title()->text(), QStringLiteral("worker 11 "));
        QTRY_VERIFY(isWholeInView(*pane, shown));
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("tab-overflow-4-picked-and-in-view")));

        // Stepping past the last session lands on the file tabs, each scrolled into view,
        // the cut name among them.
        QVERIFY(XHarness::key(QStringLiteral("ctrl+Next")));
        QTRY_COMPARE(pane->selectedFile(), std::optional<QString>(longFile));
        QTRY_VERIFY(activeStripTab(*pane) && isWholeInView(*pane, activeStripTab(*pane)));
        const QString cut = activeStripTab(*pane)->title()->shownText();
        QVERIFY2(cut.contains(QChar(0x2026)) && cut.endsWith(QStringLiteral(".cpp ")), qPrintable(cut));
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("tab-overflow-5-cut-file-name-in-view")));
        // Round the end to the first tab, which is scrolled back into view.
        QVERIFY(XHarness::key(QStringLiteral("ctrl+Next")));
        QVERIFY(XHarness::key(QStringLiteral("ctrl+Tab")));
        QTRY_COMPARE(manager.activeSessionIndex(), qint64(0));
        QTRY_VERIFY(!pane->selectedFile() && activeStripTab(*pane) && isWholeInView(*pane, activeStripTab(*pane)));
        QTRY_COMPARE(bar->value(), 0);
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("tab-overflow-6-round-to-the-first")));
    }
};

QRVN_TEST(TabOverflowXTest)
} // namespace TestFile_TabOverflowXTest

#include "TabOverflowXTest.moc"
