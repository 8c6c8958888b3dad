#include "Agent/Providers/AgentBinaryOverride.h"
#include "AgentToolHome.h"
#include "MessagesApiServer.h"
#include "Orchestration/InstalledAgentsCache.h"
#include "NewTabMenuModel.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Platform/UserDefaults.h"
#include "ProductIdentity.h"
#include "ProjectManager.h"
#include "QRVNMainMenu.h"
#include "QRVNOnboardingView.h"
#include "QRVNProjectLauncher.h"
#include "QRVNTab.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Session.h"
#include "SessionManager.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "XApp.h"
#include "XHarness.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QScrollArea>
#include <QThread>
#include <QtTest>


namespace TestFile_LaunchXTest {
// The built application on a real X server, driven only from outside: the launcher
// lists a project, a click opens its window, "+" ▸ New Terminal twice gives two shells
// that take typed commands, and a tab's "×" ends its shell. Where to click is read from
// the same widgets built in this process at the same size (they share the code and the
// fonts), since the application's widgets cannot be asked from here.
namespace {
using namespace XApp;

QString readPid(const QString &file)
{
    QFile pid(file);
    if (!pid.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = pid.readAll();
    return text.endsWith('\n') ? QString::fromUtf8(text).trimmed() : QString();
}

// A launcher of this process on the display, closed when the holder goes (opening a
// project closes it before that).
struct ShownLauncher
{
    explicit ShownLauncher(QRVNProjectLauncher::OnSelect onSelect)
        : launcher(new QRVNProjectLauncher(std::move(onSelect), {}, {}))
        , window(launcher->window())
    {
        window->show();
    }
    ~ShownLauncher()
    {
        if (window)
            window->close();
    }
    QRVNProjectLauncher *launcher;
    QPointer<QWidget> window;
};

QString noTmuxBin()
{
    const QString bin = TestHome::makeDir(QStringLiteral("launch-no-tmux"));
    QFile tmux(bin + QStringLiteral("/tmux"));
    if (tmux.open(QIODevice::WriteOnly)) {
        tmux.write("#!/bin/sh\nexit 1\n");
        tmux.close();
        tmux.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    return bin;
}

// The application with this test's HOME. Terminal tabs of one folder share the folder's
// tmux session when tmux is there; a failing tmux first on the PATH gives each tab a shell
// of its own.
QProcessEnvironment appEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), TestHome::path());
    environment.insert(QStringLiteral("PATH"), noTmuxBin() + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    return environment;
}

// The built application, ended when the test leaves.
struct AppProcess
{
    QProcess process;

    bool start(const QProcessEnvironment &environment)
    {
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(QStringLiteral(QRVN_APP_EXECUTABLE), {});
        return process.waitForStarted(30000);
    }
    // Ended as the system ends it, so it quits in order: a killed run would leave its crash
    // marker, and the next test's launch would rightly offer a crash report over its window.
    ~AppProcess()
    {
        process.terminate();
        if (!process.waitForFinished(30000)) {
            process.kill();
            process.waitForFinished(30000);
        }
    }
};

// A process's environment as /proc shows it. In the middle of an exec it shows none for
// a moment; the tab's login shell execs the interactive one, and the tab seemed to close.
QByteArray environmentOf(qint64 pid)
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        if (!environ.open(QIODevice::ReadOnly))
            return {};
        if (const QByteArray text = environ.readAll(); !text.isEmpty())
            return text;
        QThread::msleep(10);
    }
    return {};
}

