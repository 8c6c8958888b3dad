#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Terminal/AgentTerminalWidget.h"
#include "QRVNSidebar.h"
#include "Platform/UserDefaults.h"
#include "QRVNWindowController.h"
#include "QuickWorkspace/QRVNQuickWorkspacePanel.h"
#include "SessionManager.h"
#include "SessionPersistence.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "WithoutTmux.h"
#include "XHarness.h"

#include <QApplication>
#include <QPushButton>
#include <QtTest>

#include <memory>

namespace TestFile_QuickWorkspaceXTest {
namespace {
bool inside(const QWidget *widget, const QWidget *ancestor)
{
    return widget && (widget == ancestor || ancestor->isAncestorOf(widget));
}

struct ProjectWindow
{
    SessionPersistence persistence{TestHome::makeDir(QStringLiteral("qw-x-config"))};
    // Closing its window deletes the controller.
    QPointer<QRVNWindowController> controller = new QRVNWindowController;

    explicit ProjectWindow(const QString &project)
    {
        controller->sessionManager()->setPersistence(&persistence);
        withoutTmux(*controller->sessionManager());
        controller->window()->resize(1100, 700);
        controller->window()->show();
        controller->openProject(project);
    }
    QRVNQuickWorkspacePanel *panel() const { return controller->quickWorkspace(); }
    QWidget *window() const { return controller->window(); }
    void close()
    {
        if (controller)
            controller->window()->close();
        QTRY_VERIFY(!controller);
    }
    ~ProjectWindow() { delete controller.data(); }
};
}

class QuickWorkspaceXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X("QuickWorkspaceXTest"); }

    // Toggled from the keyboard, the panel floats over part of the window only: a click
    // beside it reaches the window, and once hidden it takes no click at all. Dragged by
    // its header and a corner, maximised and restored, it is back at its place in the
    // next window.
    void toggleClickDragAndReopen()
    {
        QRVN_ONLY_UNDER_X();
        UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true);
        const QString project = TestHome::makeDir(QStringLiteral("qw-x-project"));
        auto first = std::make_unique<ProjectWindow>(project);
        QRVNQuickWorkspacePanel *panel = first->panel();
        QVERIFY(XHarness::focus(*first->window()));
        QVERIFY(panel->isHidden());

        QVERIFY(XHarness::key(QStringLiteral("ctrl+shift+alt+a")));
        QTRY_VERIFY(!panel->isHidden());
        QCOMPARE(panel->tabNames(), QStringList{"shell 1"});
        QTRY_VERIFY(inside(QApplication::focusWidget(), panel));
        QTRY_VERIFY_WITH_TIMEOUT(!panel->terminalAt(0)->currentScreenText().trimmed().isEmpty(), 30000);
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("quick-workspace-open")));

        // The window's own button beside the panel still answers the pointer.
        QPushButton *sidebarButton = first->controller->sidebarButton();
        const QPoint sidebarButtonAt = sidebarButton->mapToGlobal(sidebarButton->rect().center());
        QVERIFY(!panel->geometry().contains(panel->parentWidget()->mapFromGlobal(sidebarButtonAt)));
        const bool sidebarHidden = first->controller->sidebar()->isHidden();
        QVERIFY(XHarness::click(sidebarButtonAt));
        QTRY_COMPARE(first->controller->sidebar()->isHidden(), !sidebarHidden);
        QVERIFY(!panel->isHidden());

        // Hidden, the panel's place belongs to the window again.
        const QPoint panelMiddle = panel->mapToGlobal(panel->rect().center());
        QVERIFY(XHarness::key(QStringLiteral("ctrl+shift+alt+a")));
        QTRY_VERIFY(panel->isHidden());
        QVERIFY(!inside(QApplication::widgetAt(panelMiddle), panel));
        QVERIFY(XHarness::click(panelMiddle));
        QTest::qWait(200);
        QVERIFY(!inside(QApplication::focusWidget(), panel));
        QVERIFY(panel->terminalAt(0)->isProcessRunning());
        QVERIFY(XHarness::screenshot(QStringLiteral("quick-workspace-hidden")));

        // Shown again (same shell), then dragged by the header and by its top-left corner.
        QVERIFY(XHarness::focus(*first->window()));
        QVERIFY(XHarness::key(QStringLiteral("ctrl+shift+alt+a")));
        QTRY_VERIFY(!panel->isHidden());
        QCOMPARE(panel->tabNames(), QStringList{"shell 1"});
        // While it holds the keyboard, the window's tab keys add and close its shells.
        QTRY_VERIFY(inside(QApplication::focusWidget(), panel));
        QVERIFY(XHarness::key(QStringLiteral("ctrl+shift+t")));
        QTRY_COMPARE(panel->tabNames(), (QStringList{"shell 1", "shell 2"}));
        QTRY_VERIFY(inside(QApplication::focusWidget(), panel));
        QVERIFY(first->controller->sessionManager()->sessions().isEmpty());
        QVERIFY(XHarness::key(QStringLiteral("ctrl+shift+w")));
        QTRY_COMPARE(panel->tabNames(), QStringList{"shell 1"});
        QVERIFY(!panel->isHidden());
        const QRect before = panel->geometry();
        QWidget *header = panel->header();
        QVERIFY(XHarness::drag(header->mapToGlobal(QPoint(header->width() / 2, header->height() / 2)), QPoint(-60, -20)));
        QTRY_COMPARE(panel->geometry(), before.translated(-60, -20));
        QWidget *corner = panel->resizeHandle(QuickWorkspaceGeometry::topLeft);
        QVERIFY(XHarness::drag(corner->mapToGlobal(corner->rect().center()), QPoint(-20, -10)));
        const QRect placed = before.translated(-60, -20).adjusted(-20, -10, 0, 0);
        QTRY_COMPARE(panel->geometry(), placed);
        QTest::qWait(200);
        QVERIFY(XHarness::screenshot(QStringLiteral("quick-workspace-dragged")));

        // Maximised from its button, restored by a double-click on the header.
        QVERIFY(XHarness::click(panel->maximizeButton()->mapToGlobal(panel->maximizeButton()->rect().center())));
        QTRY_VERIFY(panel->isMaximized());
        QCOMPARE(panel->geometry().left(), 12);
        QTest::qWait(200);
        QVERIFY(XHarness::screenshot(QStringLiteral("quick-workspace-maximised")));
        QVERIFY(XHarness::doubleClick(header->mapToGlobal(QPoint(header->width() / 2, header->height() / 2))));
        QTRY_VERIFY(!panel->isMaximized());
        QTRY_COMPARE(panel->geometry(), placed);

        // Closing the window ends its shells; the next window puts the panel back there.
        QPointer<AgentTerminalView> shell = panel->terminalAt(0);
        first->close();
        first.reset();
        QVERIFY(!shell || !shell->isProcessRunning());
        auto second = std::make_unique<ProjectWindow>(project);
        QVERIFY(XHarness::focus(*second->window()));
        QVERIFY(XHarness::key(QStringLiteral("ctrl+shift+alt+a")));
        QTRY_VERIFY(!second->panel()->isHidden());
        QCOMPARE(second->panel()->geometry(), placed);
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("quick-workspace-reopened")));
        second->close();
    }
};

QRVN_TEST(QuickWorkspaceXTest)
} // namespace TestFile_QuickWorkspaceXTest

#include "QuickWorkspaceXTest.moc"
