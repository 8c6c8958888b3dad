/*
 * Drives the remote session dialog, the folder browser and a remote tmux tab with real pointer and
 * key input under X, and takes screenshots on the way. No network is involved: each test installs
 * a small script as the ssh program, which runs the remote command on this machine, so listings
 * and the tmux session come from local folders and a local tmux. The ssh program, the report cache
 * and the host store are shared by the whole process, so the tests set them before the widgets
 * need them and put them back afterwards. Steps inside the modal browser are queued on a timer
 * before it opens.
 */
#include "FakeTool.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "XHarness.h"

#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Terminal/AgentTerminalWidget.h"
#include "Remote/QRVNRemoteDirBrowser.h"
#include "Remote/QRVNRemoteSessionDialog.h"
#include "Remote/RemoteCommand.h"
#include "Remote/RemoteHostReportCache.h"
#include "Remote/RemoteHostStore.h"
#include "Remote/RemoteSessionDialogView.h"
#include "Remote/RemoteSessionSpec.h"
#include "Session.h"
#include "SessionManager.h"

#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>

namespace TestFile_RemoteDialogsXTest {
namespace {
// The address is only there to make a complete entry. The fake ssh scripts drop all arguments
// before "--", so the host name and user never lead to a connection.
RemoteHost entry(const QString &name)
{
    RemoteHost h;
    h.id = QUuid::createUuid();
    h.name = name;
    h.host = QStringLiteral("build-box.lan");
    h.user = QStringLiteral("dev");
    return h;
}

// An ssh that runs the remote words on this machine, as sshd would.
QString localSsh(const QString &dir)
{
    // The loop drops options and address up to "--", and the last shift drops "--" itself. "$*"
    // then joins the remaining words with blanks into one string for a shell to parse, which is
    // also what ssh sends to the far side, so the quoting is put to the same test.
    return FakeTool::write(dir + QStringLiteral("/ssh"),
                           "while [ \"$1\" != -- ]; do shift; done; shift\nexec /bin/sh -c \"$*\"\n");
}
}

// The remote session dialog, the folder browser and a remote tmux tab as the owner sees
// them, under X.
class RemoteDialogsXTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X("RemoteDialogsXTest"); }

    void sessionDialogAndBrowser()
    {
        QRVN_ONLY_UNDER_X();
        const QString dir = TestHome::makeDir(QStringLiteral("x-dialog"));
        RemoteCommand::setSshProgramForTesting(localSsh(dir));
        // Runs on each way out, also when a failed QVERIFY returns early, so that a later test
        // does not go through this script.
        auto restore = qScopeGuard([] { RemoteCommand::setSshProgramForTesting(QString()); });
        // browser->current() is compared with this text, so symbolic links in the temporary path
        // are resolved beforehand.
        const QString tree = QDir(TestHome::makeDir(QStringLiteral("x-tree"))).canonicalPath();
        for (const char *sub : {"api-server", "docs", "it's a project", "web app", ".cache"})
            QDir(tree).mkpath(QString::fromUtf8(sub));
        const RemoteHost box = entry(QStringLiteral("Build box"));
        // Storing a report beforehand gives the dialog its knowledge of the host's tools without a
        // check. A tool without a path, as grok here, counts as not installed; claude has one, and
        // its button is expected to be enabled below.
        RemoteHostReport report;
        report.tools = {{QStringLiteral("claude"), QStringLiteral("/usr/local/bin/claude"), {}},
                        {QStringLiteral("codex"), QStringLiteral("/usr/local/bin/codex"), {}},
                        {QStringLiteral("grok"), std::nullopt, {}},
                        {QStringLiteral("tmux"), QStringLiteral("/usr/bin/tmux"), {}}};
        RemoteHostReportCache::shared().store(box.id, report);

        QMainWindow window;
        window.resize(900, 600);
        window.setWindowTitle(QStringLiteral("Quorvane"));
        window.show();
        QVERIFY(XHarness::focus(window));
        // Two hosts are offered, and the preset picks the first together with the folder where
        // browsing starts. The second host has no stored report.
        QRVNRemoteSessionDialog dialog({box, entry(QStringLiteral("Laptop"))}, QRVNRemoteSessionDialog::Mode::newSession,
                                       QRVNRemoteSessionDialog::Preset{box.id, tree});
        std::optional<QRVNRemoteSessionDialog::Choice> choice;
        // show() returns at once; the choice arrives through the callback later, which is why it
        // is waited for after the last click.
        dialog.show(&window, [&](const auto &c) { choice = c; });
        RemoteSessionDialogView *view = nullptr;
        // The lookup is repeated inside the condition until the view exists and is visible, and
        // the same expression leaves the pointer set for the lines that follow.
        QTRY_VERIFY((view = window.findChild<RemoteSessionDialogView *>()) && view->isVisible());
        QCOMPARE(view->windowModality(), Qt::WindowModal);
        QVERIFY(view->firstButton->isEnabled());
        // A short pause lets the window finish painting before the picture is taken.
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("remote-session-dialog")));

        // The browser, modal over the dialog, while its listing arrives.
        QTimer::singleShot(0, [&] {
            QRVNRemoteDirBrowser *browser = nullptr;
            // The browser is a child of the dialog's view and is looked up afresh on each try.
            // Once current() equals the preset folder, its listing has arrived and the rows can be
            // used.
            QVERIFY(QTest::qWaitFor([&] {
                browser = view->findChild<QRVNRemoteDirBrowser *>();
                return browser && browser->isVisible() && browser->current() == tree;
            }, 10000));
            QTest::qWait(300);
            QVERIFY(XHarness::screenshot(QStringLiteral("remote-folder-browser")));
            // Row 1 is docs, after api-server in row 0. This holds only while the hidden .cache is
            // not listed ahead of them, so a change to the folders created above can move the row.
            browser->table()->setCurrentCell(1, 0);
            browser->openSelected();
            QVERIFY(QTest::qWaitFor([&] { return browser->current() == tree + QStringLiteral("/docs"); }, 10000));
            // The click is a real one at a screen position, so the button's centre is mapped to
            // global coordinates first.
            QVERIFY(XHarness::click(browser->chooseButton()->mapToGlobal(browser->chooseButton()->rect().center())));
        });
        // This call returns only after the browser has closed, as the next line already reads the
        // chosen folder. The steps above therefore had to be queued first; they run in the
        // browser's own event loop.
        view->browseClicked();
        QCOMPARE(view->dirField->text(), tree + QStringLiteral("/docs"));
        QVERIFY(XHarness::click(view->firstButton->mapToGlobal(view->firstButton->rect().center())));
        QTRY_VERIFY(choice.has_value());
        QCOMPARE(choice->agentID, QStringLiteral("claude"));
        QCOMPARE(choice->directory, tree + QStringLiteral("/docs"));
        // The cache outlives this test, so the report stored for the box is dropped again.
        RemoteHostReportCache::shared().clear();
    }

    // Return in the path field walks to the folder typed; it does not also choose the
    // folder listed before, as the browser's default button would.
    void returnInThePathFieldWalks()
    {
        QRVN_ONLY_UNDER_X();
        const QString dir = TestHome::makeDir(QStringLiteral("x-walk"));
        RemoteCommand::setSshProgramForTesting(localSsh(dir));
        auto restore = qScopeGuard([] { RemoteCommand::setSshProgramForTesting(QString()); });
        const QString tree = QDir(TestHome::makeDir(QStringLiteral("x-walk-tree"))).canonicalPath();
        // The folder inner exists to tell the two listings apart: the final check of names() finds
        // it only if the browser really listed b and not the folder it started in.
        for (const char *sub : {"a", "b/inner"})
            QDir(tree).mkpath(QString::fromUtf8(sub));
        const QString typed = tree + QStringLiteral("/b");

        QMainWindow window;
        window.resize(900, 600);
        window.setWindowTitle(QStringLiteral("Quorvane"));
        window.show();
        QVERIFY(XHarness::focus(window));
        QRVNRemoteDirBrowser browser(entry(QStringLiteral("Build box")), &window);
        // The results leave the timer's lambda through these flags. A failing QVERIFY in there
        // would return from the lambda alone, while run() would go on waiting with the browser
        // open.
        bool listed = false, walked = false, stayedOpen = false;
        QTimer::singleShot(0, [&] {
            listed = QTest::qWaitFor([&] { return browser.isVisible() && browser.current() == tree; }, 20000);
            QLineEdit *field = browser.pathField();
            // The chain stops at the first input that fails. Ctrl+A selects the old path, so the
            // typed one replaces it instead of being added to it.
            if (listed && XHarness::click(field->mapToGlobal(field->rect().center())) && XHarness::key(QStringLiteral("ctrl+a"))
                && XHarness::type(typed) && XHarness::key(QStringLiteral("Return"))) {
                walked = QTest::qWaitFor([&] { return browser.current() == typed; }, 20000);
                // If Return also pressed the default button, the browser would be closed by now
                // and this would be false.
                stayedOpen = browser.isVisible();
            }
            QTest::qWait(300);
            XHarness::screenshot(QStringLiteral("remote-folder-browser-typed-path"));
            // Whatever happened before, the browser has to close here, or run() below never
            // returns. Choosing gives the folder it walked to; rejecting covers a browser that is
            // still visible without having got that far.
            if (stayedOpen)
                XHarness::click(browser.chooseButton()->mapToGlobal(browser.chooseButton()->rect().center()));
            else if (browser.isVisible())
                browser.reject();
        });
        const std::optional<QString> chosen = browser.run(tree);
        QVERIFY(listed);
        QVERIFY(walked);
        QVERIFY(stayedOpen);
        // The choice is the typed folder, not the starting one, which shows that Return changed
        // what the choose button returns.
        QCOMPARE(chosen, std::optional(typed));
        QCOMPARE(browser.names(), QStringList({"inner"}));
    }

    // A tab running a fake agent in a real tmux, through an ssh that runs the script here.
    void remoteTmuxTab()
    {
        QRVN_ONLY_UNDER_X();
        if (QStandardPaths::findExecutable(QStringLiteral("tmux")).isEmpty())
            QSKIP("tmux is not installed");
        const QString dir = TestHome::makeDir(QStringLiteral("x-tab"));
        const QString tmuxDir = TestHome::makeDir(QStringLiteral("x-tab-tmux"));
        // A socket folder of its own gives this test a tmux server apart from any the owner is
        // running. The fake ssh below exports the same folder, so both sides talk to one server.
        qputenv("TMUX_TMPDIR", tmuxDir.toUtf8());
        auto restore = qScopeGuard([] {
            // kill-server has to run while TMUX_TMPDIR is still set; after the unset it would
            // reach the owner's default tmux server and end the sessions there.
            QProcess::execute(QStringLiteral("tmux"), {QStringLiteral("kill-server")});
            qunsetenv("TMUX_TMPDIR");
            RemoteCommand::setSshProgramForTesting(QString());
            RemoteHostStore::setShared(nullptr);
        });
        // The ssh environment keeps only a fixed list, so the socket folder travels in the script's PATH.
        RemoteCommand::setSshProgramForTesting(FakeTool::write(
            dir + QStringLiteral("/ssh"), "while [ \"$1\" != -- ]; do shift; done; shift\nexport TMUX_TMPDIR='"
                                              + tmuxDir.toUtf8() + "' SHELL=/bin/sh\nexec /bin/sh -c \"$*\"\n"));
        // The fake agent prints a title, its working folder and a prompt, then answers each line
        // it reads with "got: ". The read loop also keeps it, and with it the tmux session, alive
        // until the test is done.
        const QString agent = FakeTool::write(dir + QStringLiteral("/claude"),
                                              "printf '\\033[1;35m\\342\\234\\273 Claude (fake)\\033[0m\\n\\n'\n"
                                              "echo 'Working in' \"$(pwd)\"\nprintf '> '\nwhile read line; do echo \"got: $line\"; printf '> '; done\n");
        RemoteHostStore store(TestHome::makeDir(QStringLiteral("x-tab-config")));
        const RemoteHost box = entry(QStringLiteral("Build box"));
        store.upsert(box);
        RemoteHostStore::setShared(&store);

        SessionManager manager;
        const QUuid id = QUuid::createUuid();
        // One id goes both into the spec and to the manager, so the spec and the tab carry the
        // same identity. The spec names the fake agent by its full path, so no PATH lookup is
        // needed.
        Session *tab = manager.createRemoteSession(RemoteSessionSpec::make({box, dir, "claude", agent}, id),
                                                   QStringLiteral("far"), true, false, id);
        QMainWindow window;
        window.setWindowTitle(QStringLiteral("Quorvane \u2014 remote tab"));
        auto *terminal = new AgentTerminalWidget(tab->terminalView(), &window);
        window.setCentralWidget(terminal);
        window.resize(900, 500);
        window.show();
        QVERIFY(XHarness::focus(window));
        // The text appears only after ssh, tmux and the agent have all started, so input sent from
        // here on has a reader.
        QTRY_VERIFY_WITH_TIMEOUT(tab->terminalView()->currentScreenText().contains(QStringLiteral("Working in")), 20000);
        // The carriage return is what the Enter key sends; the terminal on the far side turns it
        // into the line end that the agent's read waits for.
        tab->terminalView()->sendViewInput("hello from the tab\r");
        // The typed text is echoed on the screen too, but without "got: ", so this match proves
        // that the agent itself received the line.
        QTRY_VERIFY_WITH_TIMEOUT(tab->terminalView()->currentScreenText().contains(QStringLiteral("got: hello")), 20000);
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("remote-tmux-tab")));
        // Only the tab's own process is ended, as when a connection drops. The tab is expected to
        // report itself disconnected, which the second screenshot shows.
        tab->terminalView()->terminateProcess();
        QTRY_VERIFY_WITH_TIMEOUT(tab->isRemoteDisconnected(), 20000);
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("remote-tmux-tab-lost")));
    }
};

QRVN_TEST(RemoteDialogsXTest)
} // namespace TestFile_RemoteDialogsXTest

#include "RemoteDialogsXTest.moc"