// The tabs with a living process below `root`, told apart by the session id every tab's
// processes carry and by their terminal, so a test knows when a new tab's shell exists.
// Counting processes alone is fooled by the application's short-lived children (the
// dependency check's login shells, git), and a session id alone by the login shell that
// learns a new tab's PATH before the tab starts: it carries the id, but no terminal of
// its own, and its end looked like the tab closing again.
int tabsBelow(qint64 root)
{
    struct Process
    {
        qint64 pid = 0;
        QByteArray terminal;
    };
    QMultiHash<qint64, Process> children;
    QByteArray rootTerminal;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // After the name: state, parent, process group, session, terminal.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 5)
            continue;
        if (pid == root)
            rootTerminal = fields.at(4);
        if (fields.at(0) != "Z")
            children.insert(fields.at(1).toLongLong(), Process{pid, fields.at(4)});
    }
    QSet<QByteArray> sessions;
    QList<qint64> pending{root};
    while (!pending.isEmpty()) {
        for (const Process &child : children.values(pending.takeFirst())) {
            pending.append(child.pid);
            if (child.terminal == "0" || child.terminal == rootTerminal)
                continue;
            for (const QByteArray &variable : environmentOf(child.pid).split('\0')) {
                if (variable.startsWith("QRVN_SESSION_ID="))
                    sessions.insert(variable);
            }
        }
    }
    return int(sessions.size());
}

