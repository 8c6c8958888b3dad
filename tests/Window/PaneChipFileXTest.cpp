/*
 * Drives the terminal pane's hidden-sessions chip and a file tab in a shown window, with real
 * keyboard input and screenshots from XHarness. Both tests build a controller, focus its window,
 * add one visible and three hidden sessions, and wait for the chip's text before clicking it.
 * Focus has to be in place before keys are sent, because they go to whatever holds it. Screen
 * changes arrive through the event loop, so most steps wait for a condition before the next one
 * starts.
 */
#include "GitRepoFixture.h"
#include "HeadlessTab.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "QRVNFileEditor.h"
#include "QRVNHiddenSessionsChip.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Session.h"
#include "SessionManager.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "XHarness.h"

#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidgetAction>
#include <QtTest>

namespace TestFile_PaneChipFileXTest {
// The hidden-sessions chip with its menu open, and a file tab with its editor, on a real
// display.
class PaneChipFileXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X("PaneChipFileXTest"); }

    void chipMenuAndFileTab()
    {
        QRVN_ONLY_UNDER_X();
        // Set before the controller exists, so that onboarding already counts as shown when the
        // window opens.
        UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true);
        const QString repo = GitRepoFixture::makeRepo(QStringLiteral("x-chip-repo"));
        QVERIFY(!repo.isEmpty());
        const QString worktree = TestHome::path() + QStringLiteral("/x-chip-wt");
        QCOMPARE(GitRepoFixture::git(repo, {"worktree", "add", "-q", "-b", "feature/login", worktree}).exitCode, 0);
        // Written but not committed, so the worktree holds a change of its own.
        QVERIFY(GitRepoFixture::writeFile(worktree + QStringLiteral("/README.md"), "changed\n"));

        QRVNWindowController controller;
        SessionManager *manager = controller.sessionManager();
        manager->setProjectDir(repo);
        QWidget *window = controller.window();
        window->resize(1100, 680);
        window->show();
        QVERIFY(XHarness::focus(*window));
        QRVNTerminalPane *pane = controller.terminalPane();

        addHeadlessTab(*manager, QStringLiteral("main work"), QStringLiteral("claude"));
        // Adds a session and then hides it by giving it a dismissal time. That happens after the
        // tab was added, so the list change is posted by hand to let the pane catch up.
        auto hidden = [&](const QString &name, const QString &agent, int secondsAgo,
                          const std::function<void(Session &)> &prepare) {
            Session *session = addHeadlessTab(*manager, name, agent, SessionRole::plain, false, prepare);
            session->setDismissedAt(QDateTime::currentDateTimeUtc().addSecs(-secondsAgo));
            NotificationCenter::defaultCenter().post(Session::sessionListDidChange, manager);
            return session;
        };
        // The three hidden sessions differ in state, agent and place: one generating in a
        // worktree, one exited, one remote with a lost connection. The picture taken below thus
        // shows three different rows.
        hidden(QStringLiteral("login flow"), QStringLiteral("codex"), 30, [&](Session &s) {
            s.setWorktreePath(worktree);
            s.setBranch(QStringLiteral("feature/login"));
            s.setState(SessionState::generating);
        });
        hidden(QStringLiteral("old probe"), QStringLiteral("claude"), 20, [](Session &s) { s.setState(SessionState::exited); });
        hidden(QStringLiteral("on the box"), QStringLiteral("claude"), 10, [](Session &s) {
            s.setRemote(RemoteSessionSpec{QUuid::createUuid(), QStringLiteral("box"), QStringLiteral("/w"),
                                          QStringLiteral("claude"), QStringLiteral("claude"), QStringLiteral("quorvane-x")});
            s.setRemoteLink(RemoteLinkState::disconnected(RemoteExit::connectionLost()));
        });
        QPushButton *chip = pane->hiddenSessions()->chip();
        // The number is the count of hidden sessions. The dot depends on their states: the other
        // test also hides three, sets no state on them, and expects "3 hidden" without it.
        QTRY_COMPARE_WITH_TIMEOUT(chip->text(), QStringLiteral("3 hidden \u2022"), 60000);

        // The click has to return while the menu is still open, since the lines below inspect and
        // close it. A menu run in a blocking loop would hang the test here.
        QTest::mouseClick(chip, Qt::LeftButton);
        QMenu *menu = nullptr;
        // The test has no handle on the menu, so it takes the popup that is active. The assignment
        // inside the condition is repeated until the cast yields a menu.
        QTRY_VERIFY((menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) != nullptr);
        QCOMPARE(menu->actions().size(), 6); // three sessions, separator, close finished, show all
        QTest::qWait(300); // let the menu draw before the picture
        QVERIFY(XHarness::screenshot(QStringLiteral("hidden-chip-menu")));
        menu->close();
        // An open popup takes the keyboard, so it must be gone before anything is typed into the
        // editor.
        QTRY_VERIFY(!QApplication::activePopupWidget());

        const QString notes = repo + QStringLiteral("/notes.md");
        QVERIFY(GitRepoFixture::writeFile(notes, "# Notes\n\nThe login flow needs a retry.\n"));
        pane->openFile(notes);
        // Editors are looked up by the same path that was opened; an unknown path gives a null
        // pointer, which the next line catches.
        QRVNFileEditor *editor = pane->fileEditors().value(notes);
        QVERIFY(editor);
        // Loading ends some time after openFile. Typing waits for that and for the focus, so the
        // keys land in the loaded text.
        QTRY_VERIFY(!editor->isLoading());
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(editor->textView()));
        QVERIFY(XHarness::type(QStringLiteral("typed ")));
        // Typing alone must mark the editor as changed; the test never saves the file.
        QTRY_VERIFY(editor->isDirty());
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("file-tab")));
    }

    // The owner opens the chip's menu and walks it with the arrow keys: the row reached
    // is lit, and Return brings that session back.
    void chipMenuByKeys()
    {
        QRVN_ONLY_UNDER_X();
        UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true);
        QRVNWindowController controller;
        SessionManager *manager = controller.sessionManager();
        QWidget *window = controller.window();
        window->resize(1100, 680);
        window->show();
        QVERIFY(XHarness::focus(*window));
        QRVNTerminalPane *pane = controller.terminalPane();
        addHeadlessTab(*manager, QStringLiteral("main work"), QStringLiteral("claude"));
        // Kept in creation order, so the index equals the number in the label. The menu lists them
        // the other way round.
        QList<Session *> hidden;
        for (int i = 0; i < 3; ++i) {
            Session *session = addHeadlessTab(*manager, QStringLiteral("hidden %1").arg(i), QStringLiteral("claude"),
                                              SessionRole::plain, false);
            // The times are 60, 59 and 58 seconds ago for 0, 1 and 2, so the menu rows read
            // "hidden 2", "hidden 1", "hidden 0".
            session->setDismissedAt(QDateTime::currentDateTimeUtc().addSecs(-60 + i));
            hidden << session;
        }
        // One post after the loop is enough: the chip then counts all three at once.
        NotificationCenter::defaultCenter().post(Session::sessionListDidChange, manager);
        QPushButton *chip = pane->hiddenSessions()->chip();
        QTRY_COMPARE_WITH_TIMEOUT(chip->text(), QStringLiteral("3 hidden"), 30000);
        QTest::mouseClick(chip, Qt::LeftButton);
        QMenu *menu = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) != nullptr, 30000);
        // The cast is unchecked, so the index must belong to a session row, whose action carries a
        // widget. The separator behind the rows would not do.
        auto row = [&](int i) { return static_cast<QWidgetAction *>(menu->actions().at(i))->defaultWidget(); };
        // Renders the row and reads one pixel near its top left corner, which tells the row's
        // background colour.
        auto corner = [&](int i) { return row(i)->grab().toImage().pixelColor(2, 2); };
        // Taken before the first key is pressed, as the colour to compare with later.
        const QColor unlit = corner(1);
        // With no row active, the first Down reaches row 0 and the second row 1.
        QVERIFY(XHarness::key(QStringLiteral("Down")));
        QVERIFY(XHarness::key(QStringLiteral("Down")));
        QTRY_COMPARE_WITH_TIMEOUT(menu->activeAction(), menu->actions().at(1), 30000);
        // The active action can change before the row shows it, so the colour is waited for
        // separately. Row 0 was passed on the way and must have its plain colour again.
        QTRY_VERIFY_WITH_TIMEOUT(corner(1) != unlit, 30000);
        QCOMPARE(corner(0), unlit);
        QTest::qWait(300); // let the menu draw before the picture
        QVERIFY(XHarness::screenshot(QStringLiteral("hidden-chip-menu-keys")));
        QVERIFY(XHarness::key(QStringLiteral("Return")));
        // Most recently hidden first: the second row is "hidden 1".
        QTRY_COMPARE_WITH_TIMEOUT(manager->activeSession(), hidden.at(1), 30000);
        QVERIFY(!hidden.at(1)->isDismissed());
        // The session brought back no longer counts, so 3 becomes 2.
        QTRY_COMPARE_WITH_TIMEOUT(chip->text(), QStringLiteral("2 hidden"), 30000);
    }
};

QRVN_TEST(PaneChipFileXTest)
} // namespace TestFile_PaneChipFileXTest

#include "PaneChipFileXTest.moc"
