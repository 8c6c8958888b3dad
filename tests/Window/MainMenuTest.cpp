#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "AppSettings.h"
#include "HeadlessTab.h"
#include "Orchestration/InstalledAgentsCache.h"
#include "Platform/UrlOpener.h"
#include "Platform/UserDefaults.h"
#include "QRVNAppDelegate.h"
#include "QRVNFileEditor.h"
#include "QRVNMainMenu.h"
#include "QRVNProjectLauncher.h"
#include "QRVNRestartCrownPanel.h"
#include "QRVNRightColumn.h"
#include "QRVNSidebar.h"
#include "QRVNTerminalPane.h"
#include "QRVNToolkitOutputWindow.h"
#include "QRVNWindowController.h"
#include "Remote/HostProjectLink.h"
#include "RestartCrownCoordinator.h"
#include "ScriptedDialogPresenter.h"
#include "ScriptedHostClient.h"
#include "Session.h"
#include "SessionManager.h"
#include "TestHome.h"
#include "ShownToolTip.h"
#include "TestRegistry.h"
#include "ToolkitManager.h"
#include "Updates/QRVNRollbackStore.h"
#include "Updates/QRVNUpdateCoordinator.h"
#include "WatchdogManager.h"
#include "WatchdogStore.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QJsonArray>
#include <QFileInfo>
#include <QDir>
#include <QKeySequence>
#include <QJsonObject>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScopeGuard>
#include <QVBoxLayout>
#include <QtTest>

#include <atomic>

namespace TestFile_MainMenuTest {
namespace {
// A cache whose probe finds the agents listed in `installed` at the time it runs.
struct Agents
{
    // Held through a shared pointer because the probe function keeps its own copy of that pointer.
    // A test that assigns to *installed therefore changes what the next probe() finds, without
    // building a new cache.
    std::shared_ptr<QStringList> installed;
    // Menus and panes receive this as a plain pointer, so the Agents object has to outlive them.
    // The tests declare it before the bar or window that uses it, and C++ destroys locals in
    // reverse order.
    std::unique_ptr<InstalledAgentsCache> cache;

