/*
 * Drives a project window with real pointer input and checks what the sidebar does. A fixture
 * repository is opened and filled with headless sessions, one without a worktree and three spread
 * over two worktrees. The test then clicks a session row, opens a worktree's menu and opens the
 * branch menu, in that order and on the same window, taking a screenshot at each stage. Rows are
 * rebuilt while the test runs, so each stage polls for the widget it needs before it acts on it.
 */
#include "ClickableRow.h"
#include "FlippedStack.h"
#include "HeadlessTab.h"
#include "Platform/UserDefaults.h"
#include "QRVNSidebar.h"
#include "QRVNWindowController.h"
#include "Session.h"
#include "SessionManager.h"
#include "SessionPersistence.h"
#include "SidebarRepository.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "WithoutTmux.h"
#include "XHarness.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <QtTest>

namespace TestFile_SidebarXTest {
// Because this Q_OBJECT class is defined in a source file, its moc output has to be included at
// the end, after the class definition.
class SidebarXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs initTestCase before the other slots.
    void initTestCase() { QRVN_RUN_UNDER_X("SidebarXTest"); }

    // A project window on the fixture repository with sessions in two worktrees; a click
    // on a session row with the real pointer makes it the active tab.
    void sessionsInTwoWorktrees()
    {
        QRVN_ONLY_UNDER_X();
        UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true);
        SidebarRepository repo;
        QVERIFY(repo.make(QStringLiteral("x-sidebar-repo")));
        // Declared before the controller so that it is destroyed after it: the session manager is
        // given its address below.
        SessionPersistence persistence(TestHome::makeDir(QStringLiteral("x-sidebar-config")));
        QRVNWindowController controller;
        SessionManager *manager = controller.sessionManager();
        manager->setPersistence(&persistence);
        withoutTmux(*manager);
        QWidget *window = controller.window();
        window->resize(1100, 680);
        window->show();
        controller.openProject(repo.root);

        // Builds the setup callback for a session. The returned lambda captures by value because
        // the parameters are references that end with this call.
        const auto in = [](const std::optional<QString> &worktree, const QString &model) {
            return [worktree, model](Session &session) {
                session.setWorktreePath(worktree);
                session.setModel(model);
            };
        };
        addHeadlessTab(*manager, QStringLiteral("planner"), QStringLiteral("claude"), SessionRole::orchestrator, true,
                       in(std::nullopt, QStringLiteral("opus")));
        // Kept so that the click on its row can later be checked against the active session.
        Session *worker = addHeadlessTab(*manager, QStringLiteral("feature worker"), QStringLiteral("claude"),
                                         SessionRole::plain, false, in(repo.feature, QStringLiteral("sonnet")));
        addHeadlessTab(*manager, QStringLiteral("reviewer with a rather long name"), QStringLiteral("codex"),
                       SessionRole::plain, false, in(repo.feature, QString()))
            ->setState(SessionState::generating);
        addHeadlessTab(*manager, QStringLiteral("tests"), QStringLiteral("claude"), SessionRole::plain, false,
                       in(repo.nobase, QStringLiteral("haiku")))
            ->setState(SessionState::needsAttention);
        QVERIFY(XHarness::focus(*window));