int visibleWindowsOf(qint64 pid)
{
    const QString ids = runText({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"), QString::number(pid)});
    return ids.isEmpty() ? 0 : int(ids.split(QLatin1Char('\n')).size());
}

// Everything the application's terminal traces hold so far.
QString traces()
{
    QString all;
    const QDir diag(ProductIdentity::current().configDirPath() + QStringLiteral("/diag"));
    for (const QString &name : diag.entryList({QStringLiteral("pty-*.log")}, QDir::Files)) {
        QFile file(diag.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            all += QString::fromUtf8(file.readAll());
    }
    return all;
}

bool copyFile(const QString &from, const QString &to)
{
    QDir().mkpath(QFileInfo(to).absolutePath());
    QFile::remove(to);
    return QFile::copy(from, to);
}

QPushButton *addButtonOf(QRVNTerminalPane *pane)
{
    for (QPushButton *button : pane->findChildren<QPushButton *>()) {
        if (button->text() == QLatin1String("+"))
            return button;
    }
    return nullptr;
}
}

class LaunchXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X("LaunchXTest"); }

    // A returning owner opens a listed project; a new one starts from an empty HOME (no
    // settings, no projects, nothing acknowledged) and opens a folder through the
    // launcher's "Open Project…". Either way every click of the first minutes answers.
    void launcherToTwoShells_data()
    {
        QTest::addColumn<bool>("firstRun");
        QTest::newRow("first run from an empty HOME") << true;
        QTest::newRow("returning owner") << false;
    }
    void launcherToTwoShells()
    {
        QRVN_ONLY_UNDER_X();
        QFETCH(bool, firstRun);
        QApplication::setQuitOnLastWindowClosed(false);
        const QString shots = firstRun ? QStringLiteral("first-run-") : QString();
        const QString project =
            TestHome::makeDir(firstRun ? QStringLiteral("x-first-project") : QStringLiteral("x-launch-project"));
        QProcessEnvironment environment = appEnvironment();
        if (firstRun) {
            environment.insert(QStringLiteral("HOME"), TestHome::makeDir(QStringLiteral("x-empty-home")));
        } else {
            // The application reads this HOME's settings and project list.
            UserDefaults::standard().setValue(QLatin1String(QRVNWindowController::onboardingShownKey), true);
            ProjectManager::shared().addProject(project);
            ProjectManager::shared().save();
        }

        AppProcess app;
        QVERIFY(app.start(environment));

        std::optional<XWindow> launcherWindow;
        QTRY_VERIFY_WITH_TIMEOUT((launcherWindow = findWindow(QStringLiteral("^Quorvane$"))).has_value(), 60000);
        QCOMPARE(launcherWindow->geometry.size(), QSize(QRVNProjectLauncher::windowWidth, QRVNProjectLauncher::windowHeight));
        QTest::qWait(500);
        QVERIFY(XHarness::screenshot(shots + QStringLiteral("launcher")));

        QRVNProjectLauncher mirror({}, {}, {});
        QVERIFY(showMirror(mirror.window()));
        if (firstRun) {
            // "Open Project…", then the folder's path typed into the dialog's name field.
            AccentButton *open = nullptr;
            for (AccentButton *button : mirror.window()->findChildren<AccentButton *>()) {
                if (button->title() == QStringLiteral("Open Project…"))
                    open = button;
            }
            QVERIFY(open);
            QVERIFY(XHarness::click(launcherWindow->geometry.topLeft() + centreIn(open, mirror.window())));
            QTRY_VERIFY_WITH_TIMEOUT(findWindow(QStringLiteral("^Open Project$")).has_value(), 30000);
            QTest::qWait(800);
            QVERIFY(XHarness::screenshot(shots + QStringLiteral("open-dialog")));
            QVERIFY(XHarness::type(project));
            QVERIFY(XHarness::key(QStringLiteral("Return")));
        } else {
            // The project's row, placed as this process places it.
            QCOMPARE(mirror.rows().size(), 1);
            QCOMPARE(mirror.rows().first()->name(), QFileInfo(project).fileName());
            const QPoint row = centreIn(mirror.rows().first(), mirror.window());
            QVERIFY(XHarness::click(launcherWindow->geometry.topLeft() + QPoint(row.x() - 60, row.y())));
        }

        std::optional<XWindow> projectWindow;
        QTRY_VERIFY_WITH_TIMEOUT((projectWindow = findWindow(QFileInfo(project).fileName())).has_value(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!findWindow(QStringLiteral("^Quorvane$")).has_value(), 30000);
        QTest::qWait(800);
        QVERIFY(XHarness::screenshot(shots + QStringLiteral("project-window")));

        // The same window in this process, at the same size, with the same two tabs.
        QRVNWindowController controller;
        SessionManager *manager = controller.sessionManager();
        manager->setProjectDir(project);
        SessionManager::Environment mirrorEnvironment;
        for (const QString &key : environment.keys())
            mirrorEnvironment.insert(key, environment.value(key));
        manager->setParentEnvironment(mirrorEnvironment);
        QWidget *window = controller.window();
        QVERIFY(showMirror(window, projectWindow->geometry.size()));
        QRVNTerminalPane *pane = controller.terminalPane();
        QPushButton *add = addButtonOf(pane);
        QVERIFY(add);
        const QPoint origin = projectWindow->geometry.topLeft();
        const QPoint plus = centreIn(add, window);
        const QPoint content = pane->mapTo(window, pane->rect().center());
        if (firstRun) {
            // A new owner's first window opens under the dependency checklist; its Continue
            // hands the window back. The mirror checks the same login shell, so its rows,
            // and with them the button, stand where the application's do.
            QRVNOnboardingView *checklist = controller.onboarding();
            checklist->present(QStringLiteral("Continue"));
            QTRY_VERIFY_WITH_TIMEOUT(!checklist->isChecking(), 60000);
            QTest::qWait(1000); // the application's own check, begun earlier, is in by now
            QVERIFY(XHarness::screenshot(shots + QStringLiteral("checklist")));
            QVERIFY(XHarness::click(origin + centreIn(checklist->continueButton(), window)));
            checklist->continueButton()->click();
            QTest::qWait(500);
        }

        // Waits for the menu's window to map before choosing, and for the new shell.
        auto newTerminal = [&](const QString &screenshot) {
            const int windows = visibleWindowsOf(app.process.processId());
            const int tabs = tabsBelow(app.process.processId());
            QVERIFY(XHarness::click(origin + plus));
            QTRY_VERIFY_WITH_TIMEOUT(visibleWindowsOf(app.process.processId()) > windows, 30000);
            QTest::qWait(300);
            if (!screenshot.isEmpty())
                QVERIFY(XHarness::screenshot(screenshot));
            // "New Terminal" is the menu's first item.
            QVERIFY(XHarness::key(QStringLiteral("Down")));
            QVERIFY(XHarness::key(QStringLiteral("Return")));
            QTRY_VERIFY_WITH_TIMEOUT(tabsBelow(app.process.processId()) > tabs, 60000);
        };
        auto typeInto = [&](const QString &command) {
            return XHarness::type(command) && XHarness::key(QStringLiteral("Return"));
        };

        newTerminal(shots + QStringLiteral("new-tab-menu"));
        if (QTest::currentTestFailed())
            return;
        QTest::qWait(500);
        QVERIFY(XHarness::click(origin + content));
        QVERIFY(typeInto(QStringLiteral("echo $$ > one.pid")));
        QTRY_VERIFY_WITH_TIMEOUT(!readPid(project + QStringLiteral("/one.pid")).isEmpty(), 60000);

        newTerminal(QString());
        if (QTest::currentTestFailed())
            return;
        QTest::qWait(1000);
        QVERIFY(XHarness::click(origin + content));
        QVERIFY(typeInto(QStringLiteral("echo $$ > two.pid")));
        QTRY_VERIFY_WITH_TIMEOUT(!readPid(project + QStringLiteral("/two.pid")).isEmpty(), 60000);
        const QString one = readPid(project + QStringLiteral("/one.pid"));
        const QString two = readPid(project + QStringLiteral("/two.pid"));
        QVERIFY2(one != two, qPrintable(one + " " + two));

        // The mirror gets the same two tabs, so their places are known.
        pane->openTerminalTab();
        pane->openTerminalTab();
        QTRY_COMPARE(pane->tabViews().size(), 2);
        QTest::qWait(300);
        QRVNTab *first = pane->tabViews().at(0);
        QRVNTab *second = pane->tabViews().at(1);
        const QPoint firstTitle = first->title()->mapTo(window, QPoint(6, first->title()->height() / 2));
        const QPoint secondClose = centreIn(second->closeButton(), window);

        QVERIFY(XHarness::click(origin + firstTitle));
        QTest::qWait(1000);
        QVERIFY(XHarness::screenshot(shots + QStringLiteral("two-shell-tabs")));
        QVERIFY(XHarness::click(origin + content));
        QVERIFY(typeInto(QStringLiteral("echo $$ > again.pid")));
        QTRY_VERIFY_WITH_TIMEOUT(!readPid(project + QStringLiteral("/again.pid")).isEmpty(), 60000);
        QCOMPARE(readPid(project + QStringLiteral("/again.pid")), one);

        QVERIFY(QFile::exists(QStringLiteral("/proc/") + two));
        QVERIFY(XHarness::click(origin + secondClose));
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(QStringLiteral("/proc/") + two), 60000);
        QVERIFY(QFile::exists(QStringLiteral("/proc/") + one));

        // The mirror's shells end with its window.
        window->close();
    }

    // "+" ▸ "New Claude Code Session" runs the real Claude Code in the application, and a
    // prompt typed into its tab gets the scripted model's reply.
    void launcherToClaudeTab()
    {
        QRVN_ONLY_UNDER_X();
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        QApplication::setQuitOnLastWindowClosed(false);
        MessagesApiServer model;
        QVERIFY(model.start());
        const QString reply = QStringLiteral("Scripted reply 7f3a from the model");
        model.addReply(ModelReply::say(reply));

        // The application's HOME is this process's: Claude Code finds its settings (the
        // model server, the approved key, the trusted folder) there.
        const QString project = TestHome::makeDir(QStringLiteral("x-claude-project"));
        const AgentToolHome::Launch launch = AgentToolHome::prepareClaude(project, model.baseUrl());
        AgentToolHome::claudeManagerEnvironment(launch);
        QVERIFY(copyFile(launch.home + QStringLiteral("/.claude.json"), TestHome::path() + QStringLiteral("/.claude.json")));
        QVERIFY(copyFile(launch.home + QStringLiteral("/.claude/settings.json"),
                         TestHome::path() + QStringLiteral("/.claude/settings.json")));
        AgentBinaryOverride::set(tools.claude, QStringLiteral("claude"));
        auto dropOverride = qScopeGuard([] { AgentBinaryOverride::set(std::nullopt, QStringLiteral("claude")); });
        // Only Claude Code is installed here: the menu's entries are known before the
        // application's version probe answers.
        UserDefaults::standard().setValue(InstalledAgentsCache::lastObservedKey(QStringLiteral("claude")), true);
        for (const char *other : {"codex", "grok"})
            UserDefaults::standard().setValue(InstalledAgentsCache::lastObservedKey(QLatin1String(other)), false);
        UserDefaults::standard().setValue(QLatin1String(QRVNWindowController::onboardingShownKey), true);
        ProjectManager::shared().addProject(launch.projectDir);
        ProjectManager::shared().save();

        // The terminal trace shows from outside when Claude Code waits for input and what
        // reached its screen.
        QProcessEnvironment environment = appEnvironment();
        environment.insert(QStringLiteral("QRVN_PTY_TRACE"), QStringLiteral("1"));
        AppProcess app;
        QVERIFY(app.start(environment));
        // Kept beside the screenshots, for a run that fails.
        auto keepTrace = qScopeGuard([] {
            QFile kept(XHarness::artifactsDir() + QStringLiteral("/claude-tab-trace.log"));
            if (kept.open(QIODevice::WriteOnly | QIODevice::Truncate))
                kept.write(traces().toUtf8());
        });

        std::optional<XWindow> launcherWindow;
        QTRY_VERIFY_WITH_TIMEOUT((launcherWindow = findWindow(QStringLiteral("^Quorvane$"))).has_value(), 60000);
        QRVNProjectLauncher mirror({}, {}, {});
        QVERIFY(showMirror(mirror.window()));
        LauncherRow *row = nullptr;
        for (LauncherRow *candidate : mirror.rows()) {
            if (candidate->name() == QFileInfo(launch.projectDir).fileName())
                row = candidate;
        }
        QVERIFY(row);
        const QPoint rowCentre = centreIn(row, mirror.window());
        QVERIFY(XHarness::click(launcherWindow->geometry.topLeft() + QPoint(rowCentre.x() - 60, rowCentre.y())));

        std::optional<XWindow> projectWindow;
        QTRY_VERIFY_WITH_TIMEOUT((projectWindow = findWindow(QStringLiteral("x-claude-project"))).has_value(), 60000);
        QRVNWindowController controller;
        QWidget *window = controller.window();
        QVERIFY(showMirror(window, projectWindow->geometry.size()));
        QRVNTerminalPane *pane = controller.terminalPane();
        QPushButton *add = addButtonOf(pane);
        QVERIFY(add);
        const QPoint origin = projectWindow->geometry.topLeft();

        // The menu's keyboard walk skips separators: the Claude Code entry's place among
        // the others is the number of "Down" presses that reach it.
        int downs = 0;
        const QList<NewTabMenuEntry> entries = NewTabMenuModel::entries({AgentRegistry::provider(QStringLiteral("claude"))});
        for (const NewTabMenuEntry &entry : entries) {
            if (entry.kind == NewTabMenuEntry::Kind::separator)
                continue;
            ++downs;
            if (entry.kind == NewTabMenuEntry::Kind::agentSession)
                break;
        }
        QCOMPARE(entries.at(downs).title, QStringLiteral("New Claude Code Session"));
        const int windows = visibleWindowsOf(app.process.processId());
        QVERIFY(XHarness::click(origin + centreIn(add, window)));
        QTRY_VERIFY_WITH_TIMEOUT(visibleWindowsOf(app.process.processId()) > windows, 30000);
        QTest::qWait(300);
        for (int i = 0; i < downs; ++i)
            QVERIFY(XHarness::key(QStringLiteral("Down")));
        QVERIFY(XHarness::key(QStringLiteral("Return")));

        // Claude Code is ready for input once its tab's state says so.
        QTRY_VERIFY2_WITH_TIMEOUT(traces().contains(QStringLiteral("userInput")), qPrintable(traces().right(2000)), 90000);
        QVERIFY(XHarness::click(origin + pane->mapTo(window, pane->rect().center())));
        QVERIFY(XHarness::type(QStringLiteral("Say the scripted words")));
        QVERIFY(XHarness::key(QStringLiteral("Return")));
        QTRY_VERIFY_WITH_TIMEOUT(!model.scriptedRequests().isEmpty(), 60000);
        QVERIFY(MessagesApiServer::lastUserText(model.scriptedRequests().first()).contains(QStringLiteral("Say the scripted words")));
        // The reply is in Claude Code's transcript, and the tab's screen showed it when the
        // turn ended: the window read the pty to the end.
        const QDir transcripts(TestHome::path() + QStringLiteral("/.claude/projects/")
                               + AgentToolHome::claudeProjectFolderName(launch.projectDir));
        auto transcriptText = [&transcripts] {
            QString all;
            for (const QString &name : transcripts.entryList({QStringLiteral("*.jsonl")}, QDir::Files)) {
                QFile file(transcripts.filePath(name));
                if (file.open(QIODevice::ReadOnly))
                    all += QString::fromUtf8(file.readAll());
            }
            return all;
        };
        QTRY_VERIFY_WITH_TIMEOUT(transcriptText().contains(reply), 60000);
        auto tracedScreens = [] {
            QStringList screens;
            for (const QString &line : traces().split(QLatin1Char('\n'))) {
                if (line.contains(QStringLiteral(" SCREEN ")))
                    screens << line;
            }
            return screens;
        };
        // A turn drawn in one read never shows the monitor a busy state, and leaves no
        // turn-end screen; the owner's next Return keeps the screen in the trace either
        // way, and it must show the reply.
        QVERIFY(XHarness::key(QStringLiteral("Return")));
        QTRY_VERIFY2_WITH_TIMEOUT(!tracedScreens().filter(reply).isEmpty(), qPrintable(traces().right(3000)), 30000);
        QTest::qWait(1000);
        QVERIFY(XHarness::screenshot(QStringLiteral("claude-tab")));
        window->close();
    }

    // The launcher from the keyboard alone: the most recent project has the focus, Tab
    // goes down the rows and their remove buttons to the buttons below, and Return or
    // space does what a click does.
    void launcherByKeyboard_data()
    {
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("opened");
        QTest::addColumn<QStringList>("listed");
        const QStringList both{QStringLiteral("two"), QStringLiteral("one")};
        QTest::newRow("Return opens the most recent") << QStringLiteral("Return") << QStringLiteral("two") << both;
        QTest::newRow("space opens the most recent") << QStringLiteral("space") << QStringLiteral("two") << both;
        QTest::newRow("Tab past the remove button to the next row")
            << QStringLiteral("Tab Tab Return") << QStringLiteral("one") << both;
        QTest::newRow("the remove button by key, then the row left")
            << QStringLiteral("Tab space Return") << QStringLiteral("one") << QStringList{QStringLiteral("one")};
        QTest::newRow("back from the first row to Connect and on round") << QStringLiteral("shift+Tab Tab Return")
                                                                        << QStringLiteral("two") << both;
    }
    void launcherByKeyboard()
    {
        QRVN_ONLY_UNDER_X();
        QFETCH(QString, keys);
        QFETCH(QString, opened);
        QFETCH(QStringList, listed);
        const QHash<QString, QString> paths{{TestHome::makeDir(QStringLiteral("x-keys-one")), QStringLiteral("one")},
                                            {TestHome::makeDir(QStringLiteral("x-keys-two")), QStringLiteral("two")}};
        ProjectManager::shared().addProject(paths.key(QStringLiteral("one")));
        ProjectManager::shared().addProject(paths.key(QStringLiteral("two")));
        QStringList selected;
        const ShownLauncher shown([&selected](const QString &path) { selected.append(path); });
        QRVNProjectLauncher *launcher = shown.launcher;
        QVERIFY(XHarness::focus(*shown.window));
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(launcher->rows().first()));
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("launcher-keyboard-focus")));
        // Each key moves the focus, removes a row or opens a project: the next one is sent
        // once that happened, however slowly the window gets its events.
        for (const QString &key : keys.split(QLatin1Char(' '))) {
            const QWidget *focusBefore = QApplication::focusWidget();
            const qsizetype rowsBefore = launcher->rows().size();
            const qsizetype selectedBefore = selected.size();
            QVERIFY(XHarness::key(key));
            QTRY_VERIFY_WITH_TIMEOUT(selected.size() != selectedBefore || !shown.window
                                         || QApplication::focusWidget() != focusBefore
                                         || launcher->rows().size() != rowsBefore,
                                     15000);
        }
        QTRY_COMPARE(selected.size(), 1);
        QCOMPARE(paths.value(selected.first()), opened);
        QStringList names;
        for (const ProjectManager::Project &known : ProjectManager::shared().projects()) {
            if (paths.contains(known.path))
                names.append(paths.value(known.path));
        }
        QCOMPARE(names, listed);
        QTRY_VERIFY(!shown.window);
    }
};

