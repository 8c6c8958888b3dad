#pragma once

#include <QUuid>
// The application's menu bar, built in code for one top-level window: every project
// window and the project launcher get their own (Linux has no global menu bar), all from
// this one table. Items act on whichever project window is key when they run; the
// application menu, Toolkit and Watchdogs are refreshed each time they open.

#include "ToolkitManager.h"

#include <QObject>
#include <QString>

#include <optional>

class InstalledAgentsCache;
class QAction;
class QMenu;
class QMenuBar;
class QRVNWindowController;
class QWidget;

class QRVNMainMenu : public QObject
{
    Q_OBJECT
public:
    // Fills `bar`; the menu lives as the bar's child. `cache` tells which agents are
    // installed for the File menu's key equivalents (the shared cache when null; it must
    // outlive the bar).
    explicit QRVNMainMenu(QMenuBar *bar, InstalledAgentsCache *cache = nullptr);
    ~QRVNMainMenu() override;

    // A new menu bar for `window`, placed at its top: in the window's layout, or for a
    // project window through its controller.
    static QMenuBar *attach(QWidget *window, InstalledAgentsCache *cache = nullptr);
    static QRVNMainMenu *of(const QMenuBar *bar);

    QMenuBar *menuBar() const;
    QMenu *appMenu() const { return m_appMenu; }
    QMenu *toolkitMenu() const { return m_toolkitMenu; }
    QMenu *watchdogMenu() const { return m_watchdogMenu; }
    QAction *crownChatMenuItem() const { return m_crownChatMenuItem; }
    QAction *restartCrownItem() const { return m_restartCrownItem; }
    QAction *closeProjectOnHostItem() const { return m_closeProjectOnHostItem; }

    // The refresh steps run when a menu opens.
    void refreshAppMenu();
    void populateToolkitMenu();
    void populateWatchdogMenu();
    // Enabling and check marks of the three held items.
    void validateMenuItems();
    // The File menu's agent items: Ctrl+Shift+T for the first installed agent and
    // Ctrl+Shift+Alt+T for the second, as the "+" menu and the window's keys have them.
    void updateAgentKeyEquivalents();

    // The key project window for Toolkit and Watchdogs: the active window's controller
    // only, never a window behind the one in front.
    static QRVNWindowController *strictKeyController();

    // The actions; each one that acts on a project window takes the key one when it runs
    // and does nothing without one (Open Project shows the launcher instead).
    static void openSettings();
    static void openRemoteHosts();
    static void checkForUpdates();
    static void quit();
    static void editAction(const char *method);
    static void menuNewWindow();
    static void menuOpenProject();
    static void menuCommandPalette();
    static void menuNewWorktreeSession();
    static void menuCloseSession();
    static void menuCloseProjectOnHost();
    static void menuToggleDashboard();
    static void menuToggleSidebar();
    static void menuToggleQuickWorkspace();
    static void menuToggleCrownChat();
    static void menuNewDutySession();
    static void menuRenameSession();
    static void menuRestartSession();
    static void menuHideSession();
    static void menuShowHiddenSessions();
    static void menuRestartCrown();
    static void menuCheckDependencies();
    // `shown` is the command the menu showed at `tag`. The list may have changed since the
    // menu opened (the file was saved, the active tab moved to another worktree): that
    // command then runs from wherever it now stands, and nothing runs once it is gone,
    // never whatever took its place.
    static void menuRunToolkit(int tag, const std::optional<ToolkitManager::ToolkitCommand> &shown = std::nullopt);
    static void menuEditToolkit();
    static void menuReloadToolkit();
    static void menuToggleWatchdog(const QUuid &id);
    static void menuEditWatchdogs();
    static void menuApproveProjectWatchdogs();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildAppMenu();
    void buildEditMenu();
    void buildFileMenu();
    void buildViewMenu();
    void buildSessionMenu();
    void buildAgentsMenu();
    QMenu *addMenu(const QString &title);
    InstalledAgentsCache &installedAgents() const;

    InstalledAgentsCache *m_cache;
    QMenu *m_appMenu = nullptr; // menus and items are the bar's, as this object is
    QMenu *m_toolkitMenu = nullptr;
    QMenu *m_watchdogMenu = nullptr;
    QAction *m_installUpdateItem = nullptr;
    QAction *m_rollBackItem = nullptr;
    QAction *m_crownChatMenuItem = nullptr;
    QAction *m_restartCrownItem = nullptr;
    QAction *m_closeProjectOnHostItem = nullptr;
    QAction *m_saveItem = nullptr;
    QList<QAction *> m_agentItems;
};
