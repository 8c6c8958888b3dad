/*
 * Builds a menu bar for a window, keeps its items in step with the application's state and carries
 * out what the user picks. attach() creates the bar and a menu object owned by it; the constructor
 * builds the menus, which must exist before the first validation and key assignment touch their
 * items. The Toolkit and Watchdogs menus are rebuilt each time they open, while the others are
 * built once and then refreshed by validateMenuItems(), refreshAppMenu() or
 * updateAgentKeyEquivalents(). Handlers hold no window pointer: they look up the project window or
 * the application delegate when they run, and do nothing or fall back if there is none.
 */
#include "QRVNMainMenu.h"

#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "AppSettings.h"
#include "Orchestration/InstalledAgentsCache.h"
#include "Platform/DialogPresenter.h"
#include "Platform/KeyMapper.h"
#include "Platform/NotificationCenter.h"
#include "Platform/TerminalEngineView.h"
#include "Platform/UrlOpener.h"
#include "QRVNAppDelegate.h"
#include "QRVNFileEditor.h"
#include "QRVNOnboardingView.h"
#include "QRVNProjectLauncher.h"
#include "QRVNSettingsWindow.h"
#include "QRVNTerminalPane.h"
#include "QRVNToolkitOutputWindow.h"
#include "QRVNWindowController.h"
#include "Remote/QRVNRemoteHostsWindow.h"
#include "RestartCrownCoordinator.h"
#include "Session.h"
#include "SessionManager.h"
#include "ShortcutManager.h"
#include "ToolkitManager.h"
#include "Updates/QRVNRollbackStore.h"
#include "Updates/QRVNUpdateCoordinator.h"
#include "Updates/QRVNUpdater.h"
#include "Updates/RollbackPlanner.h"
#include "WatchdogManager.h"
#include "WatchdogStore.h"
#include "WindowText.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QUrl>

namespace {
using KeyMapper::Modifier;
using KeyMapper::Modifiers;

// A key in KeyMapper's terms, before it is spelt for Linux. An item without a key is passed
// std::nullopt, not an empty Key.
struct Key
{
    Modifiers modifiers;
    QString key;
};

// The title carries the Linux spelling after a tab, so the menu shows "Ctrl+Shift+Alt+T"
// as the "+" menu does (a QKeySequence would spell it Ctrl+Alt+Shift). The shortcut is
// real: in a project window the key filter claims the keys it answers before any menu
// shortcut is tried, so an item never fires twice; in the launcher the menu answers them.
void setKey(QAction *action, const QString &title, const std::optional<Key> &key)
{
    // An item can lose its key later, as an agent item does when the installed agents change, so
    // the old shortcut is cleared along with the label.
    if (!key) {
        action->setText(title);
        action->setShortcut(QKeySequence());
        return;
    }
    // One spelling feeds both the label and the shortcut, so what the menu shows is what it
    // answers. PortableText makes the parsing independent of the user's language.
    const QString spelt = KeyMapper::spell(key->modifiers, key->key);
    action->setText(title + QLatin1Char('\t') + spelt);
    action->setShortcut(QKeySequence::fromString(spelt, QKeySequence::PortableText));
}

// The action is a child of the menu, so QMenu::clear() deletes it together with its handler and
// whatever that captured. The lambda drops the checked flag of triggered(), which lets plain
// functions without parameters serve as handlers.
template<typename Handler>

QAction *addItem(QMenu *menu, const QString &title, const std::optional<Key> &key, Handler handler)
{
    auto *action = new QAction(menu);
    setKey(action, title, key);
    QObject::connect(action, &QAction::triggered, menu, [handler] { handler(); });
    menu->addAction(action);
    return action;
}

// Shorthand for a key with the command modifier alone; other combinations are written out as a
// Key.
Key command(const char *key)
{
    return Key{Modifier::command, QString::fromLatin1(key)};
}

// Runs an action on the key project window; nothing without one.
template<typename Action>
void onKeyWindow(Action action)
{
    if (QRVNWindowController *controller = QRVNWindowController::keyController())
        action(*controller);
}

// May be null, so callers test the result before using it.
QRVNAppDelegate *delegate()
{
    return QRVNAppDelegate::shared();
}

// The editor of the key project window's shown file tab; none for a session.
QRVNFileEditor *shownFileEditor()
{
    // Looked up afresh on each call, because the key window, its selected tab and the open editors
    // can all change between two uses. A null result covers three cases: no key window, no file
    // tab selected, or no editor stored under that path.
    QRVNWindowController *controller = QRVNWindowController::keyController();
    if (!controller)
        return nullptr;
    const QRVNTerminalPane *pane = controller->terminalPane();
    const std::optional<QString> file = pane->selectedFile();
    return file ? pane->fileEditors().value(*file) : nullptr;
}

// Finds the editor again at the moment of saving rather than relying on the last validation, so a
// tab changed since then is the one that counts.
void menuSave()
{
    if (QRVNFileEditor *editor = shownFileEditor())
        editor->save();
}

// The folder a toolkit command runs in: the active session's worktree, else the project.
std::optional<QString> toolkitDirectory(const QRVNWindowController &controller)
{
    // A session without a worktree of its own falls through to the project folder, as does a
    // window with no active session.
    const SessionManager *manager = controller.sessionManager();
    if (const Session *active = manager->activeSession(); active && active->worktreePath())
        return active->worktreePath();
    return manager->projectDir();
}
}

