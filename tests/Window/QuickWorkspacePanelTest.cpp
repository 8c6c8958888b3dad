/*
 * Tests the quick workspace panel with real bash and zsh processes in its tabs, hosted in a bare
 * window. Host wires the panel's callbacks to plain fields that a test can set or read, and ends
 * the shells when it goes away. ShellChoice sets SHELL before a tab is opened, and stub tools
 * placed first on the login PATH stand in for sudo and apt-get. Shells are observed through files
 * they write, their process ids and a token that they print to trigger a tab's completion
 * callback. The last tests cover zoom limits and the panel's geometry.
 */
#include "Agent/Terminal/AgentTerminalView.h"
#include "FakeTool.h"
#include "Onboarding/DependencyChecker.h"
#include "Platform/UserDefaults.h"
#include "QuickWorkspace/QRVNQuickWorkspacePanel.h"
#include "ShellQuote.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QPushButton>
#include <QtTest>

#include <signal.h>

namespace TestFile_QuickWorkspacePanelTest {
namespace {
// True only if the whole text was accepted; a file that cannot be opened or a short write gives
// false.
bool writeText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

// A file that cannot be opened reads as an empty string, so callers see a failed comparison and
// need no error path.
QString readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// A window-sized host for the panel, shown off screen.
struct Host
{
    QWidget window;
    // The window is the panel's parent and deletes it, so there is no delete in the destructor.
    QRVNQuickWorkspacePanel *panel = new QRVNQuickWorkspacePanel(&window);
    QList<bool> visibility;
    // Read through the provider at the moment the panel asks, so a test may set it after building
    // the Host but must do so before opening the tab. Empty means there is no project folder.
    std::optional<QString> projectDir;

    Host()
    {
        window.resize(1200, 800);
        panel->onVisibilityChanged = [this](bool visible) { visibility << visible; };
        panel->projectDirProvider = [this] { return projectDir; };
        window.show();
    }
    // The destructor's body runs before the members are destroyed, so callbacks made while the
    // shells end still find the fields they use.
    ~Host() { panel->terminateAllShells(); }
};

// The shell the panel's tabs start, for one row.
struct ShellChoice
{
    // Changes the environment of the whole test process, so it has to be in place before a tab
    // starts its shell. The destructor puts the old value back for the next row.
    explicit ShellChoice(const QString &shell)
        : m_old(qgetenv("SHELL"))
    {
        qputenv("SHELL", shell.toLocal8Bit());
    }
    ~ShellChoice() { qputenv("SHELL", m_old); }

private:
    QByteArray m_old;
};

void shellsTable()
{
    QTest::addColumn<QString>("shell");
    QTest::newRow("bash") << QStringLiteral("/bin/bash");
    QTest::newRow("zsh") << QStringLiteral("/bin/zsh");
}
}

class QuickWorkspacePanelTest : public QObject
{
    Q_OBJECT
    QString m_stubs;

private Q_SLOTS:
    void initTestCase()
    {
        // Stub sudo and apt-get first on the login shells' PATH: sudo runs its words, and
        // apt-get notes what it was asked.
        m_stubs = TestHome::makeDir(QStringLiteral("qw-stubs"));
        // exec replaces the stub with the requested command, and the quoted "$@" passes its words
        // on unchanged.
        FakeTool::write(m_stubs + "/sudo", "exec \"$@\"\n");
        FakeTool::write(m_stubs + "/apt-get", "echo \"apt-get $*\" >> \"$HOME/apt.log\"\necho installing \"$@\"\n");
        // $PATH is written out literally and expanded by the login shell, which puts the stubs
        // ahead of the real tools.
        const QByteArray path = "export PATH=" + QFile::encodeName(m_stubs) + ":\"$PATH\"\n";
        // A zsh login shell reads .zprofile and a bash one reads .bash_profile, so both are needed
        // for the stubs to be found in either row.
        QVERIFY(writeText(QDir::homePath() + "/.zprofile", path));
        QVERIFY(writeText(QDir::homePath() + "/.bash_profile", path));
        QVERIFY(writeText(QDir::homePath() + "/.zshrc", ""));
    }
    void cleanupTestCase()
    {
        // Removed so that shells started later in the same home folder no longer get the stub
        // PATH.
        for (const char *name : {"/.zprofile", "/.bash_profile", "/.zshrc"})
            QFile::remove(QDir::homePath() + name);
    }