        QRVNSidebar *sidebar = controller.sidebar();
        ClickableRow *workerRow = nullptr;
        // The search starts from null on every poll, so a pointer found in an earlier pass is not
        // kept once the stack has been refilled. Rows are matched by the text of their child label
        // called "name".
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                     workerRow = nullptr;
                                     for (QWidget *view : sidebar->worktreesStack()->arrangedSubviews()) {
                                         auto *row = dynamic_cast<ClickableRow *>(view);
                                         const auto *name = row ? row->findChild<QLabel *>(QStringLiteral("name")) : nullptr;
                                         if (name && name->text() == QLatin1String("feature worker"))
                                             workerRow = row;
                                     }
                                     return workerRow && workerRow->isVisible();
                                 }()),
                                 20000);
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("sidebar")));

        // The pointer works in screen coordinates, hence the mapping of the row's centre.
        QVERIFY(XHarness::click(workerRow->mapToGlobal(workerRow->rect().center())));
        QTRY_COMPARE(manager->activeSession(), worker);

        // The feature worktree's menu, opened with the real pointer once the list has
        // been redrawn for the new active tab: git answers late on a loaded machine, and
        // a redraw takes the menu with its row.
        const auto featureRowNow = [&] {
            // Session rows can carry the same worktree path, so a row with a sessionIndex is
            // passed over; what is left is the worktree's own row.
            ClickableRow *found = nullptr;
            for (QWidget *view : sidebar->worktreesStack()->arrangedSubviews()) {
                auto *row = dynamic_cast<ClickableRow *>(view);
                if (row && !row->sessionIndex && row->worktreePath == repo.feature)
                    found = row;
            }
            return found;
        };
        QPointer<ClickableRow> featureRow;
        QElapsedTimer unchanged;
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                     ClickableRow *now = featureRowNow();
                                     // The clock restarts whenever the row differs from the last
                                     // one seen. A deleted row turns the QPointer null, which also
                                     // counts as a change: if the row is replaced after 400 ms,
                                     // the new one must last a full 500 ms itself.
                                     if (!now || now != featureRow) {
                                         featureRow = now;
                                         unchanged.start();
                                     }
                                     return featureRow && !sidebar->isRefreshing() && unchanged.elapsed() >= 500;
                                 }()),
                                 30000);
        QVERIFY(XHarness::rightClick(featureRow->mapToGlobal(featureRow->rect().center())));
        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<QMenu *>(QApplication::activePopupWidget()), 10000);
        // A QPointer, so that the check after the wait and the screenshot can tell whether the
        // menu was deleted meanwhile.
        QPointer<QMenu> menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        QVERIFY(menu->actions().first()->text() == QLatin1String("Open Session Here"));
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("worktree-menu")));
        QVERIFY2(menu, "the worktree's menu went with a redrawn row");
        menu->close();

        // The branch menu is modal: it is looked at and closed from within its own loop.
        ClickableRow *branchRow = nullptr;
        // The search is recursive and has no break, so the last ClickableRow found under the
        // project stack is the one used.
        for (QWidget *view : sidebar->projectStack()->findChildren<QWidget *>()) {
            if (auto *row = dynamic_cast<ClickableRow *>(view))
                branchRow = row;
        }
        QVERIFY(branchRow);
        QStringList branches;
        bool shot = false;
        // Declared after the list and the flag its handler captures by reference, so the timer is
        // destroyed first and cannot fire into dead variables.
        QTimer poll;
        poll.setInterval(100);
        connect(&poll, &QTimer::timeout, this, [&] {
            auto *open = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            // Ticks before the menu appears do nothing, and neither do those after a successful
            // screenshot, so the entries are not collected again.
            if (!open || shot)
                return;
            // The texts are copied out while the menu is still open, since the assertions run
            // after it has closed.
            for (const QAction *action : open->actions())
                branches << action->text();
            QTest::qWait(300);
            shot = XHarness::screenshot(QStringLiteral("branch-menu"));
            open->close();
        });
        // Started before the click: once the modal menu is up, only its nested event loop runs,
        // and the timer's ticks are what closes it.
        poll.start();
        QVERIFY(XHarness::click(branchRow->mapToGlobal(branchRow->rect().center())));
        QTRY_VERIFY_WITH_TIMEOUT(shot, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!sidebar->branchMenuLoading(), 10000);
        // Only these two branches are required; other entries in the menu do not fail the test.
        QVERIFY(branches.contains(QStringLiteral("main")));
        QVERIFY(branches.contains(QStringLiteral("quorvane/feat")));
    }
};

QRVN_TEST(SidebarXTest)
} // namespace TestFile_SidebarXTest

#include "SidebarXTest.moc"