    // Probes once before returning, so a menu built from the cache straight afterwards already
    // sees the agents given here.
    explicit Agents(const QStringList &initially)
        : installed(std::make_shared<QStringList>(initially))
    {
        // Read once and captured by value, so the cache's clock stands still: however long a test
        // runs, each call of the clock function returns this same instant.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // Only the probe and the clock give the cache real answers. The other callbacks do
        // nothing, return an empty optional or drop what they are given, so nothing is remembered
        // outside this object.
        cache = std::make_unique<InstalledAgentsCache>(
            15,
            [list = installed](const InstalledAgentsCache::Agents &agents) {
                AgentVersionProbe::Outcomes outcomes;
                // Each agent passed in gets an outcome, not only the installed ones. With the list
                // {"grok"}, claude is recorded as {false, nullopt} and grok as {true, nullopt}.
                for (const auto &agent : agents)
                    outcomes.insert(agent->id(), {list->contains(agent->id()), std::nullopt});
                return outcomes;
            },
            [](const AgentProvider &) {}, [now] { return now; }, [](const QString &) { return std::optional<bool>(); },
            [](const QString &, bool) {});
        probe();
    }
    // Refreshes the cache and runs the event loop until the callback reports completion, for at
    // most 30 seconds. On a timeout the macro records the failure and returns from this helper
    // only; the calling test carries on.
    void probe()
    {
        bool done = false;
        cache->refresh(AgentRegistry::all(), [&done] { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, 30000);
    }
};

// A menu's entries as "Title\tKey" ("-" for a separator), hidden ones included.
QStringList entries(const QMenu *menu)
{
    // The action's text is taken whole, so a comparison also checks the key spelled after the tab.
    // Visibility is not consulted, which is why tests of hidden items ask isVisible() themselves.
    QStringList list;
    for (const QAction *action : menu->actions())
        list << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return list;
}

// Returns the first menu with this exact title, or null if there is none. Most callers use the
// result without a check, so the title they pass has to exist on the bar.
QMenu *menuTitled(const QMenuBar &bar, const QString &title)
{
    for (QAction *action : bar.actions()) {
        if (action->menu() && action->menu()->title() == title)
            return action->menu();
    }
    return nullptr;
}

// Compares only the part before the tab, so "Save" finds "Save\tCtrl+S" and callers need not know
// whether an item has a key at the moment. The first match wins, and null means there is none.
QAction *itemTitled(const QMenu *menu, const QString &title)
{
    for (QAction *action : menu->actions()) {
        if (action->text().section(QLatin1Char('\t'), 0, 0) == title)
            return action;
    }
    return nullptr;
}

// The new-session items of the pane's "+" menu, as the File menu spells them.
QStringList plusMenuAgentItems(QRVNTerminalPane &pane)
{
    // The unique_ptr takes ownership of the menu built for this call, so its actions die at the
    // end of the function. That is why the texts are copied out and no action pointer is returned.
    std::unique_ptr<QMenu> menu(pane.makeNewTabMenu());
    QStringList list;
    for (const QAction *action : menu->actions()) {
        // The filter works on the title without its key but keeps the full text. "New Codex
        // Session\tCtrl+Shift+T" passes and is kept with its key, while "New Duty Session" and
        // titles containing "Orchestrator" are dropped even though they fit the pattern.
        const QString title = action->text().section(QLatin1Char('\t'), 0, 0);
        if (title.startsWith(QLatin1String("New ")) && title.endsWith(QLatin1String(" Session"))
            && title != QLatin1String("New Duty Session") && !title.contains(QLatin1String("Orchestrator")))
            list << action->text();
    }
    return list;
}

// Tells the agents' items from the rest of the File menu by their non-empty string data, not by
// title. An item of another kind that was given string data would turn up in this list.
QStringList fileMenuAgentItems(const QMenuBar &bar)
{
    QStringList list;
    for (const QAction *action : menuTitled(bar, QStringLiteral("File"))->actions()) {
        if (!action->data().toString().isEmpty())
            list << action->text();
    }
    return list;
}

// Shows the window, asks for activation and waits until the window system grants it. The wait
// matters because the menu picks its target by the window in front. A failed check ends only this
// helper, not the test that called it.
void activate(QWidget *window)
{
    window->show();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
}

// The owner's own toolkit file, as they would save it.
void writeGlobalToolkit(const QByteArray &text)
{
    // The folder is created first because opening a file for writing does not create its parents.
    // The file is closed on return, so the whole text is on disk for the next loadConfig().
    // Nothing is reloaded here: a window whose commands should change needs that call.
    QFile file(ToolkitManager::globalConfigPath());
    QVERIFY(QDir().mkpath(QFileInfo(file).path()));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(text), text.size());
}

// An update coordinator whose two answers are plain fields, so a test can put the menu in the
// "update held" state without any update existing.
struct HeldUpdate : QRVNUpdateCoordinator
{
    bool held = false;
    // No value means that there is no status line, which is a different case from an empty text.
    std::optional<QString> line;
    std::function<void()> installHandler() const override
    {
        // Both results are std::function objects, but they differ when tested as a condition: the
        // one wrapping the empty lambda counts as true, the default-constructed one as false.
        return held ? std::function<void()>([] {}) : std::function<void()>();
    }
    std::optional<QString> pendingStatusLine() const override { return line; }
};

// A snapshot store that hands back exactly the list the test filled, in the same order, without
// looking at a disk.
struct Snapshots : QRVNRollbackStore
{
    QList<Snapshot> list;
    QList<Snapshot> availableSnapshots() const override { return list; }
};

// Keeps the URLs it is asked to open and reports success, so no desktop application starts. The
// callback passed as second argument is not invoked.
struct RecordingOpener : UrlOpener
{
    QList<QUrl> opened;
    bool open(const QUrl &url, const std::function<void()> &) override
    {
        opened << url;
        return true;
    }
};

// A restart coordinator whose permission is a flag and whose begin() only counts. A test can thus
// tell that the menu item reached it, and how often, without a crown being restarted.
struct RestartableCrown : RestartCrownCoordinator
{
    using RestartCrownCoordinator::RestartCrownCoordinator;
    bool restartable = false;
    int begun = 0;
    bool canRestart() const override { return restartable; }
    void begin() override { ++begun; }
};
}

// Qt Test runs the private slots in the order they are declared, and a slot with a matching _data
// function once per row. Window controllers live on the test's stack and are gone when it returns,
// which noProjectWindow() relies on when it demands that no controller is left.
class MainMenuTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The tests open and close many windows. Without this, closing the last one would ask the
        // application to quit while later tests still need its event loop.
        QApplication::setQuitOnLastWindowClosed(false);
        // Written before the first window controller of the run is built, so the controllers find
        // the key already set.
        UserDefaults::standard().setValue(QLatin1String(QRVNWindowController::onboardingShownKey), true);
    }

    // Menus in their order, with their items, separators and Linux key spellings.
    void layout_data()
    {
        // Each row gives one menu in full, hidden items included. Toolkit and Watchdogs have no
        // row because their entries depend on the window in front; their own tests read them after
        // opening them.
        QTest::addColumn<QString>("menu");
        QTest::addColumn<QStringList>("items");
        QTest::newRow("application") << "Quorvane"
                                     << QStringList{"About Quorvane", "Check for Updates…", "Install Update Now",
                                                    "Roll Back…", "-", "Settings…\tCtrl+Shift+,", "Remote Hosts…", "-",
                                                    "Quit Quorvane\tCtrl+Shift+Q"};
        QTest::newRow("Edit") << "Edit"
                              << QStringList{"Undo\tCtrl+Z", "Redo\tCtrl+Shift+Z", "-", "Cut\tCtrl+X",
                                             "Copy\tCtrl+C", "Paste\tCtrl+V", "Select All\tCtrl+A"};
        // All three agents count as installed here, so the first two carry the two session keys
        // and the third has none. The key spellings would sit on other items with fewer agents.
        QTest::newRow("File") << "File"
                              << QStringList{"New Window\tCtrl+Shift+Alt+N",
                                             "Open Project…\tCtrl+Shift+O",
                                             "Save\tCtrl+S",
                                             "-",
                                             "Command Palette…\tCtrl+Shift+K",
                                             "-",
                                             "New Claude Code Session\tCtrl+Shift+T",
                                             "New Codex Session\tCtrl+Shift+Alt+T",
                                             "New Grok Build Session",
                                             "New Session with Worktree\tCtrl+Shift+N",
                                             "-",
                                             "Close Session\tCtrl+Shift+W",
                                             "Close Project on Host…"};
        QTest::newRow("View") << "View"
                              << QStringList{"Toggle Dashboard\tCtrl+Shift+D", "Toggle Sidebar\tCtrl+Shift+\\",
                                             "Quick Workspace\tCtrl+Shift+Alt+A", "-", "Crown as Chat"};
        QTest::newRow("Session") << "Session"
                                 << QStringList{"New Duty Session", "-", "Rename Session", "Restart Session",
                                                "Hide Session", "Hidden Sessions…", "-", "Restart Crown…"};
        QTest::newRow("Agents") << "Agents"
                                << QStringList{"Claude Binary…", "Codex Binary…", "Grok Binary…", "-",
                                               "Check Dependencies…"};
        QTest::newRow("Help") << "Help" << QStringList{"About Quorvane"};
    }
    void layout()
    {
        QFETCH(QString, menu);
        QFETCH(QStringList, items);
        Agents agents({"claude", "codex", "grok"});
        QMenuBar bar;
        new QRVNMainMenu(&bar, agents.cache.get());
        QStringList titles;
        for (const QAction *action : bar.actions())
            titles << action->menu()->title();
        // Checked before the single menu is looked up. Each row names one of these titles, so once
        // this passes menuTitled() below cannot return null.
        QCOMPARE(titles, (QStringList{"Quorvane", "Edit", "File", "View", "Session", "Agents", "Toolkit", "Watchdogs",
                                      "Help"}));
        QCOMPARE(entries(menuTitled(bar, menu)), items);
    }

    // An item whose view this build lacks is greyed and its tooltip says why, so the menu
    // answers the click instead of covering the window with an empty view.
    void itemsOfViewsNotBuiltSayWhy_data()
    {
        QTest::addColumn<QString>("menu");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("built");
        QTest::addColumn<QString>("why");
        QTest::newRow("Quick Workspace") << "View" << "Quick Workspace" << true << QString();
        QTest::newRow("Check Dependencies") << "Agents" << "Check Dependencies…" << true << QString();
    }
    void itemsOfViewsNotBuiltSayWhy()
    {
        QFETCH(QString, menu);
        QFETCH(QString, title);
        QFETCH(bool, built);
        QFETCH(QString, why);
        Agents agents({"claude"});
        // In a project window: the launcher's bar greys what needs one.
        QRVNWindowController controller;
        QMenuBar &bar = *QRVNMainMenu::attach(controller.window(), agents.cache.get());
        QMenu *owner = menuTitled(bar, menu);
        // Opening is simulated by emitting the signal, and the item is looked up only afterwards,
        // so its enabled state is the one a user would see on opening the menu.
        Q_EMIT owner->aboutToShow();
        QAction *item = itemTitled(owner, title);
        QVERIFY(item);
        QCOMPARE(item->isEnabled(), built);
        if (!built) {
            QCOMPARE(item->toolTip(), why);
            QVERIFY(owner->toolTipsVisible());
        }
    }

    // Ctrl+Shift+T and Ctrl+Shift+Alt+T sit on the first and second installed agent in the
    // File menu exactly as in the pane's "+" menu, and move when the installed agents
    // change.
    void agentItemsFollowInstalledAgents_data()
    {
        QTest::addColumn<QStringList>("installed");
        QTest::addColumn<QStringList>("fileItems");
        QTest::newRow("all three") << QStringList{"claude", "codex", "grok"}
                                   << QStringList{"New Claude Code Session\tCtrl+Shift+T",
                                                  "New Codex Session\tCtrl+Shift+Alt+T", "New Grok Build Session"};
        // Keys go by position among the installed agents, not to fixed agents. With claude
        // missing, codex is first and gets Ctrl+Shift+T, grok is second and gets Ctrl+Shift+Alt+T.
        // The claude item stays in the menu but loses its key.
        QTest::newRow("first not installed") << QStringList{"codex", "grok"}
                                             << QStringList{"New Claude Code Session", "New Codex Session\tCtrl+Shift+T",
                                                            "New Grok Build Session\tCtrl+Shift+Alt+T"};
        QTest::newRow("one agent") << QStringList{"grok"}
                                   << QStringList{"New Claude Code Session", "New Codex Session",
                                                  "New Grok Build Session\tCtrl+Shift+T"};
        QTest::newRow("none") << QStringList{}
                              << QStringList{"New Claude Code Session", "New Codex Session", "New Grok Build Session"};
    }
    void agentItemsFollowInstalledAgents()
    {
        QFETCH(QStringList, installed);
        QFETCH(QStringList, fileItems);
        // The menu is built with all three agents and the row's list is applied only later. The
        // expected keys can therefore only come from reacting to the change, not from the first
        // build.
        Agents agents({"claude", "codex", "grok"});
        QMenuBar bar;
        new QRVNMainMenu(&bar, agents.cache.get());
        QRVNWindowController controller;
        // Pointed at the same cache as the menu bar, so that both menus answer to the same probe
        // and can be compared.
        controller.terminalPane()->setInstalledAgentsCache(agents.cache.get());

        *agents.installed = installed;
        agents.probe(); // posts "QRVNInstalledAgentsDidChange"
        QCOMPARE(fileMenuAgentItems(bar), fileItems);
        // Only items with a tab, that is with a key, are compared between the two menus. In the
        // row without installed agents both lists are empty and have to match as such.
        QStringList withKeys = fileItems.filter(QStringLiteral("\t"));
        QStringList plusWithKeys = plusMenuAgentItems(*controller.terminalPane()).filter(QStringLiteral("\t"));
        QCOMPARE(plusWithKeys, withKeys);
        // The keys are live: the first installed agent's item answers Ctrl+Shift+T.
        for (const QAction *action : menuTitled(bar, QStringLiteral("File"))->actions()) {
            // The text after the tab is only a label, so the real shortcut is checked too. Agent
            // items without a label must have no shortcut at all, or a key the menu does not show
            // would still fire.
            if (action->text().endsWith(QLatin1String("\tCtrl+Shift+T")))
                QCOMPARE(action->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_T));
            else if (!action->data().toString().isEmpty() && !action->text().contains(QLatin1Char('\t')))
                QVERIFY(action->shortcut().isEmpty());
        }
    }

    // Opening the application menu shows "Install Update Now" only with an update held,
    // titled by its status line, and "Roll Back…" only with a target, titled by it.
    void appMenuRefresh_data()
    {
        // The last two columns hold the expected titles of the two optional items; an empty one
        // means the item has to be hidden.
        QTest::addColumn<bool>("held");
        QTest::addColumn<QString>("statusLine");
        QTest::addColumn<QStringList>("snapshots");
        QTest::addColumn<QStringList>("quarantined");
        QTest::addColumn<QString>("install");
        QTest::addColumn<QString>("rollBack");
        QTest::newRow("nothing held, no snapshot") << false << "" << QStringList{} << QStringList{} << "" << "";
        QTest::newRow("held with a status line")
            << true << "Install 9.9.9 and Relaunch" << QStringList{} << QStringList{} << "Install 9.9.9 and Relaunch" << "";
        QTest::newRow("held without a status line") << true << "" << QStringList{} << QStringList{}
                                                    << "Install Update Now" << "";
        // The target is the newest snapshot that is older than the running build and not
        // quarantined. From 0.0.1 and 0.0.2 that is 0.0.2; with 0.0.2 quarantined it falls back to
        // 0.0.1. The lone 999.0.0 below offers nothing.
        QTest::newRow("older snapshot") << false << "" << QStringList{"0.0.1", "0.0.2"} << QStringList{} << ""
                                        << "Roll Back to 0.0.2…";
        QTest::newRow("newest quarantined") << false << "" << QStringList{"0.0.1", "0.0.2"} << QStringList{"0.0.2"}
                                            << "" << "Roll Back to 0.0.1…";
        QTest::newRow("only a newer snapshot") << false << "" << QStringList{"999.0.0"} << QStringList{} << "" << "";
    }
    void appMenuRefresh()
    {
        QFETCH(bool, held);
        QFETCH(QString, statusLine);
        QFETCH(QStringList, snapshots);
        QFETCH(QStringList, quarantined);
        QFETCH(QString, install);
        QFETCH(QString, rollBack);
        HeldUpdate updates;
        updates.held = held;
        // An empty column leaves the optional without a value, so the row "held without a status
        // line" covers a missing line and expects the item's default title.
        if (!statusLine.isEmpty())
            updates.line = statusLine;
        Snapshots store;
        // The path need not exist, since the test only reads the item's title and does not choose
        // it.
        for (const QString &version : snapshots)
            store.list << RollbackSnapshot{version, QStringLiteral("1"), QStringLiteral("/nowhere"),
                                           QDateTime::currentDateTimeUtc(), std::nullopt};
        UserDefaults::standard().setValue(QLatin1String(QRVNUpdateCoordinator::quarantineKey),
                                          QJsonArray::fromStringList(quarantined));
        QRVNUpdateCoordinator::setShared(&updates);
        QRVNRollbackStore::setShared(&store);
        Agents agents({});
        QMenuBar bar;
        auto *menu = new QRVNMainMenu(&bar, agents.cache.get());
        // The refresh runs on opening, not before: the state changed after the build.
        Q_EMIT menu->appMenu()->aboutToShow();
        // Undone before the first comparison on purpose: a failing QCOMPARE returns at once, and
        // the shared pointers would then still point at the two objects on this function's stack.
        // The quarantine key would also stay set for later tests.
        QRVNUpdateCoordinator::setShared(nullptr);
        QRVNRollbackStore::setShared(nullptr);
        UserDefaults::standard().remove(QLatin1String(QRVNUpdateCoordinator::quarantineKey));

        const QList<QAction *> items = menu->appMenu()->actions();
        // Positions follow the application menu's fixed order: 0 is About, 1 the update check, 2
        // the install item and 3 the rollback item. Hidden items keep their place, so the indexes
        // hold in each row. A hidden item is expected to carry its default title.
        QCOMPARE(items.at(2)->isVisible(), !install.isEmpty());
        QCOMPARE(items.at(2)->text(), install.isEmpty() ? QStringLiteral("Install Update Now") : install);
        QCOMPARE(items.at(3)->isVisible(), !rollBack.isEmpty());
        QCOMPARE(items.at(3)->text(), rollBack.isEmpty() ? QStringLiteral("Roll Back…") : rollBack);
    }

    // Toolkit: with the launcher (or any window that is not a project window) in front
    // there are no commands; with the project window in front its commands, each with its
    // command text as tooltip, run in the shared output window in the session's worktree,
    // else the project folder.
    void toolkit()
    {
        // Two separate folders, so the output of pwd tells which one a command ran in.
        const QString project = TestHome::makeDir(QStringLiteral("menu-toolkit-project"));
        const QString worktree = TestHome::makeDir(QStringLiteral("menu-toolkit-worktree"));
        // The second command writes to both output streams and ends with code 2, which lets one
        // run check that both streams are shown and that a failure is reported with its code.
        writeGlobalToolkit(R"({"commands": [{"name": "Where", "command": "pwd", "icon": "folder"},
                                            {"name": "Fail", "command": "echo out; echo err >&2; exit 2", "icon": "x"}]})");

        Agents agents({});
        QRVNWindowController controller;
        controller.sessionManager()->setProjectDir(project);
        controller.toolkitManager()->loadConfig();
        QCOMPARE(controller.toolkitManager()->commands().first().name, QStringLiteral("Where"));
        QWidget launcher;
        auto *layout = new QVBoxLayout(&launcher);
        layout->addWidget(new QLabel(QStringLiteral("launcher")));
        QMenuBar *bar = QRVNMainMenu::attach(&launcher, agents.cache.get());
        QRVNMainMenu *menu = QRVNMainMenu::of(bar);
        QVERIFY(menu);
        QCOMPARE(layout->menuBar(), bar);

        // The project window is in front first and the launcher second. The empty list that
        // follows thus shows that the window now in front decides, not the project window used
        // last.
        activate(controller.window());
        activate(&launcher);
        Q_EMIT menu->toolkitMenu()->aboutToShow();
        QCOMPARE(entries(menu->toolkitMenu()),
                 (QStringList{"No toolkit commands", "-", "Edit toolkit.json…", "Reload Toolkit"}));
        QVERIFY(!menu->toolkitMenu()->actions().first()->isEnabled());

        // The menu object is still the launcher's, yet it now lists the project's commands: the
        // commands come from the window in front, not from the window the bar is attached to.
        activate(controller.window());
        Q_EMIT menu->toolkitMenu()->aboutToShow();
        const QList<QAction *> items = menu->toolkitMenu()->actions();
        QCOMPARE(entries(menu->toolkitMenu()).mid(0, 2), (QStringList{"Where", "Fail"}));
        // The last three entries are a fixed tail whatever the number of commands, so they are
        // addressed from the end of the list.
        QCOMPARE(entries(menu->toolkitMenu()).mid(items.size() - 3),
                 (QStringList{"-", "Edit toolkit.json…", "Reload Toolkit"}));
        QCOMPARE(shownToolTip(items.at(0)->toolTip()), QStringLiteral("pwd"));
        QCOMPARE(shownToolTip(items.at(1)->toolTip()), QStringLiteral("echo out; echo err >&2; exit 2"));
        QVERIFY(menu->toolkitMenu()->toolTipsVisible());

        QRVNToolkitOutputWindow &output = QRVNToolkitOutputWindow::shared();
        items.at(0)->trigger();
        // The command line is expected in the label as soon as trigger() returns, while the
        // process itself ends later; its status is therefore waited for.
        QCOMPARE(output.cmdLabel()->text(), QStringLiteral("pwd"));
        QTRY_COMPARE_WITH_TIMEOUT(output.statusLabel()->text(), QStringLiteral("Done (exit 0)"), 30000);
        QCOMPARE(output.textView()->toPlainText().trimmed(), project);

        // Gives the window a session with a worktree. The action triggered next is the one from
        // before, with no reopening of the menu in between, so the folder has to be worked out
        // when the item is chosen.
        addHeadlessTab(*controller.sessionManager(), QStringLiteral("in worktree"), QStringLiteral("claude"),
                       SessionRole::plain, true, [&](Session &s) { s.setWorktreePath(worktree); });
        // Brought to the front again before the next command, because the action looks for its
        // project in the front window and the output window has been in use since.
        activate(controller.window());
        items.at(0)->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(output.statusLabel()->text(), QStringLiteral("Done (exit 0)"), 30000);
        // The status may still read "Done (exit 0)" from the first run, so it does not prove that
        // the second has ended. Waiting for the new folder in the text does.
        QTRY_COMPARE(output.textView()->toPlainText().trimmed(), worktree);

        activate(controller.window());
        items.at(1)->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(output.statusLabel()->text(), QStringLiteral("Failed (exit 2)"), 30000);
        QCOMPARE(output.textView()->toPlainText().trimmed(), QStringLiteral("out\nerr"));

        // A tag past the commands (the file shrank since the menu opened) runs nothing.
        QRVNMainMenu::menuRunToolkit(7);
        // The menu listed two commands, tags 0 and 1, so 7 is out of range. The label still shows
        // the failing command run before, which means that no other command was started.
        QCOMPARE(output.cmdLabel()->text(), QStringLiteral("echo out; echo err >&2; exit 2"));
        output.window()->close();
    }

    // "Edit toolkit.json…" opens the file in the window's own file tab, as the watchdogs'
    // item does: a desktop with no handler for JSON files would show nothing at all. The
    // project's file is written with the defaults first; without a project folder the
    // global file is the one edited.
    void editToolkitInAFileTab_data()
    {
        QTest::addColumn<bool>("inProject");
        QTest::newRow("project folder") << true;
        QTest::newRow("no project folder") << false;
    }
    void editToolkitInAFileTab()
    {
        QFETCH(bool, inProject);
        QList<QUrl> handedToTheDesktop;
        // Records each URL that would go to the desktop. The test expects none, since the file has
        // to open inside the window.
        ToolkitManager::setUrlOpenerForTesting([&handedToTheDesktop](const QUrl &url) {
            handedToTheDesktop << url;
            return true;
        });
        // The replacement opener refers to a local list. The guard removes it however the function
        // ends, also when a failing check returns early, and runs before that list is destroyed.
        auto resetOpener = qScopeGuard([] { ToolkitManager::setUrlOpenerForTesting({}); });

        Agents agents({});
        QRVNWindowController controller;
        QString expected = ToolkitManager::globalConfigPath();
        if (inProject) {
            const QString project = TestHome::makeDir(QStringLiteral("menu-edit-toolkit"));
            controller.openProject(project);
            expected = project + QStringLiteral("/.quorvane/toolkit.json");
            // The file has to be absent at this point; otherwise the defaults found in the editor
            // later would not show that choosing the item wrote them.
            QVERIFY(!QFile::exists(expected));
        } else {
            // Earlier tests leave a global toolkit file behind. It is removed so that this row,
            // too, starts without a file and gets the defaults.
            QFile::remove(expected);
        }
        QMenuBar *bar = QRVNMainMenu::attach(controller.window(), agents.cache.get());
        QRVNMainMenu *menu = QRVNMainMenu::of(bar);
        activate(controller.window());
        Q_EMIT menu->toolkitMenu()->aboutToShow();
        QAction *edit = itemTitled(menu->toolkitMenu(), QStringLiteral("Edit toolkit.json…"));
        QVERIFY(edit);
        edit->trigger();

        QCOMPARE(handedToTheDesktop, QList<QUrl>());
        QRVNTerminalPane *pane = controller.terminalPane();
        QCOMPARE(pane->selectedFile(), std::optional<QString>(expected));
        // The editors are keyed by file path, and value() gives null for an unknown one, so the
        // check below also confirms that the tab was opened under exactly this path.
        QRVNFileEditor *editor = pane->fileEditors().value(expected);
        QVERIFY(editor);
        // The tab holds the defaults, ready to change and save.
        QTRY_VERIFY_WITH_TIMEOUT(!editor->isLoading(), 30000);
        // Checked only once loading has ended, because until then neither the load result nor the
        // text is final.
        QVERIFY(!editor->loadFailed());
        QVERIFY(!editor->isReadOnly());
        QVERIFY(editor->textView()->toPlainText().contains(QStringLiteral("\"Run Tests\"")));
        controller.window()->close();
    }

    // A toolkit item runs the command it showed, also when the list changed while the menu
    // was open (the file saved, the active tab moved to another worktree): from its new
    // place when it moved, not at all once it is gone, never what took its place.
    void toolkitItemRunsTheCommandItShowed_data()
    {
        QTest::addColumn<QByteArray>("changed"); // the global file once the menu is open
        QTest::addColumn<QString>("ran");        // the command that ran; empty: none
        QTest::newRow("unchanged") << QByteArray(R"([{"name": "First", "command": "echo first"},
                                                    {"name": "Second", "command": "echo second"}])")
                                   << "echo first";
        // A command is recognised by its name and its command line together. Here "First" moved
        // from place 0 to place 1 and still runs. In the last row the name matches but the line is
        // now "echo edited", so nothing runs.
        QTest::newRow("another command in its place")
            << QByteArray(R"([{"name": "Deploy", "command": "echo deploy"}, {"name": "First", "command": "echo first"}])")
            << "echo first";
        QTest::newRow("gone") << QByteArray(R"([{"name": "Deploy", "command": "echo deploy"}])") << "";
        QTest::newRow("same name, another command line")
            << QByteArray(R"([{"name": "First", "command": "echo edited"}])") << "";
    }
    void toolkitItemRunsTheCommandItShowed()
    {
        QFETCH(QByteArray, changed);
        QFETCH(QString, ran);
        writeGlobalToolkit(R"([{"name": "First", "command": "echo first"}, {"name": "Second", "command": "echo second"}])");
        Agents agents({});
        QRVNWindowController controller;
        controller.sessionManager()->setProjectDir(TestHome::makeDir(QStringLiteral("menu-toolkit-changed")));
        controller.toolkitManager()->loadConfig();
        QRVNMainMenu *menu = QRVNMainMenu::of(QRVNMainMenu::attach(controller.window(), agents.cache.get()));
        QVERIFY(menu);
        activate(controller.window());
        Q_EMIT menu->toolkitMenu()->aboutToShow();
        QAction *first = menu->toolkitMenu()->actions().at(0);
        QCOMPARE(first->text(), QStringLiteral("First"));

        // The file and the manager's list change, but aboutToShow is not emitted again. The action
        // held in first still belongs to the old list, as in a menu that is open while the file is
        // saved.
        writeGlobalToolkit(changed);
        controller.toolkitManager()->loadConfig();
        QRVNToolkitOutputWindow &output = QRVNToolkitOutputWindow::shared();
        // A marker text, because the output window is shared and could still show a command from
        // an earlier row. If the marker survives the trigger, no command was started.
        output.cmdLabel()->setText(QStringLiteral("(before)"));
        first->trigger();
        QCOMPARE(output.cmdLabel()->text(), ran.isEmpty() ? QStringLiteral("(before)") : ran);
        if (!ran.isEmpty()) {
            QTRY_COMPARE_WITH_TIMEOUT(output.statusLabel()->text(), QStringLiteral("Done (exit 0)"), 30000);
            // Dropping the first five characters, "echo ", leaves what the command prints: "echo
            // first" gives "first", followed by the line break that echo adds.
            QCOMPARE(output.textView()->toPlainText(), ran.mid(5) + QLatin1Char('\n'));
        }
        output.window()->close();
        // The file belongs to all the tests, so this one removes what it wrote.
        QFile::remove(ToolkitManager::globalConfigPath());
    }

    // Names the owner or a project wrote in toolkit.json and watchdogs.json show as
    // written: an "&" is not taken for a shortcut letter.
    void submenuNamesShowAsTyped_data()
    {
        QTest::addColumn<QString>("submenu");
        QTest::addColumn<QString>("name");
        QTest::newRow("toolkit command") << "toolkit" << "Build & Test";
        QTest::newRow("watchdog") << "watchdog" << "CI & deploy";
    }
    void submenuNamesShowAsTyped()
    {
        QFETCH(QString, submenu);
        QFETCH(QString, name);
        if (submenu == QLatin1String("toolkit")) {
            // Built from JSON objects rather than pasted into a string, so whatever the name
            // contains is escaped properly in the file.
            writeGlobalToolkit(
                QJsonDocument(QJsonObject{{"commands", QJsonArray{QJsonObject{{"name", name}, {"command", "pwd"}}}}}).toJson());
        } else {
            Watchdog rule;
            rule.id = QUuid::createUuid();
            rule.name = name;
            rule.isEnabled = true;
            QVERIFY(WatchdogStore::save({rule}, WatchdogStore::globalPath()));
        }
        Agents agents({});
        QRVNWindowController controller;
        controller.toolkitManager()->loadConfig();
        controller.watchdogManager()->loadForProject(std::nullopt);
        QMenuBar *bar = QRVNMainMenu::attach(controller.window(), agents.cache.get());
        QRVNMainMenu *menu = QRVNMainMenu::of(bar);
        activate(controller.window());
        QMenu *shown = submenu == QLatin1String("toolkit") ? menu->toolkitMenu() : menu->watchdogMenu();
        Q_EMIT shown->aboutToShow();
        const QString text = shown->actions().first()->text();
        // Qt reads a single "&" in an action's text as marking a shortcut letter and "&&" as a
        // plain ampersand. "Build & Test" thus has to be stored as "Build && Test". The comparison
        // that follows would accept either form, which is why the mnemonic is checked as well.
        QVERIFY2(QKeySequence::mnemonic(text).isEmpty(), qPrintable(text));
        QCOMPARE(QString(text).replace(QStringLiteral("&&"), QStringLiteral("&")), name);
    }

    // Watchdogs: checked when enabled; choosing one toggles it through the key window's
    // manager; none with another window in front; the global file opens in the window's
    // own file tab, and with no window by the desktop's handler.
    void watchdogs()
    {
        Watchdog rule;
        rule.id = QUuid::createUuid();
        rule.name = QStringLiteral("Nudge when idle");
        rule.isEnabled = true;
        QVERIFY(WatchdogStore::save({rule}, WatchdogStore::globalPath()));

        Agents agents({});
        QRVNWindowController controller;
        // Without a project only the global file is read, so the one rule saved above is the whole
        // list.
        controller.watchdogManager()->loadForProject(std::nullopt);
        QCOMPARE(controller.watchdogManager()->watchdogs().size(), 1);
        QMenuBar *bar = QRVNMainMenu::attach(controller.window(), agents.cache.get());
        QRVNMainMenu *menu = QRVNMainMenu::of(bar);
        activate(controller.window());

        Q_EMIT menu->watchdogMenu()->aboutToShow();
        QCOMPARE(entries(menu->watchdogMenu()), (QStringList{"Nudge when idle", "-", "Edit watchdogs.json…"}));
        QAction *item = menu->watchdogMenu()->actions().first();
        QVERIFY(item->isChecked());
        item->trigger();
        QVERIFY(!controller.watchdogManager()->watchdogs().first().isEnabled);
        // The tick is brought up to date when the menu opens, so the signal is sent again before
        // it is read.
        Q_EMIT menu->watchdogMenu()->aboutToShow();
        QVERIFY(!menu->watchdogMenu()->actions().first()->isChecked());
        // Reads the file afresh: the toggle has to reach the disk and not only the manager's
        // memory, or it would be lost at the next load.
        QVERIFY(!WatchdogStore::load(WatchdogStore::globalPath(), WatchdogScope::global)->first().isEnabled);
        // The edit item is the last entry. With the project window in front it opens a tab there;
        // the same entry is chosen again further down with another window in front.
        menu->watchdogMenu()->actions().last()->trigger();
        QVERIFY(controller.terminalPane()->fileEditors().contains(WatchdogStore::globalPath()));

        // A bare widget stands for a window that is not a project window. The controller still
        // exists behind it, so the empty list shows that the menu does not fall back to it.
        QWidget other;
        activate(&other);
        Q_EMIT menu->watchdogMenu()->aboutToShow();
        QCOMPARE(entries(menu->watchdogMenu()), (QStringList{"No watchdogs", "-", "Edit watchdogs.json…"}));
        QVERIFY(!menu->watchdogMenu()->actions().first()->isEnabled());
        // A stale item with no project window in front toggles nothing.
        QRVNMainMenu::menuToggleWatchdog(rule.id);
        // The rule was switched off earlier, so a toggle that went through would show here as
        // enabled.
        QVERIFY(!controller.watchdogManager()->watchdogs().first().isEnabled);

        RecordingOpener opener;
        UrlOpener::setShared(&opener);
        menu->watchdogMenu()->actions().last()->trigger();
        // Reset before the comparison, since a failing one returns at once and the shared pointer
        // would be left pointing at a local object.
        UrlOpener::setShared(nullptr);
        QCOMPARE(opener.opened, (QList<QUrl>{QUrl::fromLocalFile(WatchdogStore::globalPath())}));
    }

    // A watchdog item switches the rule it showed, also when the file was saved while the
    // menu was open and another rule now stands in its place; one gone switches nothing.
    void watchdogItemTogglesTheRuleItShowed()
    {
        Watchdog shown;
        shown.id = QUuid::createUuid();
        shown.name = QStringLiteral("Nudge when idle");
        shown.isEnabled = true;
        QVERIFY(WatchdogStore::save({shown}, WatchdogStore::globalPath()));
        Agents agents({});
        QRVNWindowController controller;
        WatchdogManager *manager = controller.watchdogManager();
        manager->loadForProject(std::nullopt);
        QRVNMainMenu *menu = QRVNMainMenu::of(QRVNMainMenu::attach(controller.window(), agents.cache.get()));
        activate(controller.window());
        Q_EMIT menu->watchdogMenu()->aboutToShow();
        QAction *item = menu->watchdogMenu()->actions().first();

        // Saved in front of the rule the open menu shows, so place 0 now belongs to a different
        // rule. An item that remembered only its place would switch the wrong one.
        Watchdog added;
        added.id = QUuid::createUuid();
        added.name = QStringLiteral("Restart on error");
        added.isEnabled = true;
        QVERIFY(WatchdogStore::save({added, shown}, WatchdogStore::globalPath()));
        manager->loadForProject(std::nullopt);
        item->trigger();
        QCOMPARE(manager->watchdogs().size(), 2);
        // The new rule at place 0 stays enabled and the shown rule, now at place 1, is switched
        // off: the item finds its rule by identity.
        QVERIFY(manager->watchdogs().at(0).isEnabled);
        QVERIFY(!manager->watchdogs().at(1).isEnabled);

        // The shown rule is now gone and the only rule left stands at the item's old place.
        // Choosing the item must leave that rule enabled.
        QVERIFY(WatchdogStore::save({added}, WatchdogStore::globalPath()));
        manager->loadForProject(std::nullopt);
        item->trigger();
        QVERIFY(manager->watchdogs().first().isEnabled);
        QFile::remove(WatchdogStore::globalPath());
    }

    // A project's own rules are shown as not approved and never ticked until the owner
    // approves the file from the menu, once; a later edit asks again.
    void projectWatchdogsAskForApproval()
    {
        Watchdog rule;
        rule.id = QUuid::createUuid();
        rule.name = QStringLiteral("Run the linter");
        rule.isEnabled = true;
        rule.response = {WatchdogResponse::Kind::runCommand, QStringLiteral("make lint")};
        // An empty global list is written first, so the project's rule is the only one loaded and
        // the count below is exactly 1.
        QVERIFY(WatchdogStore::save({}, WatchdogStore::globalPath()));
        const QString project = TestHome::makeDir(QStringLiteral("watchdog-approval"));
        QDir().mkpath(project + QStringLiteral("/.quorvane"));
        QVERIFY(WatchdogStore::save({rule}, WatchdogStore::projectPath(project)));

        Agents agents({});
        QRVNWindowController controller;
        WatchdogManager *manager = controller.watchdogManager();
        manager->loadForProject(project);
        QCOMPARE(manager->watchdogs().size(), 1);
        QVERIFY(manager->isAwaitingApproval(manager->watchdogs().first()));
        QMenuBar *bar = QRVNMainMenu::attach(controller.window(), agents.cache.get());
        QRVNMainMenu *menu = QRVNMainMenu::of(bar);
        activate(controller.window());

        Q_EMIT menu->watchdogMenu()->aboutToShow();
        QCOMPARE(entries(menu->watchdogMenu()), (QStringList{"Run the linter (not approved)", "-",
                                                             "Approve Project Watchdogs…", "-", "Edit watchdogs.json…"}));
        QAction *item = menu->watchdogMenu()->actions().first();
        QVERIFY(!item->isChecked());
        QVERIFY(!item->isEnabled());

        // "Cancel" leaves it unapproved; "Approve" after reading what it runs approves it.
        ScriptedDialogPresenter presenter;
        // The answers are used in order, as button indexes: the first question gets 1, which is
        // Cancel, and the second gets 0, which approves.
        presenter.buttons = {1, 0};
        itemTitled(menu->watchdogMenu(), QStringLiteral("Approve Project Watchdogs…"))->trigger();
        QVERIFY(manager->isAwaitingApproval(manager->watchdogs().first()));
        // The menu is opened again and its item looked up anew, as a user would do after
        // cancelling. The entry has to be there still, because cancelling approves nothing.
        Q_EMIT menu->watchdogMenu()->aboutToShow();
        itemTitled(menu->watchdogMenu(), QStringLiteral("Approve Project Watchdogs…"))->trigger();
        // Two choices of the item gave two questions, one each. The question also has to show the
        // command the rule would run, so that the owner knows what is being approved.
        QCOMPARE(presenter.alerts.size(), 2);
        QVERIFY2(presenter.alerts.last().informativeText.contains(QStringLiteral("make lint")),
                 qPrintable(presenter.alerts.last().informativeText));
        QVERIFY(!manager->isAwaitingApproval(manager->watchdogs().first()));
        Q_EMIT menu->watchdogMenu()->aboutToShow();
        QCOMPARE(entries(menu->watchdogMenu()), (QStringList{"Run the linter", "-", "Edit watchdogs.json…"}));
        QVERIFY(menu->watchdogMenu()->actions().first()->isChecked());

        // Only the command text changes; the rule keeps its id and name. The approval therefore
        // has to depend on what the rule runs, and loading the edited file puts it back to
        // waiting.
        rule.response.text = QStringLiteral("rm -rf ~");
        QVERIFY(WatchdogStore::save({rule}, WatchdogStore::projectPath(project)));
        manager->loadForProject(project);
        QVERIFY(manager->isAwaitingApproval(manager->watchdogs().first()));
    }

    // A command of the project's own toolkit file is labelled as not approved until the
    // owner approved it from the output window's question; a refusal runs nothing and
    // leaves the label, an approval runs it and clears the label; an edit of that command
    // labels it again. The owner's global commands never carry the label.
    void projectToolkitCommandsShowApproval_data()
    {
        // The answer is the index of the button pressed in the question: 0 approves and 1 refuses.
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("approved");
        QTest::newRow("refused") << 1 << false;
        QTest::newRow("approved") << 0 << true;
    }
    void projectToolkitCommandsShowApproval()
    {
        QFETCH(int, answer);
        QFETCH(bool, approved);
        writeGlobalToolkit(R"({"commands": [{"name": "Where", "command": "pwd", "icon": "folder"}]})");
        // The row's name is part of the folder's name, so the two rows use different project files
        // and an approval given in one does not carry over to the other.
        const QString project = TestHome::makeDir(QStringLiteral("menu-toolkit-approval-") + QTest::currentDataTag());
        QVERIFY(QDir().mkpath(project + QStringLiteral("/.quorvane")));
        const QString projectFile = project + QStringLiteral("/.quorvane/toolkit.json");
        // Rewrites the project's file with a single command. The text is pasted into the JSON as
        // it is, so it must not contain quotes or backslashes. A window sees the change only after
        // loadConfig().
        const auto writeProject = [&](const QByteArray &command) {
            QFile file(projectFile);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(R"({"commands": [{"name": "Deploy", "command": ")" + command + R"(", "icon": "x"}]})");
        };
        writeProject("echo deployed");

        Agents agents({});
        QRVNWindowController controller;
        controller.sessionManager()->setProjectDir(project);
        controller.toolkitManager()->setProjectDirectory(project);
        controller.toolkitManager()->loadConfig();
        QMenuBar *bar = QRVNMainMenu::attach(controller.window(), agents.cache.get());
        QRVNMainMenu *menu = QRVNMainMenu::of(bar);
        activate(controller.window());

        Q_EMIT menu->toolkitMenu()->aboutToShow();
        QCOMPARE(entries(menu->toolkitMenu()).mid(0, 2), (QStringList{"Where", "Deploy (not approved)"}));
        QAction *deploy = menu->toolkitMenu()->actions().at(1);
        // An unapproved command stays enabled, unlike an unapproved watchdog, because choosing it
        // is what brings up the question.
        QVERIFY(deploy->isEnabled());
        QVERIFY2(shownToolTip(deploy->toolTip()).contains(projectFile), qPrintable(deploy->toolTip()));

        ScriptedDialogPresenter presenter;
        presenter.buttons = {answer};
        QRVNToolkitOutputWindow &output = QRVNToolkitOutputWindow::shared();
        // Cleared first because the output window is shared with other tests. After a refusal the
        // label has to be empty still, which shows that the command did not start.
        output.cmdLabel()->clear();
        deploy->trigger();
        QCOMPARE(presenter.alerts.size(), qsizetype(1));
        if (approved) {
            QCOMPARE(output.cmdLabel()->text(), QStringLiteral("echo deployed"));
            QTRY_COMPARE_WITH_TIMEOUT(output.statusLabel()->text(), QStringLiteral("Done (exit 0)"), 30000);
            output.window()->close();
        } else {
            QCOMPARE(output.cmdLabel()->text(), QString());
        }
        activate(controller.window());
        Q_EMIT menu->toolkitMenu()->aboutToShow();
        QCOMPARE(entries(menu->toolkitMenu()).at(1),
                 approved ? QStringLiteral("Deploy") : QStringLiteral("Deploy (not approved)"));
        if (approved)
            QCOMPARE(shownToolTip(menu->toolkitMenu()->actions().at(1)->toolTip()), QStringLiteral("echo deployed"));

        // The name stays and only the command line changes, so the label has to return after an
        // approval too. In the refused row it simply remains.
        writeProject("echo deployed again");
        controller.toolkitManager()->loadConfig();
        Q_EMIT menu->toolkitMenu()->aboutToShow();
        QCOMPARE(entries(menu->toolkitMenu()).at(1), QStringLiteral("Deploy (not approved)"));
    }

    // The three validated items, for a project window in front.
    void validation_data()
    {
        QTest::addColumn<QString>("active");     // the active session: none, plain, crown
        QTest::addColumn<bool>("chatSetting");
        QTest::addColumn<bool>("hostLinked");
        QTest::addColumn<bool>("restartable");
        QTest::addColumn<bool>("chatEnabled");
        // The chat item is enabled only when the active session is the crown, whatever the setting
        // says, while its tick follows the setting alone. The host item depends only on the link
        // and the restart item only on the coordinator's answer.
        QTest::newRow("no session, chat off") << "none" << false << false << false << false;
        QTest::newRow("plain session, chat on") << "plain" << true << false << false << false;
        QTest::newRow("crown, chat off") << "crown" << false << false << true << true;
        QTest::newRow("crown, chat on, host linked") << "crown" << true << true << true << true;
        QTest::newRow("plain, host linked") << "plain" << false << true << false << false;
    }
    void validation()
    {
        QFETCH(QString, active);
        QFETCH(bool, chatSetting);
        QFETCH(bool, hostLinked);
        QFETCH(bool, restartable);
        QFETCH(bool, chatEnabled);
        AppSettings::setCrownChatEnabled(chatSetting);
        Agents agents({});
        QRVNWindowController::Parts parts;
        RestartableCrown *restart = nullptr;
        // The controller obtains its restart coordinator through this hook. The test returns its
        // counting version and keeps a pointer to it, because the flag and the count are reached
        // through that pointer later.
        parts.makeRestartCrown = [&](QRVNWindowController *c, QRVNRestartCrownPanel *p) {
            restart = new RestartableCrown(c, p);
            restart->restartable = restartable;
            return restart;
        };
        QRVNWindowController controller(parts);
        SessionManager &manager = *controller.sessionManager();
        if (active != QLatin1String("none"))
            addHeadlessTab(manager, QStringLiteral("tab"), QStringLiteral("claude"),
                           active == QLatin1String("crown") ? SessionRole::orchestrator : SessionRole::plain);
        ScriptedHostClient client;
        HostProjectLink link;
        link.setClient(&client);
        if (hostLinked)
            manager.setHostLink(&link);
        QMenuBar *bar = QRVNMainMenu::attach(controller.window(), agents.cache.get());
        QRVNMainMenu *menu = QRVNMainMenu::of(bar);
        activate(controller.window());

        // Validation runs as the menu holding the item opens.
        Q_EMIT menuTitled(*bar, QStringLiteral("View"))->aboutToShow();
        // Each menu checks its own items as it opens, so the signal is sent for View, File and
        // Session in turn before the item of that menu is read.
        QCOMPARE(menu->crownChatMenuItem()->isChecked(), chatSetting);
        QCOMPARE(menu->crownChatMenuItem()->isEnabled(), chatEnabled);
        Q_EMIT menuTitled(*bar, QStringLiteral("File"))->aboutToShow();
        QCOMPARE(menu->closeProjectOnHostItem()->isEnabled(), hostLinked);
        Q_EMIT menuTitled(*bar, QStringLiteral("Session"))->aboutToShow();
        QCOMPARE(menu->restartCrownItem()->isEnabled(), restartable);

        // Choosing them acts on that window.
        menu->crownChatMenuItem()->trigger();
        // Triggering a disabled action has no effect in Qt. With the crown active the setting
        // flips, so true becomes false; with a plain session or none it stays as the row set it.
        QCOMPARE(AppSettings::crownChatEnabled(), chatEnabled ? !chatSetting : chatSetting);
        menu->restartCrownItem()->trigger();
        QVERIFY(restart);
        QCOMPARE(restart->begun, restartable ? 1 : 0);
        // The link and its client are declared after the controller and so are destroyed before
        // it. Detaching the link here keeps the session manager from holding a pointer to a dead
        // object. The chat setting below outlives the test and is put back for the same reason.
        manager.setHostLink(nullptr);
        AppSettings::setCrownChatEnabled(false);
    }

    // Without a project window every window action does nothing; Open Project… shows the
    // launcher instead.
    void noProjectWindow_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("showsLauncher");
        for (const char *title : {"Command Palette…", "New Session with Worktree", "Close Session",
                                  "Close Project on Host…", "Toggle Dashboard", "Toggle Sidebar", "Quick Workspace",
                                  "Crown as Chat", "New Duty Session", "Rename Session", "Restart Session",
                                  "Hide Session", "Hidden Sessions…", "Restart Crown…", "Check Dependencies…",
                                  "Edit toolkit.json…", "Reload Toolkit"})
            QTest::newRow(title) << QString::fromUtf8(title) << false;
        QTest::newRow("Open Project…") << "Open Project…" << true;
    }
    void noProjectWindow()
    {
        QFETCH(QString, title);
        QFETCH(bool, showsLauncher);
        // A controller left over from an earlier test would give the actions a window to work on,
        // and the rows would no longer test its absence.
        QVERIFY(QRVNWindowController::all().isEmpty());
        QRVNAppDelegate delegate;
        Agents agents({});
        QMenuBar bar;
        auto *menu = new QRVNMainMenu(&bar, agents.cache.get());
        // The toolkit menu gets its entries on opening. Without this, "Edit toolkit.json…" and
        // "Reload Toolkit" could not be counted on to be found by the search below.
        Q_EMIT menu->toolkitMenu()->aboutToShow();
        QAction *item = nullptr;
        for (QAction *top : bar.actions()) {
            if (!item)
                item = itemTitled(top->menu(), title);
        }
        QVERIFY(item);
        // Counted before the item is chosen and compared afterwards, so a stray dialog or panel is
        // noticed as well as a project window. The launcher row skips the comparison because it is
        // meant to add a window.
        const qsizetype windowsBefore = QApplication::topLevelWidgets().size();
        item->trigger();
        QCOMPARE(bool(delegate.launcher()), showsLauncher);
        QCOMPARE(QRVNWindowController::all().size(), 0);
        if (!showsLauncher)
            QCOMPARE(QApplication::topLevelWidgets().size(), windowsBefore);
    }

    // In a project window the key filter answers a key the menu also shows, so the action
    // runs once; in the launcher the menu's own shortcut takes it to the project window.
    void keyFiresOnce()
    {
        Agents agents({});
        QRVNWindowController controller;
        QMenuBar *bar = QRVNMainMenu::attach(controller.window(), agents.cache.get());
        QVERIFY(bar);
        activate(controller.window());
        // The window's content starts under its menu bar.
        QTRY_VERIFY(bar->height() > 0);
        // The pane's top edge, measured in the window's coordinates, has to lie at or below the
        // bar's height, or the bar would cover the top of the content.
        QCOMPARE(controller.terminalPane()->mapTo(controller.window(), QPoint(0, 0)).y() >= bar->height(), true);

        // Sent to the widget with the focus, where a real key press would arrive, or to the window
        // itself when nothing in it has the focus.
        QWidget *target = controller.window()->focusWidget() ? controller.window()->focusWidget() : controller.window();
        const bool hidden = controller.sidebar()->isHidden();
        QTest::keyClick(target, Qt::Key_Backslash, Qt::ControlModifier | Qt::ShiftModifier);
        // The sidebar toggles, so an action run twice, once by the key filter and once by the
        // menu's shortcut, would leave it as it was. Finding it changed rules that out.
        QCOMPARE(controller.sidebar()->isHidden(), !hidden);

        QWidget launcher;
        auto *layout = new QVBoxLayout(&launcher);
        auto *field = new QLineEdit(&launcher);
        layout->addWidget(field);
        QRVNMainMenu::attach(&launcher, agents.cache.get());
        activate(&launcher);
        field->setFocus();
        QTest::keyClick(field, Qt::Key_Backslash, Qt::ControlModifier | Qt::ShiftModifier);
        // The key pressed in the launcher toggles the project window's sidebar a second time, so
        // it is back in the state it had at the start.
        QCOMPARE(controller.sidebar()->isHidden(), hidden);

        // The Edit items reach the focused field.
        field->setText(QStringLiteral("copied by the menu"));
        // Ctrl+Shift+A is not the spelling the menu shows for Select All, which is Ctrl+A, but it
        // has to work in a text field all the same.
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(field->selectedText(), QStringLiteral("copied by the menu"));
        // The action is named only by a string and is given no target; the text arriving on the
        // clipboard shows that it went to the field with the focus.
        QRVNMainMenu::editAction("copy");
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("copied by the menu"));
    }

    // File ▸ Save (Ctrl+S) writes the shown file tab, and is disabled without one; the
    // Edit items answer the plain Ctrl keys and keep the Ctrl+Shift ones for terminals.
    void saveAndEditKeys()
    {
        Agents agents({});
        QRVNWindowController controller;
        QMenuBar *bar = QRVNMainMenu::attach(controller.window(), agents.cache.get());
        QRVNMainMenu *menu = QRVNMainMenu::of(bar);
        activate(controller.window());
        QAction *save = nullptr;
        QMenu *edit = nullptr;
        for (QAction *top : bar->actions()) {
            if (top->menu() && top->menu()->title() == QLatin1String("Edit"))
                edit = top->menu();
            if (!top->menu() || top->menu()->title() != QLatin1String("File"))
                continue;
            for (QAction *item : top->menu()->actions()) {
                // The tab is part of the match, so only the item titled exactly "Save" and
                // carrying a key is taken.
                if (item->text().startsWith(QLatin1String("Save\t")))
                    save = item;
            }
        }
        QVERIFY(save && edit);
        QCOMPARE(save->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_S));
        // Validation is called directly here instead of by opening a menu. No file tab is shown
        // yet, so Save has to be disabled.
        menu->validateMenuItems();
        QVERIFY(!save->isEnabled());

        const QString path = TestHome::makeDir(QStringLiteral("menu-save")) + QStringLiteral("/notes.txt");
        {
            // The inner block closes the file, so its content is on disk before the pane opens it.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("one\n");
        }
        QRVNTerminalPane *pane = controller.terminalPane();
        pane->openFile(path);
        QRVNFileEditor *editor = pane->fileEditors().value(path);
        QVERIFY(editor);
        QTRY_VERIFY(!editor->isLoading());
        // The file holds "one" and a line break, so the end of the text is the start of the second
        // line and the saved result is "one\ntwo". Typing has to wait until loading is over, since
        // the file's text is not there before.
        editor->textView()->moveCursor(QTextCursor::End);
        editor->textView()->insertPlainText(QStringLiteral("two"));
        menu->validateMenuItems();
        QVERIFY(save->isEnabled());
        save->trigger();
        // Read back directly after the trigger with no waiting: the save has to be finished when
        // trigger() returns.
        QFile written(path);
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.readAll(), QByteArray("one\ntwo"));
        QVERIFY(!editor->isDirty());

        QList<QKeySequence> copyKeys;
        for (QAction *item : edit->actions()) {
            if (item->text().startsWith(QLatin1String("Copy\t")))
                copyKeys = item->shortcuts();
        }
        // The order counts as well, because the first shortcut in an action's list is its primary
        // one, here Ctrl+C. The shifted key follows as a second way to reach the same item.
        QCOMPARE(copyKeys, (QList<QKeySequence>{QKeySequence(Qt::CTRL | Qt::Key_C),
                                                QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C)}));
    }

    // Ctrl+S saves the shown file tab also while the focus is elsewhere in the window (the
    // file list beside it) and no menu was opened since the tab appeared: the Save item
    // is validated before its key is used, not only when a menu opens.
    void saveKeyBeforeAnyMenuOpens()
    {
        Agents agents({});
        QRVNWindowController controller;
        QMenuBar *bar = QRVNMainMenu::attach(controller.window(), agents.cache.get());
        QVERIFY(QRVNMainMenu::of(bar));
        activate(controller.window());
        // The last menu opened with no file tab.
        Q_EMIT menuTitled(*bar, QStringLiteral("File"))->aboutToShow();

        // From here to the key press no menu is opened and no validation is called by the test.
        // The last check of the Save item therefore happened without a file tab.
        const QString path = TestHome::makeDir(QStringLiteral("menu-save-key")) + QStringLiteral("/notes.txt");
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("one\n");
        }
        QRVNTerminalPane *pane = controller.terminalPane();
        pane->openFile(path);
        QRVNFileEditor *editor = pane->fileEditors().value(path);
        QVERIFY(editor);
        QTRY_VERIFY_WITH_TIMEOUT(!editor->isLoading(), 30000);
        editor->textView()->moveCursor(QTextCursor::End);
        editor->textView()->insertPlainText(QStringLiteral("two"));
        QVERIFY(editor->isDirty());

        QWidget *files = nullptr;
        // Takes the first visible widget of the right column that accepts focus by click, without
        // depending on which one that is.
        for (QWidget *widget : controller.rightColumn()->findChildren<QWidget *>()) {
            if (!files && widget->isVisible() && (widget->focusPolicy() & Qt::ClickFocus))
                files = widget;
        }
        QVERIFY(files);
        // Takes the focus away from the editor, so the key cannot be answered by the editor's own
        // handling and has to go through the window. The wait below makes sure the focus has
        // really moved before the key is sent.
        files->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), files);
        QTest::keyClick(files, Qt::Key_S, Qt::ControlModifier);
        QTRY_VERIFY_WITH_TIMEOUT(!editor->isDirty(), 30000);
        QFile written(path);
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.readAll(), QByteArray("one\ntwo"));
        controller.window()->close();
    }

    // In the launcher, Open Project asks for a folder as its own button does (no second
    // launcher on top), and the items that need a project window are disabled there.
    void launcherMenu()
    {
        // Stands in for the real dialogs and records the titles it is asked to show, so the folder
        // question neither appears nor blocks the test.
        ScriptedDialogPresenter presenter;
        QRVNAppDelegate delegate;
        for (const QRVNAppDelegate::LaunchStep &step : delegate.launchSteps()) {
            // Leaves only the menu and launcher steps in effect; the others become empty
            // functions, so the launch does not start anything this test has no use for.
            if (step.name != QLatin1String("mainMenu") && step.name != QLatin1String("launcher"))
                delegate.replaceLaunchStep(step.name, [] {});
        }
        delegate.replaceLaunchStep(QStringLiteral("launcher"), [&delegate] { delegate.presentLauncher(); });
        delegate.applicationDidFinishLaunching();
        QRVNProjectLauncher *launcher = delegate.launcher();
        QVERIFY(launcher);
        activate(launcher->window());
        QRVNMainMenu::menuOpenProject();
        // The same launcher object is still in place, and the list below holds exactly one dialog:
        // the menu item asked for the folder itself and opened no second launcher.
        QCOMPARE(delegate.launcher(), launcher);
        QCOMPARE(presenter.shown, QStringList{QStringLiteral("Open Project")});

        QRVNMainMenu *menu = QRVNMainMenu::of(launcher->window()->findChild<QMenuBar *>());
        QVERIFY(menu);
        menu->validateMenuItems();
        QStringList disabled;
        for (QAction *top : menu->menuBar()->actions()) {
            for (QAction *item : top->menu() ? top->menu()->actions() : QList<QAction *>()) {
                // Hidden items are left out, since the optional install and rollback entries are
                // not something a user can see as disabled. The rest is gathered in menu order, so
                // the expected list has to keep that order too.
                if (!item->isSeparator() && item->isVisible() && !item->isEnabled())
                    disabled << item->text().section(QLatin1Char('\t'), 0, 0);
            }
        }
        QCOMPARE(disabled.join(QStringLiteral(", ")),
                 QStringList({"Save", "New Claude Code Session", "New Codex Session", "New Grok Build Session",
                              "Close Project on Host…", "Crown as Chat", "Restart Crown…", "Check Dependencies…"})
                     .join(QStringLiteral(", ")));
        launcher->window()->close();
    }

    // Launch step 11 gives the launcher and each project window opened later a menu bar.
    void launchBuildsTheMenu()
    {
        QRVNAppDelegate delegate;
        for (const QRVNAppDelegate::LaunchStep &step : delegate.launchSteps()) {
            if (step.name != QLatin1String("mainMenu") && step.name != QLatin1String("launcher"))
                delegate.replaceLaunchStep(step.name, [] {});
        }
        delegate.replaceLaunchStep(QStringLiteral("launcher"), [&delegate] { delegate.presentLauncher(); });
        delegate.applicationDidFinishLaunching();
        QVERIFY(delegate.launcher());
        // The launcher's window is searched at all depths, and of() then has to find a main menu
        // belonging to that bar, so a plain menu bar would not be enough.
        auto *launcherBar = delegate.launcher()->window()->findChild<QMenuBar *>();
        QVERIFY(QRVNMainMenu::of(launcherBar));

        // Opened after the launch steps have run, so its bar cannot come from that one pass over
        // the windows present at launch.
        delegate.openProject(TestHome::makeDir(QStringLiteral("menu-launch-project")));
        QCOMPARE(delegate.windowControllers().size(), 1);
        QRVNWindowController *controller = delegate.windowControllers().first();
        // Only direct children count, so a menu bar nested deeper in the window's content is not
        // taken for the window's own.
        auto *windowBar = controller->window()->findChild<QMenuBar *>(QString(), Qt::FindDirectChildrenOnly);
        QVERIFY(QRVNMainMenu::of(windowBar));
        controller->window()->close();
        // The delegate may drop the controller some time after the close, so the empty list is
        // waited for. The controller pointer must not be used from here on.
        QTRY_VERIFY(delegate.windowControllers().isEmpty());
    }
};

QRVN_TEST(MainMenuTest)
} // namespace TestFile_MainMenuTest

#include "MainMenuTest.moc"
