#pragma once
// The controller of one project window: it owns the window's session manager, builds the
// window (sidebar, terminal pane, right column, status bar, overlays), opens a local or
// remote project into it, makes its manager the current one whenever the window becomes
// active, and on close saves the tabs and ends every process and pending decision of the
// window. Closed controllers go with deleteLater.

#include "NotificationWindows.h"
#include "Orchestration/OrchestrationHost.h"
#include "PaletteCommand.h"
#include "Remote/RemoteProject.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class CrownSessionPickerOverlay;
class FileLock;
class HostProjectLink;
struct HostDecisionInfo;
class InstalledAgentsCache;
class QLabel;
class QPushButton;
class QRVNDashboard;
class QRVNDiffReviewPanel;
class QRVNOnboardingView;
class QRVNQuickWorkspacePanel;
class QRVNRestartCrownPanel;
class QRVNRightColumn;
class QRVNSidebar;
class QRVNStatusBar;
class QRVNTerminalPane;
class QWidget;
class RestartCrownCoordinator;
class Session;
class SessionManager;
class ToolkitManager;
class WatchdogManager;

class QRVNWindowController : public QObject, public OrchestrationHost, public NotificationWindow
{
    Q_OBJECT
public:
    // The views a window is made of; a test may put recording ones in before the layout
    // is built. Null entries are made with their plain constructors.
    struct Parts
    {
        QRVNQuickWorkspacePanel *quickWorkspace = nullptr;
        QRVNDiffReviewPanel *diffReview = nullptr;
        std::function<RestartCrownCoordinator *(QRVNWindowController *, QRVNRestartCrownPanel *)> makeRestartCrown;
    };

    static constexpr double sidebarMinWidth = 160;
    static constexpr double sidebarMaxWidth = 500;
    static constexpr double collapsedTabInset = 196;
    static constexpr double rightColumnWidth = 300;
    static constexpr const char *sidebarWidthKey = "QRVNSidebarWidth";
    static constexpr const char *onboardingShownKey = "Quorvane.onboarding.hasShown";

    QRVNWindowController();
    explicit QRVNWindowController(Parts parts);
    ~QRVNWindowController() override;

    // Every controller whose window is open, in opening order.
    static QList<QRVNWindowController *> all();
    // The active window's controller, else the one activated last, else none.
    static QRVNWindowController *keyController();
    // The controller of a project window (or of a widget's top-level window), if any.
    static QRVNWindowController *forWindow(const QWidget *window);
    // Makes the open windows the ones notifications and orchestration see.
    static void installWindowSources();
    // What opening a project calls once its tabs are restored (or there were none);
    // tests put a recorder here. Empty: the orchestration events watcher's delivery.
    static void setPendingEventsDelivery(std::function<void()> deliver);
    // At quit: every open window's tabs, saved at once.
    static void saveAllSessions();

    // OrchestrationHost and NotificationWindow
    SessionManager *sessionManager() const override { return m_sessionManager; }
    void presentAgentMergeReview(const QString &worktreePath, const QString &branch, const QString &repoRoot,
                                 std::function<void(const ReviewOutcome &)> completion) override;
    bool confirmOrchestratorAction(const QString &title, const QString &message, const QString &confirmTitle) override;
    // Keeps the window weakly: the controller is deleted once its window closes.
    std::function<bool()> orchestratorConfirmation(const QString &title, const QString &message,
                                                   const QString &confirmTitle) override;
    QWidget *window() const;
    std::optional<QString> windowTitle() const override;
    void setWindowTitle(const QString &title) override;
    void bringToFront() override;
    void switchToSession(qint64 index) override;

    void openProject(const QString &path);
    void openRemoteProject(const RemoteProject &project, const QString &hostName);
    void promptOpenProject();
    void toggleSidebar();
    void toggleRightColumn();
    void zoomActiveContent(double step);
    void resetActiveContentZoom();
    void toggleDashboard();
    void toggleQuickWorkspace();

    // The window's commands as the palette lists them now, read from `cache`'s view of
    // the installed agents; showCommandPalette hands them to the shared palette.
    QList<PaletteCommand> paletteCommands(InstalledAgentsCache &cache);
    void showCommandPalette();
    // Types "/model <id>" into the session and records the model, which goes back when
    // that send is reported failed; nothing for an exited session, an id the catalog no
    // longer offers, or one unsafe to type. The send's ticket when it was sent.
    static std::optional<qint64> switchModel(Session *session, const QString &modelID);
    static bool isTypableModelID(const QString &id);

    // The project's lock, held until the window closes.
    void setProjectLock(std::unique_ptr<FileLock> lock);
    FileLock *projectLock() const { return m_projectLock.get(); }

    // Window events: the window became active; asks whether it may close (the host glue
    // and unsaved editors); the close sequence itself.
    void windowDidBecomeKey();
    bool windowShouldClose();
    void windowWillClose();
    // Makes `link` the window's host link when it has none yet, shows its banner and takes
    // the host's decisions; the link's client and lifetime stay with whoever made it.
    void attachHost(HostProjectLink *link);
    // A remote project's window: a link of its own over the host's pooled client (one
    // more user of it), then as above. Nothing when the window has a link already.
    void attachHost(const RemoteProject &project, const QString &hostName);
    // Lets go of the link; a pooled client loses this window as a user.
    void detachHost();
    // For a window of a host-mode project: asks, then closes the project on its host.
    void closeProjectOnHost();
    // The owner's ticked "Don't tell me again" on the notice that closing a host project's
    // window leaves everything running on the host.
    static constexpr const char *keepRunningSuppressedKey = "quorvane.remote.closeWindowKeepsHostRunning.suppressed";
    // A notice of the host for this project, shown as the owner's notification.
    void hostLinkNotice(HostProjectLink *link, const QString &title, const QString &body, const QString &identifier);
    // The window's menu bar sits above everything else the window lays out.
    void setMenuBar(QWidget *bar);
    // The host asks a decision of this project: a merge opens the review panel, a close
    // the confirmation sheet.
    void hostLinkDecisionPending(HostProjectLink *link, const HostDecisionInfo &decision);
    // A decision was resolved on the host, or vanished from it (outcome "gone").
    void hostLinkDecisionResolved(HostProjectLink *link, const QString &id, const QString &outcome,
                                  const std::optional<QString> &error);
    // Start an agent in a new worktree: by branch name, or from a described task.
    void promptNewWorktreeSession();
    void promptNewTaskSession();