    // The first show opens "shell 1"; closing the last tab hides the panel and the next
    // show starts counting at 1 again.
    void showOpensAndLastCloseHides()
    {
        Host host;
        QVERIFY(host.panel->isHidden());
        host.panel->show();
        QVERIFY(!host.panel->isHidden());
        QCOMPARE(host.panel->tabNames(), QStringList{"shell 1"});
        host.panel->addTab();
        QCOMPARE(host.panel->tabNames(), (QStringList{"shell 1", "shell 2"}));
        // The first close leaves "shell 1" and a visible panel; the second closes the last tab and
        // hides it.
        host.panel->closeActiveTab();
        host.panel->closeActiveTab();
        QVERIFY(host.panel->isHidden());
        host.panel->show();
        QCOMPARE(host.panel->tabNames(), QStringList{"shell 1"});
        // Only real changes are reported: shown, hidden by the last close, shown again. Adding a
        // tab or closing one of two adds no entry.
        QCOMPARE(host.visibility, (QList<bool>{true, false, true}));
        // Hiding keeps the shell.
        host.panel->hide();
        QVERIFY(host.panel->terminalAt(0)->isProcessRunning());
    }

    // The tab that moves into the closed one's index becomes active, and if there is none, the one
    // before it does. Closing index 1 of three leaves index 1, now "shell 3"; closing index 2
    // falls back to 1. The remaining tabs keep their names.
    void closingPicksTheNextTab_data()
    {
        QTest::addColumn<int>("active");
        QTest::addColumn<QStringList>("left");
        QTest::addColumn<int>("activeAfter");
        QTest::newRow("third of three") << 2 << QStringList{"shell 1", "shell 2"} << 1;
        QTest::newRow("second of three") << 1 << QStringList{"shell 1", "shell 3"} << 1;
        QTest::newRow("first of three") << 0 << QStringList{"shell 2", "shell 3"} << 0;
    }
    void closingPicksTheNextTab()
    {
        QFETCH(int, active);
        QFETCH(QStringList, left);
        QFETCH(int, activeAfter);
        Host host;
        host.panel->show();
        host.panel->addTab();
        host.panel->addTab();
        // Selecting goes through the strip's title buttons, shown once the loop turns.
        QCoreApplication::processEvents();
        const QList<QPushButton *> titles = host.panel->findChildren<QPushButton *>();
        for (QPushButton *button : titles) {
            // Titles carry a space on each side, so index 1 is looked up as " shell 2 ". Hidden
            // buttons are passed over.
            if (button->isVisibleTo(host.panel) && button->text() == QStringLiteral(" shell %1 ").arg(active + 1)) {
                button->click();
                break;
            }
        }
        QCOMPARE(host.panel->activeTabIndex(), active);
        host.panel->closeActiveTab();
        QCOMPARE(host.panel->tabNames(), left);
        QCOMPARE(host.panel->activeTabIndex(), activeAfter);
    }