// Menus appear in the bar in the order they are added here. The build calls come first because
// updateAgentKeyEquivalents() and validateMenuItems() at the end dereference the stored items
// without a null check.
QRVNMainMenu::QRVNMainMenu(QMenuBar *bar, InstalledAgentsCache *cache)
    : QObject(bar)
    , m_cache(cache)
{
    buildAppMenu();
    buildEditMenu();
    buildFileMenu();
    buildViewMenu();
    buildSessionMenu();
    buildAgentsMenu();

    // Created empty and filled on aboutToShow, so the commands listed are those of the window
    // active at that moment.
    m_toolkitMenu = addMenu(QStringLiteral("Toolkit"));
    // A toolkit item's tooltip shows the command it runs.
    m_toolkitMenu->setToolTipsVisible(true);
    connect(m_toolkitMenu, &QMenu::aboutToShow, this, &QRVNMainMenu::populateToolkitMenu);
    m_watchdogMenu = addMenu(QStringLiteral("Watchdogs"));
    connect(m_watchdogMenu, &QMenu::aboutToShow, this, &QRVNMainMenu::populateWatchdogMenu);

    QMenu *help = addMenu(QStringLiteral("Help"));
    addItem(help, QStringLiteral("About Quorvane"), std::nullopt, [] {
        if (QRVNAppDelegate *app = delegate())
            app->showAbout();
    });

    // Validation also runs before a key of a validated item is used, not only when a menu
    // opens: Ctrl+S would otherwise stay as the last opened menu left it.
    qApp->installEventFilter(this);

    // The set of installed agents can become known or change after the bar was built; the agent
    // items then get their keys reassigned without rebuilding the File menu.
    NotificationCenter::defaultCenter().addObserver(QString::fromLatin1(InstalledAgentsCache::didChangeNotification),
                                                    nullptr, this, [this](const auto &) { updateAgentKeyEquivalents(); });
    // The observer reports later changes only, so the state known now has to be applied once by
    // hand.
    updateAgentKeyEquivalents();
    validateMenuItems();
}

QRVNMainMenu::~QRVNMainMenu() = default;

// Installed on the application, so it sees the events of all widgets. Qt sends ShortcutOverride
// before it tries shortcuts, which is early enough to enable or disable Save for the very key
// press that is about to use it. It returns false in every case: it refreshes state and never
// consumes the key.
bool QRVNMainMenu::eventFilter(QObject *watched, QEvent *event)
{
    // The widget test also guards the cast below, since an application filter is handed objects of
    // any kind.
    if (event->type() != QEvent::ShortcutOverride || !watched->isWidgetType())
        return false;
    // Each bar installs its own filter on the application; this one leaves key presses in other
    // windows to the bars there.
    if (static_cast<QWidget *>(watched)->window() != menuBar()->window())
        return false;
    // Compared with the keys the Save item really carries instead of a fixed Ctrl+S, so a change
    // to its shortcut needs no change here. Other keys skip the validation.
    const QKeySequence pressed(static_cast<QKeyEvent *>(event)->keyCombination());
    const QList<QKeySequence> keys = m_saveItem->shortcuts();
    if (std::any_of(keys.cbegin(), keys.cend(), [&](const QKeySequence &key) { return key.matches(pressed) == QKeySequence::ExactMatch; }))
        validateMenuItems();
    return false;
}

// The constructor takes a QMenuBar and hands it to QObject as the parent, which is what makes this
// cast valid. Giving the object another parent would break it.
QMenuBar *QRVNMainMenu::menuBar() const
{
    return static_cast<QMenuBar *>(parent());
}