// The launcher on a screen of 720×450 points, which is what a 1440×900 screen at twice
// the scale gives: the whole window, its title bar and both buttons stay on the screen,
// and the list scrolls instead.
class LauncherSmallScreenXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X_ON_SCREEN("LauncherSmallScreenXTest", 720, 450); }

    void wholeOnTheScreen()
    {
        QRVN_ONLY_UNDER_X();
        const QSize screen(720, 450);
        for (const char *name : {"x-small-one", "x-small-two", "x-small-three", "x-small-four"})
            ProjectManager::shared().addProject(TestHome::makeDir(QString::fromLatin1(name)));
        const ShownLauncher shown({});
        QRVNProjectLauncher *launcher = shown.launcher;
        QWidget *window = shown.window;
        QVERIFY(XHarness::focus(*window));
        // The window manager frames it, then it fits itself inside: room for a title bar
        // above the window, and nothing past the screen's edges.
        QRect client;
        const auto onScreen = [&] {
            const std::optional<XWindow> placed = findWindow(QStringLiteral("^Quorvane$"));
            client = placed ? placed->geometry : QRect();
            return placed && client.top() >= 16 && client.left() >= 0 && client.right() < screen.width()
                && client.bottom() < screen.height();
        };
        QTRY_VERIFY2_WITH_TIMEOUT(onScreen(), qPrintable(QStringLiteral("launcher at %1,%2 %3x%4")
                                                            .arg(client.x()).arg(client.y())
                                                            .arg(client.width()).arg(client.height())),
                                  15000);
        QVERIFY(XHarness::screenshot(QStringLiteral("launcher-720x450")));
        for (QWidget *button : {static_cast<QWidget *>(launcher->openProjectButton()),
                                static_cast<QWidget *>(launcher->connectRemoteButton())}) {
            const QRect inWindow(button->mapTo(window, QPoint(0, 0)), button->size());
            QVERIFY2(window->rect().contains(inWindow), qPrintable(button->accessibleName()));
        }
        QVERIFY(!launcher->rows().first()->visibleRegion().isEmpty());
    }
};

QRVN_TEST(LaunchXTest)
QRVN_TEST(LauncherSmallScreenXTest)
} // namespace TestFile_LaunchXTest

#include "LaunchXTest.moc"