    // The install script in a real login shell of a tab: the stub apt-get is asked for
    // each tool in order, the completion runs once, and the tab stays as a shell.
    void installScriptFiresOnce_data() { shellsTable(); }
    void installScriptFiresOnce()
    {
        QFETCH(QString, shell);
        ShellChoice choice(shell);
        // The stub appends to its log, so the lines of the previous row would otherwise be counted
        // in this one.
        QFile::remove(QDir::homePath() + "/apt.log");
        Host host;
        int finished = 0;
        const QList<Dependency> all = DependencyChecker::all();
        // Opened before show(), so the panel already has a tab and show() adds no second one, as
        // the check of the names below confirms.
        host.panel->addTab(DependencyChecker::installScript({all.last(), all.first()}), [&finished] { ++finished; });
        host.panel->show();
        QTRY_COMPARE_WITH_TIMEOUT(finished, 1, 20000);
        QCOMPARE(readFile(QDir::homePath() + "/apt.log"),
                 QStringLiteral("apt-get install -y git\napt-get install -y tmux\n"));
        QTRY_VERIFY_WITH_TIMEOUT(host.panel->terminalAt(0)->currentScreenText().contains(
                                     QLatin1String(DependencyChecker::sentinelToken)), 10000);
        // The same token later in the tab runs nothing again.
        host.panel->terminalAt(0)->sendText(QStringLiteral("echo ___QUORVANE_DEPS_DONE___\r"));
        // Nothing can be polled to show that a callback did not happen, so a fixed time is given
        // for a second call to turn up.
        QTest::qWait(500);
        QCOMPARE(finished, 1);
        QCOMPARE(host.panel->tabNames(), QStringList{"shell 1"});
        QVERIFY(host.panel->terminalAt(0)->isProcessRunning());
    }