// Searches direct children because the constructor parents the object to the bar itself. A null
// bar, or one that attach() did not build, gives null.
QRVNMainMenu *QRVNMainMenu::of(const QMenuBar *bar)
{
    return bar ? bar->findChild<QRVNMainMenu *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

// The window owns the returned bar and the bar owns the menu object, so the caller deletes
// neither. A null window yields null.
QMenuBar *QRVNMainMenu::attach(QWidget *window, InstalledAgentsCache *cache)
{
    if (!window)
        return nullptr;
    auto *bar = new QMenuBar(window);
    // Each window shows its own bar, also where the desktop offers a global menu.
    bar->setNativeMenuBar(false);
    // The pointer is dropped on purpose: the bar owns the object and of() finds it again. The bar
    // already has its parent here, which the constructor's validation needs to tell a project
    // window from another one.
    new QRVNMainMenu(bar, cache);
    // A project window's controller places the bar itself; any other window gets it through its
    // layout. A window with neither still has the bar as a plain child widget.
    if (QRVNWindowController *controller = QRVNWindowController::forWindow(window))
        controller->setMenuBar(bar);
    else if (QLayout *layout = window->layout())
        layout->setMenuBar(bar);
    // A child added to a window that is already visible stays hidden until it is shown explicitly.
    bar->show();
    return bar;
}

QMenu *QRVNMainMenu::addMenu(const QString &title)
{
    return menuBar()->addMenu(title);
}

// A cache given to the constructor takes precedence; null selects the shared one.
InstalledAgentsCache &QRVNMainMenu::installedAgents() const
{
    return m_cache ? *m_cache : InstalledAgentsCache::shared();
}

// ---- Building

void QRVNMainMenu::buildAppMenu()
{
    // The application menu has no title of its own; here a menu bar needs a word.
    m_appMenu = addMenu(QStringLiteral("Quorvane"));
    // Whether an update can be installed or rolled back may change while the application runs, so
    // both items are recomputed at each opening.
    connect(m_appMenu, &QMenu::aboutToShow, this, &QRVNMainMenu::refreshAppMenu);
    addItem(m_appMenu, QStringLiteral("About Quorvane"), std::nullopt, [] {
        if (QRVNAppDelegate *app = delegate())
            app->showAbout();
    });
    addItem(m_appMenu, QStringLiteral("Check for Updates…"), std::nullopt, &QRVNMainMenu::checkForUpdates);
    m_installUpdateItem = addItem(m_appMenu, QStringLiteral("Install Update Now"), std::nullopt, [] {
        if (QRVNAppDelegate *app = delegate())
            app->installUpdateNow();
    });
    m_rollBackItem = addItem(m_appMenu, QStringLiteral("Roll Back…"), std::nullopt, [] {
        if (QRVNAppDelegate *app = delegate())
            app->rollBack();
    });
    m_appMenu->addSeparator();
    addItem(m_appMenu, QStringLiteral("Settings…"), command(","), &QRVNMainMenu::openSettings);
    addItem(m_appMenu, QStringLiteral("Remote Hosts…"), std::nullopt, &QRVNMainMenu::openRemoteHosts);
    m_appMenu->addSeparator();
    addItem(m_appMenu, QStringLiteral("Quit Quorvane"), command("q"), &QRVNMainMenu::quit);
    // Gives the two conditional items their proper visibility and text before the menu is first
    // opened.
    refreshAppMenu();
}

void QRVNMainMenu::buildEditMenu()
{
    // These items do not use addItem() because they carry two shortcuts each, of which the label
    // shows the plain one. Redo's label, for example, reads Ctrl+Shift+Z although a second key
    // triggers it too.
    QMenu *edit = addMenu(QStringLiteral("Edit"));
    // Outside a terminal view the editing keys are the plain Ctrl ones a Linux user
    // types; a terminal view keeps plain Ctrl for its program (it claims those keys
    // first), so the Ctrl+Shift forms stay as second keys for it.
    auto editItem = [edit](const QString &title, const char *method, const QString &plain, const std::optional<Key> &command) {
        auto *action = new QAction(edit);
        // The plain key goes first, as QAction treats the first of its shortcuts as the primary
        // one.
        QList<QKeySequence> keys{QKeySequence::fromString(plain, QKeySequence::PortableText)};
        if (command)
            keys << QKeySequence::fromString(KeyMapper::spell(command->modifiers, command->key), QKeySequence::PortableText);
        action->setText(title + QLatin1Char('\t') + plain);
        action->setShortcuts(keys);
        // Captures the bare pointer, not a copy of the text. That holds because the names passed
        // below are string literals, which live as long as the program.
        QObject::connect(action, &QAction::triggered, edit, [method] { editAction(method); });
        edit->addAction(action);
    };
    // Undo has no second key: the Ctrl+Shift form of Z is already Redo's plain key, and two
    // enabled items sharing a key would make the shortcut ambiguous.
    editItem(QStringLiteral("Undo"), "undo", QStringLiteral("Ctrl+Z"), std::nullopt);
    editItem(QStringLiteral("Redo"), "redo", QStringLiteral("Ctrl+Shift+Z"),
             Key{Modifier::command | Modifier::shift, QStringLiteral("z")});
    edit->addSeparator();
    editItem(QStringLiteral("Cut"), "cut", QStringLiteral("Ctrl+X"), command("x"));
    editItem(QStringLiteral("Copy"), "copy", QStringLiteral("Ctrl+C"), command("c"));
    editItem(QStringLiteral("Paste"), "paste", QStringLiteral("Ctrl+V"), command("v"));
    editItem(QStringLiteral("Select All"), "selectAll", QStringLiteral("Ctrl+A"), command("a"));
}

void QRVNMainMenu::buildFileMenu()
{
    QMenu *file = addMenu(QStringLiteral("File"));
    // Save and Close Project on Host depend on the shown tab and the project's host link, so their
    // state is recomputed just before the user sees them.
    connect(file, &QMenu::aboutToShow, this, &QRVNMainMenu::validateMenuItems);
    addItem(file, QStringLiteral("New Window"), Key{Modifier::command | Modifier::shift, QStringLiteral("n")},
            &QRVNMainMenu::menuNewWindow);
    addItem(file, QStringLiteral("Open Project…"), command("o"), &QRVNMainMenu::menuOpenProject);
    // The shown file tab; a terminal view keeps Ctrl+S for its program.
    m_saveItem = addItem(file, QStringLiteral("Save"), Key{Modifier::control, QStringLiteral("s")}, &menuSave);
    m_saveItem->setObjectName(QStringLiteral("save"));
    file->addSeparator();
    addItem(file, QStringLiteral("Command Palette…"), command("k"), &QRVNMainMenu::menuCommandPalette);
    file->addSeparator();
    // The items are those of the registry at build time; their keys follow the installed
    // agents (updateAgentKeyEquivalents).
    for (const AgentRegistry::ProviderRef &agent : AgentRegistry::all()) {
        // The handler captures the id by value, so it does not depend on the provider reference of
        // the loop.
        const QString agentID = agent->id();
        QAction *item = addItem(file, QStringLiteral("New ") + agent->displayName() + QStringLiteral(" Session"),
                                std::nullopt, [agentID] {
                                    if (QRVNAppDelegate *app = delegate())
                                        app->menuNewAgentSession(QVariant(agentID));
                                });
        // updateAgentKeyEquivalents() matches items to installed agents through this id, not
        // through the visible title.
        item->setData(agentID);
        m_agentItems.append(item);
    }
    addItem(file, QStringLiteral("New Session with Worktree"), command("n"), &QRVNMainMenu::menuNewWorktreeSession);
    file->addSeparator();
    addItem(file, QStringLiteral("Close Session"), command("w"), &QRVNMainMenu::menuCloseSession);
    m_closeProjectOnHostItem =
        addItem(file, QStringLiteral("Close Project on Host…"), std::nullopt, &QRVNMainMenu::menuCloseProjectOnHost);
}

void QRVNMainMenu::buildViewMenu()
{
    QMenu *view = addMenu(QStringLiteral("View"));
    connect(view, &QMenu::aboutToShow, this, &QRVNMainMenu::validateMenuItems);
    addItem(view, QStringLiteral("Toggle Dashboard"), command("d"), &QRVNMainMenu::menuToggleDashboard);
    addItem(view, QStringLiteral("Toggle Sidebar"), command("\\"), &QRVNMainMenu::menuToggleSidebar);
    addItem(view, QStringLiteral("Quick Workspace"), Key{Modifier::command | Modifier::option, QStringLiteral("a")},
            &QRVNMainMenu::menuToggleQuickWorkspace);
    view->addSeparator();
    // A click makes Qt flip the tick by itself, but the setting remains the authority:
    // menuToggleCrownChat() changes the setting, and validateMenuItems() sets the tick from it at
    // the next opening.
    m_crownChatMenuItem = addItem(view, QStringLiteral("Crown as Chat"), std::nullopt, &QRVNMainMenu::menuToggleCrownChat);
    m_crownChatMenuItem->setCheckable(true);
}

void QRVNMainMenu::buildSessionMenu()
{
    QMenu *session = addMenu(QStringLiteral("Session"));
    connect(session, &QMenu::aboutToShow, this, &QRVNMainMenu::validateMenuItems);
    addItem(session, QStringLiteral("New Duty Session"), std::nullopt, &QRVNMainMenu::menuNewDutySession);
    session->addSeparator();
    addItem(session, QStringLiteral("Rename Session"), std::nullopt, &QRVNMainMenu::menuRenameSession);
    addItem(session, QStringLiteral("Restart Session"), std::nullopt, &QRVNMainMenu::menuRestartSession);
    addItem(session, QStringLiteral("Hide Session"), std::nullopt, &QRVNMainMenu::menuHideSession);
    addItem(session, QStringLiteral("Hidden Sessions…"), std::nullopt, &QRVNMainMenu::menuShowHiddenSessions);
    session->addSeparator();
    m_restartCrownItem = addItem(session, QStringLiteral("Restart Crown…"), std::nullopt, &QRVNMainMenu::menuRestartCrown);
}

void QRVNMainMenu::buildAgentsMenu()
{
    QMenu *agents = addMenu(QStringLiteral("Agents"));
    // These items are kept out of m_agentItems: they get no keys and stay enabled in every window,
    // since the handler goes to the delegate rather than to a project window.
    for (const AgentRegistry::ProviderRef &agent : AgentRegistry::all()) {
        const QString agentID = agent->id();
        QAction *item = addItem(agents, agent->shortName() + QStringLiteral(" Binary…"), std::nullopt, [agentID] {
            if (QRVNAppDelegate *app = delegate())
                app->menuConfigureAgentBinary(QVariant(agentID));
        });
        item->setData(agentID);
    }
    agents->addSeparator();
    // The object name is how validateMenuItems() finds this item again, as no member holds it.
    addItem(agents, QStringLiteral("Check Dependencies…"), std::nullopt, &QRVNMainMenu::menuCheckDependencies)
        ->setObjectName(QStringLiteral("checkDependencies"));
    connect(agents, &QMenu::aboutToShow, this, &QRVNMainMenu::validateMenuItems);
}

// ---- Refreshing

void QRVNMainMenu::refreshAppMenu()
{
    const QRVNUpdateCoordinator &updates = QRVNUpdateCoordinator::shared();
    // Without an install handler a click could have no effect, so the item is hidden rather than
    // disabled. Its text is the pending status line when there is one.
    m_installUpdateItem->setVisible(bool(updates.installHandler()));
    m_installUpdateItem->setText(updates.pendingStatusLine().value_or(QStringLiteral("Install Update Now")));

    // The choice weighs the stored snapshots against the running version and the quarantine list.
    // With no suitable target the item disappears; with a target of version 1.4 it would read
    // "Roll Back to 1.4…".
    const std::optional<RollbackSnapshot> target = RollbackPlanner::chooseTarget(
        QRVNRollbackStore::shared().availableSnapshots(), QRVNUpdater::currentVersion(),
        QRVNUpdateCoordinator::loadQuarantine());
    m_rollBackItem->setVisible(target.has_value());
    m_rollBackItem->setText(target ? QStringLiteral("Roll Back to ") + target->version + QStringLiteral("…")
                                   : QStringLiteral("Roll Back…"));
}

void QRVNMainMenu::populateToolkitMenu()
{
    QMenu *menu = m_toolkitMenu;
    // Deletes the actions of the previous opening, which this menu owns, so entries do not pile
    // up.
    menu->clear();
    QRVNWindowController *controller = strictKeyController();
    // Without an active project window the list is empty and the menu shows its placeholder
    // instead of another window's commands.
    const QList<ToolkitManager::ToolkitCommand> commands =
        controller ? controller->toolkitManager()->commands() : QList<ToolkitManager::ToolkitCommand>();
    for (qsizetype index = 0; index < commands.size(); ++index) {
        const ToolkitManager::ToolkitCommand &command = commands.at(index);
        // A command of a project's own file stays clickable: choosing it asks the owner
        // first, and the label says so beforehand.
        const bool unapproved = ToolkitManager::needsApproval(command);
        const QString name = WindowText::plainMenuText(command.name);
        // The handler keeps both the position and a copy of the command as shown, so
        // menuRunToolkit() can still find the right one if the list changes while the menu is
        // open.
        QAction *item = addItem(menu, unapproved ? name + QStringLiteral(" (not approved)") : name,
                                std::nullopt, [tag = int(index), command] { menuRunToolkit(tag, command); });
        item->setToolTip(unapproved ? WindowText::plainToolTip(command.command + QStringLiteral("\n\nFrom ")
                                                               + command.sourceFile
                                                               + QStringLiteral(": asks for your approval before it runs."))
                                    : WindowText::plainToolTip(command.command));
    }
    // A disabled entry tells the user that the list is empty, not broken; the edit and reload
    // items below remain usable.
    if (commands.isEmpty())
        menu->addAction(QStringLiteral("No toolkit commands"))->setEnabled(false);
    menu->addSeparator();
    addItem(menu, QStringLiteral("Edit toolkit.json…"), std::nullopt, &QRVNMainMenu::menuEditToolkit);
    addItem(menu, QStringLiteral("Reload Toolkit"), std::nullopt, &QRVNMainMenu::menuReloadToolkit);
}

// Rebuilds the list at each opening from the active project window's rules. A missing window or
// manager gives an empty list, so the loop never runs with a null manager.
void QRVNMainMenu::populateWatchdogMenu()
{
    QMenu *menu = m_watchdogMenu;
    menu->clear();
    QRVNWindowController *controller = strictKeyController();
    WatchdogManager *manager = controller ? controller->watchdogManager() : nullptr;
    const QList<Watchdog> watchdogs = manager ? manager->watchdogs() : QList<Watchdog>();
    bool awaiting = false;
    for (qsizetype index = 0; index < watchdogs.size(); ++index) {
        const Watchdog &rule = watchdogs.at(index);
        // A project rule the owner has not approved never fires: it is not shown ticked.
        const bool unapproved = manager->isAwaitingApproval(rule);
        // Stays true once any rule awaits approval; a single approval item is then added below for
        // all of them.
        awaiting = awaiting || unapproved;
        const QString name = WindowText::plainMenuText(rule.name);
        // Captures the id by value, as the rule refers into a list that is gone by the time the
        // item is clicked.
        QAction *item = addItem(menu, unapproved ? name + QStringLiteral(" (not approved)") : name,
                                std::nullopt, [id = rule.id] { menuToggleWatchdog(id); });
        item->setCheckable(true);
        // A rule enabled in its file but not yet approved shows no tick and cannot be clicked, so
        // the menu does not suggest that it is active.
        item->setChecked(rule.isEnabled && !unapproved);
        if (unapproved) {
            item->setEnabled(false);
            item->setToolTip(QStringLiteral("This project's watchdogs.json runs nothing until you approve it."));
            // QMenu hides the tooltips of its items by default, and the reason given above would
            // then stay unseen.
            menu->setToolTipsVisible(true);
        }
    }
    if (watchdogs.isEmpty())
        menu->addAction(QStringLiteral("No watchdogs"))->setEnabled(false);
    if (awaiting) {
        menu->addSeparator();
        addItem(menu, QStringLiteral("Approve Project Watchdogs…"), std::nullopt, &QRVNMainMenu::menuApproveProjectWatchdogs);
    }
    menu->addSeparator();
    addItem(menu, QStringLiteral("Edit watchdogs.json…"), std::nullopt, &QRVNMainMenu::menuEditWatchdogs);
}

// Recomputes state from scratch and can run at any time after the menus are built. Without a key
// project window, the items that need one are disabled by the short-circuiting tests below.
void QRVNMainMenu::validateMenuItems()
{
    QRVNWindowController *controller = QRVNWindowController::keyController();
    m_crownChatMenuItem->setChecked(AppSettings::crownChatEnabled());
    m_crownChatMenuItem->setEnabled(controller && controller->terminalPane()->canToggleCrownChat());
    m_closeProjectOnHostItem->setEnabled(controller && controller->sessionManager()->hostLink());
    m_restartCrownItem->setEnabled(controller && controller->restartCrown()->canRestart());
    const QRVNFileEditor *editor = shownFileEditor();
    // Save needs an editor that is writable and whose file was loaded; a session tab has no editor
    // and leaves it disabled.
    m_saveItem->setEnabled(editor && !editor->isReadOnly() && !editor->loadFailed());
    // Items that act on a project window are shown disabled in a bar of another window
    // (the launcher), where they would do nothing.
    const bool inProjectWindow = QRVNWindowController::forWindow(menuBar()->window()) != nullptr;
    // This depends on the window the bar sits in, not on the key window used above, so the agent
    // items of a launcher's bar stay disabled even if a project window is open elsewhere.
    for (QAction *item : std::as_const(m_agentItems))
        item->setEnabled(inProjectWindow);
    // The action is a child of the Agents menu, not of the bar, so this relies on findChild()
    // searching recursively.
    if (QAction *check = menuBar()->findChild<QAction *>(QStringLiteral("checkDependencies")))
        check->setEnabled(inProjectWindow);
}

// Gives the first installed agent command+T and the second command+shift+T; the others have no
// key. With agents A, B and C registered and only B and C installed, in that order, B gets the
// first key, C the second and A none.
void QRVNMainMenu::updateAgentKeyEquivalents()
{
    const InstalledAgentsCache::Agents installed = installedAgents().filter(AgentRegistry::all());
    for (QAction *item : std::as_const(m_agentItems)) {
        const QString agentID = item->data().toString();
        // The text may already hold a key after a tab. Only the part before it is the title;
        // without the cut each call would append another spelling.
        const QString title = item->text().section(QLatin1Char('\t'), 0, 0);
        std::optional<Key> key;
        if (!installed.isEmpty() && installed.at(0)->id() == agentID)
            key = command("t");
        else if (installed.size() > 1 && installed.at(1)->id() == agentID)
            key = Key{Modifier::command | Modifier::shift, QStringLiteral("t")};
        // Called for items without a key as well, so an agent that dropped out of the first two
        // places loses the shortcut it had.
        setKey(item, title, key);
    }
}

// Returns a controller when the active window itself is a project window, and null for the
// launcher, another kind of window or no active window. The toolkit and watchdog actions use it so
// that they act on the project the user is looking at.
QRVNWindowController *QRVNMainMenu::strictKeyController()
{
    return QRVNWindowController::forWindow(QApplication::activeWindow());
}

// ---- Actions

void QRVNMainMenu::openSettings()
{
    QRVNSettingsWindow::present();
}

void QRVNMainMenu::openRemoteHosts()
{
    QRVNRemoteHostsWindow::shared().present(std::nullopt, std::nullopt);
}

void QRVNMainMenu::checkForUpdates()
{
    QRVNUpdater::shared().checkForUpdates();
}

// With a delegate the request goes through it; the direct quit serves an application that has
// none.
void QRVNMainMenu::quit()
{
    if (QRVNAppDelegate *app = delegate())
        app->requestQuit();
    else
        QCoreApplication::quit();
}

// Sends an editing command, given by its bare method name, to the widget with keyboard focus. A
// widget that has a parameterless method of that name gets the call; otherwise the enclosing
// terminal view, if any, handles copy, paste and select all.
void QRVNMainMenu::editAction(const char *method)
{
    QWidget *focus = QApplication::focusWidget();
    if (!focus)
        return;
    // Text fields and editors answer these by name; the terminal has its own copy,
    // paste (the ones its Ctrl+Shift+C and V use) and select all.
    if (focus->metaObject()->indexOfMethod(QByteArray(QByteArray(method) + "()").constData()) >= 0) {
        // The lookup above needs the full signature, such as "copy()", while this call takes the
        // name alone.
        QMetaObject::invokeMethod(focus, method);
        return;
    }
    // Focus may rest on a child inside the terminal view, so the search climbs through the parents
    // and stops at the nearest view.
    for (QWidget *widget = focus; widget; widget = widget->parentWidget()) {
        if (auto *terminal = qobject_cast<TerminalEngineView *>(widget)) {
            if (qstrcmp(method, "copy") == 0)
                terminal->copySelection();
            else if (qstrcmp(method, "paste") == 0)
                terminal->paste();
            else if (qstrcmp(method, "selectAll") == 0)
                terminal->selectAll();
            // Cut, undo and redo end here without effect, as they have no counterpart in the
            // branches above.
            return;
        }
    }
}

void QRVNMainMenu::menuNewWindow()
{
    if (QRVNAppDelegate *app = delegate())
        app->presentLauncher();
}

// A key project window asks for the folder itself. Otherwise the launcher does, either by its own
// folder prompt when it is already the active window or by being brought up first.
void QRVNMainMenu::menuOpenProject()
{
    if (QRVNWindowController *controller = QRVNWindowController::keyController()) {
        controller->promptOpenProject();
        return;
    }
    QRVNAppDelegate *app = delegate();
    if (!app)
        return;
    // In the launcher itself the key asks for a folder, as its own button does, instead
    // of stacking a second launcher on top of it.
    QRVNProjectLauncher *launcher = app->launcher();
    if (launcher && launcher->window() && launcher->window() == QApplication::activeWindow())
        launcher->openNewClicked();
    else
        app->presentLauncher();
}

void QRVNMainMenu::menuCommandPalette()
{
    onKeyWindow([](QRVNWindowController &c) { c.showCommandPalette(); });
}

void QRVNMainMenu::menuNewWorktreeSession()
{
    // The prompt is a callback held by ShortcutManager, so the menu item and the shortcut share
    // one path. While no callback is set, the item does nothing.
    if (const std::function<void()> &prompt = ShortcutManager::shared().onNewSessionWithWorktree)
        prompt();
}

void QRVNMainMenu::menuCloseSession()
{
    onKeyWindow([](QRVNWindowController &c) { c.terminalPane()->closeActiveTab(); });
}

void QRVNMainMenu::menuCloseProjectOnHost()
{
    onKeyWindow([](QRVNWindowController &c) { c.closeProjectOnHost(); });
}

void QRVNMainMenu::menuToggleDashboard()
{
    onKeyWindow([](QRVNWindowController &c) { c.toggleDashboard(); });
}

void QRVNMainMenu::menuToggleSidebar()
{
    onKeyWindow([](QRVNWindowController &c) { c.toggleSidebar(); });
}

void QRVNMainMenu::menuToggleQuickWorkspace()
{
    onKeyWindow([](QRVNWindowController &c) { c.toggleQuickWorkspace(); });
}

void QRVNMainMenu::menuToggleCrownChat()
{
    onKeyWindow([](QRVNWindowController &c) {
        // The item's enabled state may date from the last opening of a menu, so the condition is
        // tested again before the stored setting is flipped.
        if (c.terminalPane()->canToggleCrownChat())
            AppSettings::setCrownChatEnabled(!AppSettings::crownChatEnabled());
    });
}

void QRVNMainMenu::menuNewDutySession()
{
    onKeyWindow([](QRVNWindowController &c) { c.terminalPane()->newDutySession(); });
}

void QRVNMainMenu::menuRenameSession()
{
    onKeyWindow([](QRVNWindowController &c) {
        c.terminalPane()->promptRenameSession(c.sessionManager()->activeSessionIndex());
    });
}

void QRVNMainMenu::menuRestartSession()
{
    onKeyWindow([](QRVNWindowController &c) {
        // Restarting goes by the session's id; with no active session nothing happens.
        if (const Session *active = c.sessionManager()->activeSession())
            c.sessionManager()->restartSession(active->id());
    });
}

void QRVNMainMenu::menuHideSession()
{
    onKeyWindow([](QRVNWindowController &c) { c.terminalPane()->hideActiveSession(); });
}

void QRVNMainMenu::menuShowHiddenSessions()
{
    onKeyWindow([](QRVNWindowController &c) { c.terminalPane()->showHiddenSessionsMenu(); });
}

void QRVNMainMenu::menuRestartCrown()
{
    onKeyWindow([](QRVNWindowController &c) { c.restartCrown()->begin(); });
}

void QRVNMainMenu::menuCheckDependencies()
{
    onKeyWindow([](QRVNWindowController &c) {
        if (QRVNOnboardingView *onboarding = c.onboarding())
            onboarding->present(QStringLiteral("Done"));
    });
}

// Runs a toolkit command chosen from the menu. The tag is its position when the menu was filled
// and shown is a copy of it; without shown the position alone decides.
void QRVNMainMenu::menuRunToolkit(int tag, const std::optional<ToolkitManager::ToolkitCommand> &shown)
{
    QRVNWindowController *controller = strictKeyController();
    if (!controller)
        return;
    ToolkitManager *toolkit = controller->toolkitManager();
    const QList<ToolkitManager::ToolkitCommand> commands = toolkit->commands();
    qsizetype index = tag;
    // Suppose the menu listed build and test, and test was picked at position 1. If the list has
    // since become lint, build, test, position 1 holds build, so the search by value finds test at
    // 2. A command that was removed or edited gives -1.
    if (shown && (index < 0 || index >= commands.size() || commands.at(index) != *shown))
        index = commands.indexOf(*shown);
    // Covers both a vanished command and a bare tag outside the list: nothing runs, rather than a
    // neighbouring command.
    if (index < 0 || index >= commands.size())
        return;
    QRVNToolkitOutputWindow::shared().run(commands.at(index), *toolkit, toolkitDirectory(*controller));
}

void QRVNMainMenu::menuEditToolkit()
{
    // In the window's own file tab, as watchdogs.json: a desktop without a handler for
    // JSON files would otherwise open nothing and say nothing.
    if (QRVNWindowController *controller = strictKeyController())
        controller->terminalPane()->openFile(controller->toolkitManager()->editableConfigPath());
}

void QRVNMainMenu::menuReloadToolkit()
{
    // The menu itself needs no update here, since populateToolkitMenu() reads the commands again
    // at the next opening.
    if (QRVNWindowController *controller = strictKeyController())
        controller->toolkitManager()->loadConfig();
}

// By the rule's id, not its place: a file saved while the menu was open puts another
// rule there, and the owner's tick would switch that one.
void QRVNMainMenu::menuToggleWatchdog(const QUuid &id)
{
    QRVNWindowController *controller = strictKeyController();
    if (!controller)
        return;
    controller->watchdogManager()->toggleWatchdog(id);
}

// Lists the project rules awaiting approval, asks once for all of them and approves them if the
// owner agrees. Without a project folder, or with nothing awaiting, no dialog appears.
void QRVNMainMenu::menuApproveProjectWatchdogs()
{
    QRVNWindowController *controller = strictKeyController();
    if (!controller)
        return;
    WatchdogManager *manager = controller->watchdogManager();
    const std::optional<QString> dir = manager->projectDir();
    if (!dir)
        return;
    // The owner sees what the rules would do before any of them may act.
    QStringList lines;
    for (const Watchdog &rule : manager->watchdogs()) {
        if (!manager->isAwaitingApproval(rule))
            continue;
        // Each rule becomes one line naming its effect: a rule called tests that runs make reads
        // "• tests: runs `make`". A response kind not handled below leaves the name alone.
        QString line = QStringLiteral("• ") + rule.name;
        if (rule.response.kind == WatchdogResponse::Kind::runCommand)
            line += QStringLiteral(": runs `") + rule.response.text + QLatin1Char('`');
        else if (rule.response.kind == WatchdogResponse::Kind::sendText)
            line += QStringLiteral(": types \"") + rule.response.text + QLatin1Char('"');
        else if (rule.response.kind == WatchdogResponse::Kind::autoAccept)
            line += QStringLiteral(": accepts the agent's confirmations");
        lines << line;
    }
    if (lines.isEmpty())
        return;
    DialogPresenter::Alert ask;
    ask.message = QStringLiteral("Let the watchdogs of ") + WatchdogStore::projectPath(*dir) + QStringLiteral(" act?");
    ask.informativeText = lines.join(QLatin1Char('\n'))
                          + QStringLiteral("\n\nA later change to the file needs your approval again.");
    // The order matters: the answer is compared with 0, the index of Approve. Putting Cancel first
    // would turn a refusal into consent.
    ask.buttons = {QStringLiteral("Approve"), QStringLiteral("Cancel")};
    // Any answer other than the first button leaves the rules unapproved.
    if (DialogPresenter::shared().runAlert(ask, controller->window()) != 0)
        return;
    manager->approveProjectRules();
}

void QRVNMainMenu::menuEditWatchdogs()
{
    // The window's own file tab edits it; no desktop handler is needed.
    const QString path = WatchdogStore::globalPath();
    // The global rules file belongs to no project, so it can be edited without a project window
    // too; the desktop's handler for the file then takes over.
    if (QRVNWindowController *controller = strictKeyController())
        controller->terminalPane()->openFile(path);
    else
        UrlOpener::shared().open(QUrl::fromLocalFile(path));
}

#include "moc_QRVNMainMenu.cpp"
