/*
 * Drives a project window with keys sent through XHarness and clicks sent by Qt Test, then judges
 * the result by what the shells leave behind: files in the project folder, entries under /proc,
 * screen text and the clipboard. Sessions come from the controller's SessionManager, and the
 * matching terminal widget is looked up in the terminal pane by session id. Each test sets the
 * persistence and calls withoutTmux before the first session exists, and waits for the terminal to
 * hold the focus before it types, since keys go wherever the focus is. Screenshots are taken after
 * a short wait so that the window has drawn.
 */
#include "HeadlessTab.h"
#include "Agent/Providers/ShellProvider.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Terminal/AgentTerminalWidget.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "QRVNFileEditor.h"
#include "QRVNMainMenu.h"
#include "QRVNProjectQuickStart.h"
#include "QRVNTab.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Session.h"
#include "SessionManager.h"
#include "SessionPersistence.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "WithoutTmux.h"
#include "XHarness.h"

#include <QClipboard>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QtTest>

namespace TestFile_ProjectWindowXTest {
// Qt Test runs the slots in the order they are declared, and a failed check returns from its slot
// at once. Cleaning up therefore rests on the destructors of the stack objects, and each test has
// project and config folders of its own, so files such as x or pids cannot be mistaken for another
// test's.
class ProjectWindowXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X("ProjectWindowXTest"); }

    // A project window on a real display: empty at first, then a shell tab whose terminal
    // takes what is typed on the keyboard.
    void typedIntoTheShell()
    {
        QRVN_ONLY_UNDER_X();
        // Set before the controller is built, so the window comes up with onboarding already
        // counted as shown.
        UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true);
        const QString project = TestHome::makeDir(QStringLiteral("x-project"));
        // The manager is given a plain pointer to this object. Declared before the controller, it
        // is destroyed after it and so outlives the manager's use of it.
        SessionPersistence persistence(TestHome::makeDir(QStringLiteral("x-config")));
        QRVNWindowController controller;
        SessionManager *manager = controller.sessionManager();
        manager->setPersistence(&persistence);
        withoutTmux(*manager);
        QWidget *window = controller.window();
        window->resize(1100, 680);
        window->show();
        bool opened = false;
        // The timer's lambda writes to a local variable. If the test returns early, destroying
        // this context object cancels the pending call before that variable goes away.
        QObject context;
        controller.openProject(project);
        // A zero timer fires only when the event loop runs, so waiting for the flag gives the loop
        // a turn after openProject before the window is examined.
        QTimer::singleShot(0, &context, [&] { opened = true; });
        QTRY_VERIFY(opened);
        QVERIFY(XHarness::focus(*window));
        // The pointer is tested first because the check is repeated until it holds, and
        // quickStart() may still be null in the early rounds.
        QTRY_VERIFY(controller.terminalPane()->quickStart() && !controller.terminalPane()->quickStart()->isHidden());
        QTest::qWait(300); // let the window draw before the picture
        QVERIFY(XHarness::screenshot(QStringLiteral("project-window-empty")));

        Session *shell = manager->createSession(std::make_shared<ShellProvider>(), {});
        QVERIFY(shell && shell->terminalView());
        // Text on the screen shows that the shell has started and printed something, normally its
        // prompt. The long limit allows for slow startup files.
        QTRY_VERIFY_WITH_TIMEOUT(!shell->terminalView()->currentScreenText().trimmed().isEmpty(), 60000);
        AgentTerminalWidget *terminal = controller.terminalPane()->terminalWidget(shell->id());
        QVERIFY(terminal);
        // Keys typed before the terminal has the focus would land in another widget, so this wait
        // has to come before the first type().
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(terminal));

        // The path is relative on purpose: finding the file in the project folder shows both that
        // the keys arrived and that the shell was started in that folder.
        QVERIFY(XHarness::type(QStringLiteral("echo typed > x")));
        QVERIFY(XHarness::key(QStringLiteral("Return")));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(project + QStringLiteral("/x")), 60000);
        QFile typed(project + QStringLiteral("/x"));
        QVERIFY(typed.open(QIODevice::ReadOnly));
        QCOMPARE(typed.readAll(), QByteArray("typed\n"));
        QVERIFY(XHarness::type(QStringLiteral("ls -la")));
        QVERIFY(XHarness::key(QStringLiteral("Return")));
        QTRY_VERIFY_WITH_TIMEOUT(shell->terminalView()->currentScreenText().contains(QStringLiteral(" x\n"))
                                     || shell->terminalView()->currentScreenText().endsWith(QStringLiteral(" x")),
                                 60000);
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("project-window-shell")));

        // What agents draw beyond the terminal font: Claude Code's mode marks, emoji (one
        // with a skin tone) and its spinner star; they come from fallback fonts, each in
        // its own cells, and the text after them stays on the grid.
        QVERIFY(XHarness::type(QStringLiteral("clear; printf '\\342\\217\\265\\342\\217\\265 accept edits on "
                                              "(shift+tab to cycle)|\\n\\360\\237\\232\\200 rocket "
                                              "\\360\\237\\221\\215\\360\\237\\217\\275 ok "
                                              "\\342\\234\\273 spinner|\\n'")));
        QVERIFY(XHarness::key(QStringLiteral("Return")));
        // The echoed command holds only the octal digits, so the rocket character itself can come
        // from nothing but printf's output.
        QTRY_VERIFY_WITH_TIMEOUT(shell->terminalView()->currentScreenText().contains(QStringLiteral("\U0001F680 rocket")), 60000);
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("terminal-glyphs")));

        // The strip with every kind of tab: a crown that calls, the duty watcher, a tab on
        // a branch, a long name with emoji and a dirty file tab.
        auto headless = [&](const QString &name, const QString &agent, SessionRole role) {
            return addHeadlessTab(*manager, name, agent, role, false);
        };
        Session *crown = headless(QStringLiteral("crown"), QStringLiteral("claude"), SessionRole::orchestrator);
        crown->setState(SessionState::needsAttention);
        headless(QStringLiteral("duty"), QStringLiteral("claude"), SessionRole::duty);
        Session *branch = headless(QStringLiteral("api work"), QStringLiteral("codex"), SessionRole::plain);
        branch->setBranch(QStringLiteral("feature/login"));
        branch->setState(SessionState::userInput);
        headless(QStringLiteral("🚀 launch the rocket 👩‍🚀 and report back"), QStringLiteral("grok"), SessionRole::plain);
        const QString notes = project + QStringLiteral("/notes.md");
        {
            // The inner block closes the file, which flushes it, before the editor is created to
            // load it.
            QFile file(notes);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("# notes\n");
        }
        auto *editor = new QRVNFileEditor(notes);
        controller.terminalPane()->addFileEditor(notes, editor);
        // Loading finishes later, from the event loop. The text is replaced only after that, so
        // the load cannot overwrite the edit.
        QTRY_VERIFY(!editor->isLoading());
        // The text now has a line that the file on disk lacks, which is what makes the tab dirty.
        editor->textView()->setPlainText(QStringLiteral("# notes\nmore\n"));
        // The states and the branch were set directly on the sessions, so the change is announced
        // here by hand, with the manager as the sender, for the listeners to pick up.
        NotificationCenter::defaultCenter().post(Session::sessionStateDidChange, manager);
        // One shell, four headless sessions and one file editor make six tabs.
        QTRY_COMPARE(controller.terminalPane()->tabViews().size(), 6);
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("tab-strip")));
    }

    // Two shells opened from "+", each typed into after clicking its tab; the "×" of one
    // ends its shell.
    void twoShellsFromThePlusMenu()
    {
        QRVN_ONLY_UNDER_X();
        UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true);
        const QString project = TestHome::makeDir(QStringLiteral("x-plus"));
        SessionPersistence persistence(TestHome::makeDir(QStringLiteral("x-plus-config")));
        QRVNWindowController controller;
        SessionManager *manager = controller.sessionManager();
        manager->setPersistence(&persistence);
        manager->setProjectDir(project);
        withoutTmux(*manager);
        QWidget *window = controller.window();
        window->resize(1100, 680);
        window->show();
        QVERIFY(XHarness::focus(*window));
        QRVNTerminalPane *pane = controller.terminalPane();
        auto plus = pane->findChildren<QPushButton *>();
        QPushButton *addButton = nullptr;
        // The button is found by its label, so changing the "+" text breaks this test at the check
        // below.
        for (QPushButton *button : plus) {
            if (button->text() == QLatin1String("+"))
                addButton = button;
        }
        QVERIFY(addButton);

        for (int n = 0; n < 2; ++n) {
            QTest::mouseClick(addButton, Qt::LeftButton);
            QMenu *menu = nullptr;
            // mouseClick has to return while the menu is open, so the button must open it without
            // blocking in a nested event loop. The assignment sits inside the condition so that
            // each retry looks for the popup again.
            QTRY_VERIFY((menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) != nullptr);
            QAction *terminal = nullptr;
            for (QAction *action : menu->actions()) {
                // Only the beginning is compared, so whatever follows those words in the label
                // does not matter.
                if (action->text().startsWith(QLatin1String("New Terminal")))
                    terminal = action;
            }
            QVERIFY(terminal);
            if (n == 0) {
                QTest::qWait(300);
                QVERIFY(XHarness::screenshot(QStringLiteral("new-tab-menu")));
            }
            // An action is not a widget and cannot be clicked itself; the click goes to the menu,
            // at the middle of the action's rectangle.
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(terminal).center());
            // Expects one session after the first round and two after the second, so the next
            // round starts only when the previous shell is in the list.
            QTRY_COMPARE(manager->sessions().size(), n + 1);
        }
        QList<int> pidsSeen;
        for (int n = 0; n < 2; ++n) {
            Session *shell = manager->sessions().at(n);
            QTRY_VERIFY_WITH_TIMEOUT(!shell->terminalView()->currentScreenText().trimmed().isEmpty(), 60000);
            // Relies on the tabs standing in the same order as the manager's sessions, so index n
            // means the same shell in both lists.
            QRVNTab *tab = pane->tabViews().at(n);
            QTest::mouseClick(tab->title(), Qt::LeftButton, {}, QPoint(4, tab->title()->height() / 2));
            // The click must change both the active session and the keyboard focus; with only the
            // first, the text would still go to the other shell.
            QTRY_COMPARE(manager->activeSession(), shell);
            QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(pane->terminalWidget(shell->id())));
            // The shell replaces $$ with its own process id. Both shells append to one file, so
            // two different lines prove that each tab's keys reached its own shell.
            QVERIFY(XHarness::type(QStringLiteral("echo $$ >> pids")));
            QVERIFY(XHarness::key(QStringLiteral("Return")));
            QTRY_VERIFY_WITH_TIMEOUT(
                [&] {
                    // Opens the file afresh on every retry and counts finished lines: one after
                    // the first shell, two after the second. A file that does not exist yet simply
                    // counts as not ready.
                    QFile file(project + QStringLiteral("/pids"));
                    return file.open(QIODevice::ReadOnly) && file.readAll().count('\n') == n + 1;
                }(),
                60000);
        }
        QFile file(project + QStringLiteral("/pids"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines.at(0) != lines.at(1));

        // The first shell's pid is still alive; its tab's "×" ends it.
        const int firstPid = lines.at(0).toInt();
        QVERIFY(QFile::exists(QStringLiteral("/proc/%1").arg(firstPid)));
        // The id is kept instead of the pointer, because closing the tab takes the session out of
        // the manager and the lookup must still be possible afterwards.
        const QUuid firstId = manager->sessions().at(0)->id();
        pane->tabViews().at(0)->closeButton()->click();
        QTRY_VERIFY(!manager->sessionWithId(firstId));
        // Leaving the manager's list and the end of the process are separate events, so the
        // process is waited for on its own.
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(QStringLiteral("/proc/%1").arg(firstPid)), 60000);
        QCOMPARE(pane->tabViews().size(), 1);
    }
    // Edit ▸ Select All's key in a shell tab selects the whole terminal, the lines
    // scrolled back included, and the terminal's copy key then copies them.
    void selectAllInAShell()
    {
        QRVN_ONLY_UNDER_X();
        UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true);
        const QString project = TestHome::makeDir(QStringLiteral("x-select-all"));
        SessionPersistence persistence(TestHome::makeDir(QStringLiteral("x-select-all-config")));
        QRVNWindowController controller;
        SessionManager *manager = controller.sessionManager();
        manager->setPersistence(&persistence);
        manager->setProjectDir(project);
        withoutTmux(*manager);
        QWidget *window = controller.window();
        // Select All's key belongs to the main menu, so the menu has to be attached to the window
        // before that key is sent.
        QVERIFY(QRVNMainMenu::attach(window));
        window->resize(1100, 680);
        window->show();
        QVERIFY(XHarness::focus(*window));

        Session *shell = manager->createSession(std::make_shared<ShellProvider>(), {});
        QVERIFY(shell && shell->terminalView());
        QTRY_VERIFY_WITH_TIMEOUT(!shell->terminalView()->currentScreenText().trimmed().isEmpty(), 60000);
        AgentTerminalWidget *terminal = controller.terminalPane()->terminalWidget(shell->id());
        QVERIFY(terminal);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(terminal));
        // More lines than the window shows, so the first ones are in the scrollback.
        QVERIFY(XHarness::type(QStringLiteral("printf 'line-%s\\n' $(seq 1 120)")));
        QVERIFY(XHarness::key(QStringLiteral("Return")));
        // The echoed command contains line-%s but never line-120, so this matches only the
        // output's last line.
        QTRY_VERIFY_WITH_TIMEOUT(terminal->isScrolledToBottom()
                                     && shell->terminalView()->currentScreenText().contains(QStringLiteral("line-120\n")),
                                 60000);
        // The newlines on both sides keep line-10 or line-119 from matching. The first line must
        // have left the screen, or the selection below would prove nothing about the scrollback.
        QVERIFY(!shell->terminalView()->currentScreenText().contains(QStringLiteral("\nline-1\n")));
        QVERIFY(!terminal->selection());

        QVERIFY(XHarness::key(QStringLiteral("ctrl+shift+a")));
        QTRY_VERIFY(terminal->selectedText().contains(QStringLiteral("\nline-1\n")));
        QVERIFY(terminal->selectedText().contains(QStringLiteral("\nline-120\n")));
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("terminal-select-all")));

        // Emptied first, so the text found below can only have been put there by the copy key.
        QGuiApplication::clipboard()->clear();
        QVERIFY(XHarness::key(QStringLiteral("ctrl+shift+c")));
        QTRY_VERIFY(QGuiApplication::clipboard()->text().contains(QStringLiteral("\nline-1\n")));
        QVERIFY(QGuiApplication::clipboard()->text().contains(QStringLiteral("\nline-120\n")));
    }
};

QRVN_TEST(ProjectWindowXTest)
} // namespace TestFile_ProjectWindowXTest

#include "ProjectWindowXTest.moc"
