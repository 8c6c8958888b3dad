/*
 * Works through a real window's status bar under X, with a real git repository and an agent behind
 * it. Clicks go to screen positions through XHarness and their effects arrive through the event
 * loop, so the check after a click usually polls with QTRY, and plain QCOMPARE follows once the
 * awaited state is there. The steps are one scenario sharing one window, repository and agent, so
 * order counts: the model picker relies on the model set at the start, and the branch step on the
 * branch made before the window. Popups and panels are closed again before the next item is
 * clicked.
 */
#include "BranchSwitcher.h"
#include "GitRepoFixture.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "QRVNFeedbackWindow.h"
#include "QRVNInbox.h"
#include "QRVNSettingsWindow.h"
#include "QRVNTerminalPane.h"
#include "QuickWorkspace/QRVNQuickWorkspacePanel.h"
#include "StatusBar.h"
#include "TestRegistry.h"
#include "XHarness.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QtTest>

namespace TestFile_StatusBarXTest {
namespace {
// Clicks are aimed in screen coordinates, so the widget's own centre is mapped to global ones. The
// position is only good while the window stays where it is.
QPoint centreOf(const QWidget *widget)
{
    return widget->mapToGlobal(widget->rect().center());
}

// Matches the whole text exactly and returns the first hit, or null when no entry has that text.
QAction *actionNamed(QMenu *menu, const QString &text)
{
    for (QAction *item : menu->actions()) {
        if (item->text() == text)
            return item;
    }
    return nullptr;
}
}

class StatusBarXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X("StatusBarXTest"); }

    // The bar of a real window over a repository with a fake agent, every item used with
    // the pointer: the model picker, the branch menu, the inbox and its popover, the quick
    // workspace toggle, settings and feedback.
    void everyItemByMouse()
    {
        QRVN_ONLY_UNDER_X();
        UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true);
        QVERIFY(StatusBarFixture::offerModels());
        const QString repo = GitRepoFixture::makeRepo(QStringLiteral("bar-x-repo"));
        // Creates the branch without checking it out, so the bar still has to show main at first
        // and the later switch to other is a real change.
        QCOMPARE(GitRepoFixture::git(repo, {"branch", "other"}).exitCode, 0);
        StatusBarFixture::Window w(repo);
        QWidget *window = w.controller->window();
        window->resize(1100, 680);
        window->show();
        QVERIFY(XHarness::focus(*window));
        QRVNStatusBar *bar = w.bar();
        Session *agent = w.addAgent();
        QVERIFY(StatusBarFixture::agentIsUp(agent));
        // The model is set by its short name, while the picker lists the same model as Opus 4.5;
        // that entry is the one expected to be checked.
        agent->setModel(QStringLiteral("opus"));
        agent->postChange(Session::sessionUsageDidChange);
        QTRY_COMPARE(bar->sessionCountLabel()->text(), QStringLiteral("1 session"));
        QTRY_COMPARE(bar->branchLabel()->text(), QStringLiteral("main"));
        QTRY_VERIFY_WITH_TIMEOUT(bar->memLabel()->text() != QLatin1String("0 MB"), 5000);
        QCOMPARE(bar->height(), 28);
        QCOMPARE(bar->settingsButton()->geometry().left(), 12);
        // QRect::right() is left + width - 1, hence the + 1: in a bar 1100 wide the button has to
        // end at 1088, leaving the same 12 margin as on the left.
        QCOMPARE(bar->quickWorkspaceButton()->geometry().right() + 1, bar->width() - 12);
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("status-bar")));

        // The model picker under its button, the current model checked; the pick is typed
        // into the agent.
        QVERIFY(XHarness::click(centreOf(bar->modelButton())));
        // The menu pointer is tested first because it may still be null while the click is being
        // handled.
        QTRY_VERIFY(bar->modelMenu() && bar->modelMenu()->isVisible());
        QMenu *models = bar->modelMenu();
        QVERIFY(actionNamed(models, QStringLiteral("Opus 4.5"))->isChecked());
        QVERIFY(!actionNamed(models, QStringLiteral("sonnet"))->isChecked());
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("status-bar-model-picker")));
        QAction *sonnet = actionNamed(models, QStringLiteral("sonnet"));
        // actionGeometry() is relative to the menu, so the entry's centre is mapped through the
        // menu, not the window.
        QVERIFY(XHarness::click(models->mapToGlobal(models->actionGeometry(sonnet).center())));
        QTRY_COMPARE(agent->model(), QStringLiteral("sonnet"));
        QCOMPARE(bar->modelButton()->text(), QStringLiteral("\u25C7 sonnet"));
        QTRY_VERIFY_WITH_TIMEOUT(agent->terminalView()->currentScreenText().contains(QStringLiteral("/model sonnet")),
                                 30000);

        // The branch menu under the label; the branch clicked is checked out and shown.
        bool menuShown = false;
        // Stands in for the switcher's own way of showing the menu. popup() returns at once, which
        // leaves this function free to click an entry itself, wait for the menu to close and hand
        // back what triggered() reported, or null if nothing was chosen.
        BranchSwitcher::setPopupForTesting([&](QMenu *menu, const QPoint &at) -> QAction * {
            QAction *chosen = nullptr;
            QObject::connect(menu, &QMenu::triggered, menu, [&chosen](QAction *item) { chosen = item; });
            menu->popup(at);
            if (!QTest::qWaitFor([&] { return menu->isVisible(); }))
                return nullptr;
            // Set only once the menu is really visible, so a menu that never appears fails the
            // check after the click.
            menuShown = true;
            QTest::qWait(300);
            (void)XHarness::screenshot(QStringLiteral("status-bar-branch-menu"));
            // Without such an entry there is no click; the wait below then runs out and null is
            // returned.
            QAction *other = actionNamed(menu, QStringLiteral("other"));
            if (other)
                (void)XHarness::click(menu->mapToGlobal(menu->actionGeometry(other).center()));
            (void)QTest::qWaitFor([&] { return !menu->isVisible(); });
            return chosen;
        });
        QVERIFY(XHarness::click(centreOf(bar->branchLabel())));
        QTRY_VERIFY(menuShown);
        // Git itself is asked as well as the label, so a label that changed without a checkout
        // would not pass.
        QTRY_COMPARE(GitRepoFixture::gitOut(repo, {"branch", "--show-current"}), QStringLiteral("other"));
        QTRY_COMPARE(bar->branchLabel()->text(), QStringLiteral("other"));
        BranchSwitcher::setPopupForTesting({});

        // The inbox: its badge, its popover above the button, closed by a click elsewhere.
        // This process runs no application delegate: the inbox walks this window.
        bar->inbox()->setWindowSource([&] { return QList<QRVNWindowController *>{w.controller.get()}; });
        // One waiting agent is expected to give a badge of 1 and a single row in the popover.
        agent->setState(SessionState::needsAttention);
        NotificationCenter::defaultCenter().post(Session::sessionsDidChange, w.manager());
        QTRY_VERIFY(bar->inboxBadge()->isVisible());
        QCOMPARE(bar->inboxBadge()->text(), QStringLiteral("1"));
        QVERIFY(XHarness::click(centreOf(bar->inboxButton())));
        QTRY_VERIFY(bar->inbox()->isVisible());
        QCOMPARE(bar->inbox()->rows().size(), 1);
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("status-bar-inbox")));
        QVERIFY(XHarness::click(centreOf(w.controller->terminalPane())));
        QTRY_VERIFY(!bar->inbox()->isVisible());

        // The quick workspace toggle opens the panel and shows it open; again, it closes.
        QRVNQuickWorkspacePanel *panel = w.controller->quickWorkspace();
        QVERIFY(XHarness::click(centreOf(bar->quickWorkspaceButton())));
        // isHidden() tells whether the panel itself was hidden, whatever the state of its parents.
        QTRY_VERIFY(!panel->isHidden());
        QVERIFY(bar->isQuickWorkspaceOpen());
        QTest::qWait(500);
        QVERIFY(XHarness::screenshot(QStringLiteral("status-bar-quick-workspace")));
        QVERIFY(XHarness::click(centreOf(bar->quickWorkspaceButton())));
        QTRY_VERIFY(panel->isHidden());
        QVERIFY(!bar->isQuickWorkspaceOpen());

        // The microphone while dictation listens.
        VoiceManager voice(std::make_unique<StatusBarFixture::SilentEngine>());
        bar->setVoiceManager(&voice);
        voice.startListening();
        QTRY_VERIFY(bar->micIndicator()->isVisible());
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("status-bar-microphone")));
        voice.stopListening();
        QTRY_VERIFY(!bar->micIndicator()->isVisible());
        // The voice manager is a local that goes before the window does, so the bar is made to let
        // go of it here.
        bar->setVoiceManager(nullptr);

        QVERIFY(XHarness::click(centreOf(bar->settingsButton())));
        QTRY_VERIFY(QRVNSettingsWindow::shared().isVisible());
        // Closed before the next click so that it cannot cover the feedback button.
        QRVNSettingsWindow::shared().close();
        QVERIFY(XHarness::click(centreOf(bar->feedbackButton())));
        QTRY_VERIFY(QRVNFeedbackWindow::shared().isVisible());
        QRVNFeedbackWindow::shared().close();
    }
};

QRVN_TEST(StatusBarXTest)
} // namespace TestFile_StatusBarXTest

#include "StatusBarXTest.moc"
