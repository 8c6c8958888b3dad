/*
 * Drives the program with real X keyboard and mouse input and checks what the user would see. The
 * first test builds a window controller inside the test process, so it can compare editor, pane
 * and session state directly after each key. The second starts the built executable as a child
 * process and knows it only by its X windows, found by title, and by its exit code. Both wait by
 * polling, because input, file changes and window frames take effect some time after they are
 * sent. The steps within each test build on one another, so their order matters.
 */
#include "HeadlessTab.h"
#include "Platform/UserDefaults.h"
#include "ProjectManager.h"
#include "QRVNFileEditor.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Remote/RemoteWindowRestore.h"
#include "SessionManager.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "XApp.h"
#include "XHarness.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QtTest>

namespace TestFile_DayOneXTest {
// What a Linux user meets on the first day, on a 1366×768 screen with a window manager:
// Ctrl+S saves, a file an agent changes follows the disk, the tab keys reach file tabs,
// the windows fit the screen whole, and quitting names the agent that would end.
namespace {
using namespace XApp;

// A file that cannot be opened reads as empty, the same as an empty one, so a polling comparison
// simply tries again.
QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Opening with WriteOnly truncates, so earlier content is replaced. A short write counts as
// failure.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The change comes from another process, and the call returns only when the shell has ended.
// `echo` adds a newline after `line`. `line` stands unquoted in the command, so keep it to plain
// words; `path` must not contain a single quote.
void append(const QString &path, const QString &line)
{
    QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("echo %1 >> '%2'").arg(line, path)});
}

// Whether an X window (its frame included, `titleRoom` above it) lies on a screen of `size`.
bool onScreen(const QRect &client, const QSize &size, int titleRoom)
{
    // QRect::right() is left + width - 1, hence the strict comparison: a client at left 0 that is
    // 1366 wide has right 1365 and still fits a 1366-wide screen.
    return client.top() - titleRoom >= 0 && client.left() >= 0 && client.right() < size.width()
           && client.bottom() < size.height();
}
}

class DayOneXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // This size must agree with `screen` in appOnASmallScreen, which the window positions are
    // checked against.
    void initTestCase() { QRVN_RUN_UNDER_X_ON_SCREEN("DayOneXTest", 1366, 768); }

    // A file tab in a project window: Ctrl+S writes it, `echo x >> file` shows in it at
    // once while it holds no edits and raises the bar when it does, and Ctrl+PgDn,
    // Ctrl+PgUp and Ctrl+Tab step between it and the sessions.
    void fileTabOfTheDay()
    {
        QRVN_ONLY_UNDER_X();
        UserDefaults::standard().setValue(QLatin1String(QRVNWindowController::onboardingShownKey), true);
        const QString path = TestHome::makeDir(QStringLiteral("x-day-one")) + QStringLiteral("/notes.md");
        // The text ends in a newline, so the cursor moved to the end stands on an empty second
        // line and the typed words land there.
        QVERIFY(writeFile(path, "# Notes\n"));
        QRVNWindowController controller;
        SessionManager &manager = *controller.sessionManager();
        // These two sessions take indexes 0 and 1, and the file tab comes after them. The tab
        // steps below rely on that order.
        addHeadlessTab(manager, QStringLiteral("Yaga"), QStringLiteral("claude"));
        addHeadlessTab(manager, QStringLiteral("Finist"), QStringLiteral("codex"));
        QRVNTerminalPane *pane = controller.terminalPane();
        pane->openFile(path);
        QRVNFileEditor *editor = pane->fileEditors().value(path);
        QVERIFY(editor);
        QWidget *window = controller.window();
        window->show();
        QTRY_VERIFY(!editor->isLoading());
        QVERIFY(XHarness::focus(*window));
        editor->textView()->setFocus();
        editor->textView()->moveCursor(QTextCursor::End);
        // X keys go to whichever widget has focus, so typing must wait for this.
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(editor->textView()));

        QVERIFY(XHarness::type(QStringLiteral("typed here")));
        QTRY_VERIFY(editor->isDirty());
        QVERIFY(XHarness::key(QStringLiteral("ctrl+s")));
        // The saved text has no newline at its end, which is why the line appended next joins
        // "typed here".
        QTRY_COMPARE(contentOf(path), QByteArray("# Notes\ntyped here"));
        QVERIFY(!editor->isDirty());

        append(path, QStringLiteral("from-an-agent"));
        QTRY_COMPARE_WITH_TIMEOUT(editor->textView()->toPlainText(), QStringLiteral("# Notes\ntyped herefrom-an-agent\n"),
                                  10000);
        QVERIFY(!editor->isDirty());
        editor->textView()->moveCursor(QTextCursor::End);
        QVERIFY(XHarness::type(QStringLiteral("mine")));
        QTRY_VERIFY(editor->isDirty());
        // The editor now holds "mine" unsaved, so this change must raise the bar, unlike the first
        // append.
        append(path, QStringLiteral("again"));
        QTRY_VERIFY_WITH_TIMEOUT(!editor->diskChangeBar()->isHidden(), 10000);
        QCOMPARE(editor->diskChangeLabel()->text(), QStringLiteral("notes.md changed on disk."));
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("day-one-changed-on-disk")));

        // From the file tab round every tab and back.
        QCOMPARE(pane->selectedFile(), std::optional<QString>(path));
        // Next and Prior are the X key names for Page Down and Page Up. The file tab is last, so
        // this step wraps round to session 0.
        QVERIFY(XHarness::key(QStringLiteral("ctrl+Next")));
        QTRY_VERIFY(!pane->selectedFile());
        QCOMPARE(manager.activeSessionIndex(), qint64(0));
        QVERIFY(XHarness::key(QStringLiteral("ctrl+Tab")));
        QTRY_COMPARE(manager.activeSessionIndex(), qint64(1));
        QVERIFY(XHarness::key(QStringLiteral("ctrl+Next")));
        QTRY_COMPARE(pane->selectedFile(), std::optional<QString>(path));
        QVERIFY(XHarness::key(QStringLiteral("ctrl+Prior")));
        QTRY_VERIFY(!pane->selectedFile());
        QCOMPARE(manager.activeSessionIndex(), qint64(1));
        // Counted from one, the third tab is the file, after the two sessions.
        QVERIFY(XHarness::key(QStringLiteral("ctrl+shift+3")));
        QTRY_COMPARE(pane->selectedFile(), std::optional<QString>(path));
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("day-one-file-tab-by-key")));
        // Keep mine: the edits stay, unsaved, for the owner to decide.
        editor->keepMine();
        // Clears the modified mark without writing anything, so the document is no longer dirty
        // when the controller is destroyed at the end of the test.
        editor->textView()->document()->setModified(false);
    }

    // The built application on 1366×768: the project window and Settings open whole on
    // the screen (the status bar shows), Escape puts Settings away, and Quit with a live
    // Claude tab names it and asks; Escape keeps it running, Return quits.
    void appOnASmallScreen()
    {
        QRVN_ONLY_UNDER_X();
        const QSize screen(1366, 768);
        UserDefaults::standard().setValue(QLatin1String(QRVNWindowController::onboardingShownKey), true);
        const QString project = TestHome::makeDir(QStringLiteral("x-day-one-project"));
        // Held in a list of its own, so removing projects does not disturb the loop over them.
        const QList<ProjectManager::Project> known = ProjectManager::shared().projects();
        for (const ProjectManager::Project &p : known)
            ProjectManager::shared().removeProject(p.path);
        ProjectManager::shared().addProject(project);
        // The child is a separate process, so the project list has to be on disk before it starts.
        ProjectManager::shared().save();
        QFile::remove(RemoteWindowRestore::path());

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), TestHome::path());
        // PATH is searched from left to right, so the fake directory in front wins over an
        // installed `claude`.
        environment.insert(QStringLiteral("PATH"), fakeClaudeBin(QStringLiteral("day-one-bin")) + QLatin1Char(':')
                                                        + environment.value(QStringLiteral("PATH")));
        // An inherited value would dictate the child's Qt platform plugin.
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        QProcess app;
        app.setProcessEnvironment(environment);
        app.setProcessChannelMode(QProcess::ForwardedChannels);
        app.start(QStringLiteral(QRVN_APP_EXECUTABLE), {});
        QVERIFY(app.waitForStarted(30000));
        // A failed QVERIFY returns from the function at once; this guard then ends the child.
        // After a normal quit it finds the process not running and does nothing.
        auto stopApp = qScopeGuard([&app] {
            if (app.state() != QProcess::NotRunning) {
                app.kill();
                app.waitForFinished(30000);
            }
        });

        std::optional<XWindow> window = openOnlyProjectFromLauncher(QStringLiteral("x-day-one-project"));
        QVERIFY(window);
        // The window manager frames it, then the window fits itself inside.
        QTest::qWait(2500);
        // The geometry found earlier is a snapshot, so the window is looked up again once it has
        // settled.
        window = findWindow(QStringLiteral("x-day-one-project"));
        QVERIFY(window);
        // With a title room of 1, a client whose top is 0 fails: a frame above it would be off the
        // screen.
        QVERIFY2(onScreen(window->geometry, screen, 1),
                 qPrintable(QStringLiteral("project window at %1,%2 %3x%4")
                                .arg(window->geometry.x()).arg(window->geometry.y())
                                .arg(window->geometry.width()).arg(window->geometry.height())));
        QVERIFY(XHarness::screenshot(QStringLiteral("day-one-project-window-1366x768")));

        QVERIFY(XHarness::click(window->geometry.topLeft() + QPoint(window->geometry.width() / 2, 150)));
        QTest::qWait(300);
        QVERIFY(XHarness::key(QStringLiteral("ctrl+shift+comma")));
        std::optional<XWindow> settings;
        // The assignment runs on each poll and keeps the match. The anchors stop a longer title
        // that merely contains the word from matching.
        QTRY_VERIFY_WITH_TIMEOUT((settings = findWindow(QStringLiteral("^Settings$"))).has_value(), 20000);
        QTest::qWait(2000);
        settings = findWindow(QStringLiteral("^Settings$"));
        QVERIFY(settings);
        QVERIFY2(onScreen(settings->geometry, screen, 1),
                 qPrintable(QStringLiteral("Settings at %1,%2 %3x%4")
                                .arg(settings->geometry.x()).arg(settings->geometry.y())
                                .arg(settings->geometry.width()).arg(settings->geometry.height())));
        QVERIFY(XHarness::screenshot(QStringLiteral("day-one-settings-1366x768")));
        QVERIFY(XHarness::key(QStringLiteral("Escape")));
        QTRY_VERIFY_WITH_TIMEOUT(!findWindow(QStringLiteral("^Settings$")), 20000);

        // Settings had the keyboard, so a click in the project window comes before its shortcuts
        // are sent again.
        QVERIFY(XHarness::click(window->geometry.topLeft() + QPoint(window->geometry.width() / 2, 150)));
        QTest::qWait(300);
        // Opens the session that the quit question is about.
        QVERIFY(XHarness::key(QStringLiteral("ctrl+shift+t")));
        QTest::qWait(2500);
        QVERIFY(XHarness::key(QStringLiteral("ctrl+shift+q")));
        std::optional<XWindow> question;
        QTRY_VERIFY_WITH_TIMEOUT((question = findWindow(QStringLiteral("^Quit Quorvane\\?$"))).has_value(), 20000);
        QTest::qWait(500);
        QVERIFY(XHarness::screenshot(QStringLiteral("day-one-quit-names-the-agent")));
        QVERIFY(XHarness::key(QStringLiteral("Escape")));
        QTRY_VERIFY_WITH_TIMEOUT(!findWindow(QStringLiteral("^Quit Quorvane\\?$")), 20000);
        // waitForFinished returns false when its time runs out, so an application still running
        // after 1.5 seconds passes.
        QVERIFY(!app.waitForFinished(1500));

        QVERIFY(XHarness::key(QStringLiteral("ctrl+shift+q")));
        QTRY_VERIFY_WITH_TIMEOUT(findWindow(QStringLiteral("^Quit Quorvane\\?$")).has_value(), 20000);
        QTest::qWait(300);
        QVERIFY(XHarness::key(QStringLiteral("Return")));
        // The child must end by itself with code 0; a kill by the guard would come too late to
        // satisfy this.
        QVERIFY(app.waitForFinished(60000));
        QCOMPARE(app.exitCode(), 0);
    }
};

QRVN_TEST(DayOneXTest)
} // namespace TestFile_DayOneXTest

#include "DayOneXTest.moc"