    double sidebarWidth() const { return m_sidebarWidth; }
    // The resize handle's drag by a horizontal distance in pixels.
    void dragSidebar(double distance);
    bool isRightColumnCollapsed() const { return m_rightColumnCollapsed; }
    double rightColumnCurrentWidth() const;
    bool quickWorkspaceHoldsFocus() const;

    QRVNSidebar *sidebar() const { return m_sidebar; }
    QRVNTerminalPane *terminalPane() const { return m_terminalPane; }
    QRVNRightColumn *rightColumn() const { return m_rightColumn; }
    QRVNStatusBar *statusBar() const { return m_statusBar; }
    QRVNDashboard *dashboard() const { return m_dashboard; }
    QRVNOnboardingView *onboarding() const { return m_onboarding; }
    QRVNQuickWorkspacePanel *quickWorkspace() const { return m_quickWorkspace; }
    QRVNDiffReviewPanel *diffReview() const { return m_diffReview; }
    QRVNRestartCrownPanel *restartCrownPanel() const { return m_restartCrownPanel; }
    CrownSessionPickerOverlay *crownSessionPicker() const { return m_crownSessionPicker; }
    RestartCrownCoordinator *restartCrown();
    ToolkitManager *toolkitManager();
    WatchdogManager *watchdogManager();
    QWidget *titleGroup() const { return m_titleGroup; }
    QPushButton *sidebarButton() const { return m_sidebarButton; }
    QPushButton *rightPanelButton() const { return m_rightPanelButton; }
    QWidget *sidebarResizeHandle() const { return m_resizeHandle; }
    // Opens the review panel on a worker branch; a merge that asked for cleanup closes the
    // worktree's sessions and then removes worktree and branch.
    void reviewAndMerge(const QString &worktree, const QString &branch, const QString &root);

Q_SIGNALS:
    // The owner chose a folder in the open panel; the application opens it in a window.
    void openProjectRequested(const QString &path);
    // The last step of closing: the window is gone from the list of open ones.
    void willClose(QRVNWindowController *controller);

private:
    class Window;
    friend class Window;

    void buildLayout();
    void placeOverlays();
    void setupShortcuts();
    bool askAboutUnsavedEditors();
    void presentHostConfirmation(const HostDecisionInfo &decision, HostProjectLink *link);
    // The host glue's part of windowShouldClose: false while the keep-running notice asks.
    bool hostAllowsClose();
    // The status bar meters the host's agents while a link is attached, this computer's after.
    void showHostMeters(HostProjectLink *link);
    void showLocalMeters();
    bool hasSavedTabs(const QString &projectKey);
    void restoreOrClearSavedTabs(const QString &projectKey, bool restore);

    SessionManager *m_sessionManager;
    std::unique_ptr<FileLock> m_projectLock;
    std::unique_ptr<ToolkitManager> m_toolkitManager;
    std::unique_ptr<WatchdogManager> m_watchdogManager;
    std::unique_ptr<RestartCrownCoordinator> m_restartCrown;
    // The close sheet on screen for each close decision of the host, by decision id: its
    // sheet ends, unanswered, when the entry goes.
    std::map<QString, std::unique_ptr<QObject>> m_hostCloseAlerts;
    // The host whose pooled client this window's own link uses, until it detaches.
    std::optional<QUuid> m_pooledHostID;
    // Set once, right before the window closes itself after a host-related answer.
    bool m_closingAfterHostClose = false;
    std::function<RestartCrownCoordinator *(QRVNWindowController *, QRVNRestartCrownPanel *)> m_makeRestartCrown;
    QPointer<Window> m_window;
    QPointer<QWidget> m_menuBar;
    QWidget *m_mainStack = nullptr;
    QWidget *m_horizontalStack = nullptr;
    QRVNSidebar *m_sidebar = nullptr;
    QRVNTerminalPane *m_terminalPane = nullptr;
    QRVNRightColumn *m_rightColumn = nullptr;
    QRVNStatusBar *m_statusBar = nullptr;
    QRVNDashboard *m_dashboard = nullptr;
    QRVNOnboardingView *m_onboarding = nullptr;
    QRVNQuickWorkspacePanel *m_quickWorkspace = nullptr;
    QRVNDiffReviewPanel *m_diffReview = nullptr;
    QRVNRestartCrownPanel *m_restartCrownPanel = nullptr;
    CrownSessionPickerOverlay *m_crownSessionPicker = nullptr;
    QWidget *m_resizeHandle = nullptr;
    QWidget *m_titleGroup = nullptr;
    QLabel *m_titleLabel = nullptr;
    QPushButton *m_sidebarButton = nullptr;
    QPushButton *m_rightPanelButton = nullptr;
    double m_sidebarWidth = 220;
    bool m_rightColumnCollapsed = false;
    bool m_closed = false;
    quint64 m_activatedAt = 0;
};