    // A project folder with a quote in its name: the shell starts in it all the same.
    void startsInTheProjectFolder_data() { shellsTable(); }
    void startsInTheProjectFolder()
    {
        QFETCH(QString, shell);
        ShellChoice choice(shell);
        Host host;
        // The quote, the spaces and $(x) would each be split or expanded by a shell if the path
        // reached it unquoted.
        const QString folder = TestHome::makeDir(QStringLiteral("owner's project $(x)"));
        // Named after the shell, pwd-bash or pwd-zsh, so that one row cannot pass on the file left
        // by the other.
        const QString out = QDir::homePath() + "/pwd-" + QFileInfo(shell).fileName();
        host.projectDir = folder;
        bool done = false;
        // pwd -P resolves symbolic links, as canonicalFilePath does on the other side of the
        // comparison. The token is printed after pwd has written its file.
        host.panel->addTab(QStringLiteral("pwd -P > ") + ShellQuote::word(out) +
                               QStringLiteral("; printf '%s\\n' ___QUORVANE_DEPS_DONE___"),
                           [&done] { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, 20000);
        QCOMPARE(readFile(out).trimmed(), QFileInfo(folder).canonicalFilePath());
    }

    // Typing exit ends that tab only; the last one's exit hides the panel.
    void exitClosesItsTabOnly_data() { shellsTable(); }
    void exitClosesItsTabOnly()
    {
        QFETCH(QString, shell);
        ShellChoice choice(shell);
        Host host;
        host.panel->show();
        host.panel->addTab();
        AgentTerminalView *first = host.panel->terminalAt(0);
        first->sendText(QStringLiteral("exit\r"));
        QTRY_COMPARE_WITH_TIMEOUT(host.panel->tabNames(), QStringList{"shell 2"}, 20000);
        QVERIFY(!host.panel->isHidden());
        // With the first tab gone, index 0 is now "shell 2".
        QVERIFY(host.panel->terminalAt(0)->isProcessRunning());
        host.panel->terminalAt(0)->sendText(QStringLiteral("exit\r"));
        QTRY_VERIFY_WITH_TIMEOUT(host.panel->isHidden(), 20000);
        QCOMPARE(host.panel->tabNames(), QStringList());
        host.panel->show();
        QCOMPARE(host.panel->tabNames(), QStringList{"shell 1"});
    }

    // Hidden shells keep running; the window's closing ends them.
    void terminateAllShellsEndsHiddenShells()
    {
        Host host;
        const QString pidFile = QDir::homePath() + "/qw-shell.pid";
        bool started = false;
        host.panel->addTab(QStringLiteral("echo $$ > ") + ShellQuote::word(pidFile) +
                               QStringLiteral("; printf '%s\\n' ___QUORVANE_DEPS_DONE___"),
                           [&started] { started = true; });
        host.panel->show();
        QTRY_VERIFY_WITH_TIMEOUT(started, 20000);
        const pid_t pid = pid_t(readFile(pidFile).trimmed().toLongLong());
        // Text that is not a number converts to 0, and kill(0, 0) addresses the test's own process
        // group and succeeds, so the checks below would mean nothing without this one.
        QVERIFY(pid > 0);
        host.panel->hide();
        QTest::qWait(200);
        // Signal 0 delivers nothing and only asks whether the process exists.
        QCOMPARE(::kill(pid, 0), 0);
        host.panel->terminateAllShells();
        QCOMPARE(host.panel->tabNames(), QStringList());
        // A process that has ended but has not been waited for still answers signal 0, so this
        // also requires the shell to be reaped.
        QTRY_VERIFY_WITH_TIMEOUT(::kill(pid, 0) != 0, 10000);
    }

    // Zoom stays in the panel and within 8...40 points.
    void zoomStaysInThePanel()
    {
        // A stored terminal size is removed so that the panel starts from 13 points and one step
        // gives 14.
        UserDefaults::standard().remove(QStringLiteral("QRVNTerminalFontSize"));
        Host host;
        host.panel->show();
        host.panel->zoom(1);
        QCOMPARE(host.panel->fontSize(), 14.0);
        // Thirty more steps from 14 would reach 44; the size stops at 40. Likewise, ten steps down
        // from 13 stop at 8 instead of 3.
        for (int i = 0; i < 30; ++i)
            host.panel->zoom(1);
        QCOMPARE(host.panel->fontSize(), 40.0);
        QVERIFY(!UserDefaults::standard().contains(QStringLiteral("QRVNTerminalFontSize")));
        host.panel->resetZoom();
        QCOMPARE(host.panel->fontSize(), 13.0);
        for (int i = 0; i < 10; ++i)
            host.panel->zoom(-1);
        QCOMPARE(host.panel->fontSize(), 8.0);
    }

    // Placed from the stored placement in content coordinates, turned into the widget's.
    void placedFromTheStoredPlacement()
    {
        // The values are the gaps from the right and bottom edges, then the width and height. In a
        // 1200 by 800 window this gives x = 1200 - 40 - 600 = 560 and y = 800 - 28 - 20 - 400 =
        // 352.
        QuickWorkspacePlacementStore::save({40, 20, 600, 400});
        Host host;
        host.panel->show();
        QCOMPARE(host.panel->geometry(), QRect(1200 - 40 - 600, 800 - 28 - 20 - 400, 600, 400));
        host.panel->toggleMaximized();
        // Maximized leaves 12 on each side, 1200 - 24 = 1176, with the top at 36 and the bottom
        // edge at 760.
        QCOMPARE(host.panel->geometry(), QRect(12, 800 - 40 - 724, 1176, 724));
        QVERIFY(host.panel->resizeHandle(QuickWorkspaceGeometry::left)->isHidden());
        host.panel->toggleMaximized();
        QCOMPARE(host.panel->geometry(), QRect(560, 352, 600, 400));
        // The window shrinks: pushed in; grows: back at its place.
        host.window.resize(500, 400);
        QCOMPARE(host.panel->geometry().x(), 8);
        QCOMPARE(host.panel->geometry().width(), 484);
        host.window.resize(1200, 800);
        QCOMPARE(host.panel->geometry(), QRect(560, 352, 600, 400));
        UserDefaults::standard().remove(QLatin1String(QuickWorkspacePlacementStore::key));
    }
};

QRVN_TEST(QuickWorkspacePanelTest)
} // namespace TestFile_QuickWorkspacePanelTest

#include "QuickWorkspacePanelTest.moc"
