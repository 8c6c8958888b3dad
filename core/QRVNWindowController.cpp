/*
 * Assembles a project window from its panes and overlays, opens a local or remote project in it
 * and takes it down in a fixed order when it closes. Open controllers stand in one shared list and
 * carry an activation stamp; from these come the key controller and the windows that orchestration
 * and notifications see. Opening a project sets up the managers at once but restores the tabs one
 * event loop turn later. The nested Window passes events to the controller, and placeOverlays
 * positions the overlays that no layout holds. Once m_closed is set, a second close and the
 * deferred restore do nothing.
 */
#include "QRVNWindowController.h"
#include "ScreenFit.h"
#include "LiveSessions.h"
#include "QRVNAppDelegate.h"

#include "Agent/Terminal/AgentStateMonitor.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Watchers/UsageWatching.h"
#include "CrownSessionPickerOverlay.h"
#include "Host/FileLock.h"
#include "NotificationManager.h"
#include "OrchestratorConfirmation.h"
#include "Orchestration/OrchEventsWatcher.h"
#include "Orchestration/OrchestrationHosts.h"
#include "Platform/DialogPresenter.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "ProjectManager.h"
#include "QRVNDashboard.h"
#include "QRVNDiffReviewPanel.h"
#include "QRVNFileEditor.h"
#include "QRVNOnboardingView.h"
#include "QuickWorkspace/QRVNQuickWorkspacePanel.h"
#include "QRVNRestartCrownPanel.h"
#include "QRVNRightColumn.h"
#include "QRVNClickableRow.h"
#include "QRVNSidebar.h"
#include "QRVNStatusBar.h"
#include "QRVNTerminalPane.h"
#include "Remote/HostClientPool.h"
#include "Remote/HostProjectLink.h"
#include "RestartCrownCoordinator.h"
#include "Session.h"
#include "SessionManager.h"
#include "SessionPersistence.h"
#include "Theme.h"
#include "ToolkitManager.h"
#include "UnsavedEditors.h"
#include "WatchdogManager.h"
#include "WorktreeManager.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {
// Closing the window ends its local processes as quitting does; the application's quit
// has asked about them already.
bool confirmEndingAgents(const QList<Session *> &sessions, QWidget *window)
{
    if (QRVNAppDelegate *app = QRVNAppDelegate::shared(); app && app->isTerminating())
        return true;
    LiveSessions::Question question;
    question.message = QStringLiteral("Close this window?");
    question.confirmTitle = QStringLiteral("Close Window");
    return LiveSessions::confirm(LiveSessions::agentsIn(sessions), question, window).goOn;
}

// Shared by the bar itself, the quick workspace and the overlay geometry, which must all agree on
// where the bar begins.
constexpr int kStatusBarHeight = 28;

// Open controllers in opening order, and a counter that stamps each activation.
QList<QRVNWindowController *> &openControllers()
{
    static QList<QRVNWindowController *> list;
    return list;
}

quint64 nextActivation()
{
    static quint64 counter = 0;
    return ++counter;
}

std::function<void()> &pendingEventsDelivery()
{
    static std::function<void()> deliver;
    return deliver;
}

void deliverPendingEvents()
{
    // An unset function is false here, and the shared watcher delivers instead.
    if (const std::function<void()> &deliver = pendingEventsDelivery())
        deliver();
    else
        OrchEventsWatcher::shared()->deliverPendingAfterRestore();
}

double sidebarWidthFromDefaults()
{
    const QJsonValue stored = UserDefaults::standard().value(QLatin1String(QRVNWindowController::sidebarWidthKey));
    // A missing or non-numeric setting gives 220; a stored number outside the limits is brought to
    // the nearest one, as dragSidebar does.
    if (!stored.isDouble())
        return 220;
    return std::clamp(stored.toDouble(), QRVNWindowController::sidebarMinWidth, QRVNWindowController::sidebarMaxWidth);
}

QPushButton *symbolButton(const QString &symbol, const QString &description, const QString &toolTip, QWidget *parent)
{
    return qrvnSymbolButton(symbol, description, toolTip, 16, parent);
}

// The 6-pixel strip on the sidebar's trailing edge that resizes it.
class SidebarResizeHandle : public QWidget
{
public:
    SidebarResizeHandle(std::function<void(double)> onDrag, QWidget *parent)
        : QWidget(parent)
        , m_onDrag(std::move(onDrag))
    {
        setCursor(Qt::SizeHorCursor);
        setFixedWidth(6);
    }

protected:
    // Positions are taken relative to the window, not to the strip: the strip moves with the
    // sidebar while it is dragged, which would cancel part of the motion.
    void mousePressEvent(QMouseEvent *event) override { m_lastX = event->scenePosition().x(); }
    void mouseMoveEvent(QMouseEvent *event) override
    {
        const double x = event->scenePosition().x();
        // Each move reports only the distance since the previous one: x going 300, 304, 303 gives
        // +4 and then -1.
        const double distance = x - m_lastX;
        m_lastX = x;
        if (distance != 0 && m_onDrag)
            m_onDrag(distance);
    }

private:
    std::function<void(double)> m_onDrag;
    double m_lastX = 0;
};
}

// The top-level window: hands its activation, resizes and close requests to the controller.
class QRVNWindowController::Window : public QWidget
{
public:
    explicit Window(QRVNWindowController *controller)
        : m_controller(controller)
    {
    }
    // Becomes null when the controller goes, and the handlers below then fall back to plain widget
    // behavior.
    QPointer<QRVNWindowController> m_controller;

protected:
    bool event(QEvent *event) override
    {
        if (event->type() == QEvent::WindowActivate && m_controller)
            m_controller->windowDidBecomeKey();
        return QWidget::event(event);
    }
    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        if (m_controller)
            m_controller->placeOverlays();
    }
    void closeEvent(QCloseEvent *event) override
    {
        // The controller is already down or gone, so there is nothing left to ask.
        if (!m_controller || m_controller->m_closed) {
            event->accept();
            return;
        }
        if (!m_controller->windowShouldClose()) {
            event->ignore();
            return;
        }
        event->accept();
        m_controller->windowWillClose();
        // This runs inside an event of the very window that the controller's destructor deletes,
        // so the deletion waits for the event loop.
        m_controller->deleteLater();
    }
};

QRVNWindowController::QRVNWindowController()
    : QRVNWindowController(Parts())
{
}

// Panels passed in parts replace the standard ones, and buildLayout gives both kinds the window as
// parent. Registration comes before the layout, so the new controller is already listed, current
// and stamped newest while its widgets are set up.
QRVNWindowController::QRVNWindowController(Parts parts)
    : m_sessionManager(new SessionManager(this))
    , m_makeRestartCrown(std::move(parts.makeRestartCrown))
{
    m_window = new Window(this);
    m_sidebar = new QRVNSidebar;
    m_terminalPane = new QRVNTerminalPane;
    m_rightColumn = new QRVNRightColumn;
    m_statusBar = new QRVNStatusBar;
    m_dashboard = new QRVNDashboard;
    m_onboarding = new QRVNOnboardingView;
    m_quickWorkspace = parts.quickWorkspace ? parts.quickWorkspace : new QRVNQuickWorkspacePanel;
    m_diffReview = parts.diffReview ? parts.diffReview : new QRVNDiffReviewPanel;
    m_restartCrownPanel = new QRVNRestartCrownPanel;
    m_crownSessionPicker = new CrownSessionPickerOverlay;
    // Hidden explicitly: a child that is merely not shown yet would appear together with the
    // window.
    m_dashboard->setVisible(false);
    m_onboarding->setVisible(false);
    m_quickWorkspace->setVisible(false);
    m_diffReview->setVisible(false);
    m_restartCrownPanel->setVisible(false);
    m_crownSessionPicker->setVisible(false);

    m_window->setWindowTitle(QStringLiteral("Quorvane"));
    QPalette palette = m_window->palette();
    palette.setColor(QPalette::Window, Theme::bg());
    m_window->setPalette(palette);
    m_window->setAutoFillBackground(true);
    m_window->setMinimumSize(800, 400);
    // A screen smaller than the window gets it whole, title bar and status bar included.
    m_window->resize(ScreenFit::bounded(QSize(1400, 860), m_window->minimumSize()));
    // Puts the window's centre on that of the available area, then moves it up by half the frame
    // allowance. 1400 by 860 on an area of 1920 by 1040 at the origin gives 959 - 699 = 260 and
    // 519 - 429 = 90 before that shift.
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        m_window->move(screen->availableGeometry().center() - m_window->rect().center()
                       - QPoint(0, ScreenFit::kFrameAllowance / 2));
    ScreenFit::keepOnScreen(m_window);

    openControllers().append(this);
    SessionManager::setCurrent(m_sessionManager);
    m_activatedAt = nextActivation();
    buildLayout();
    setupShortcuts();
}

QRVNWindowController::~QRVNWindowController()
{
    // windowWillClose removes it too; this covers a controller destroyed without having closed,
    // and removing an absent entry does nothing.
    openControllers().removeAll(this);
    // The views hold pointers into the manager's sessions; they go first.
    delete m_window.data();
}

QList<QRVNWindowController *> QRVNWindowController::all()
{
    return openControllers();
}

// The active window wins; with none active, as when another application has the focus, the highest
// stamp decides. Stamps 4, 7 and 5 give the second controller, and an empty list gives null.
QRVNWindowController *QRVNWindowController::keyController()
{
    QRVNWindowController *latest = nullptr;
    for (QRVNWindowController *controller : std::as_const(openControllers())) {
        if (controller->m_window && controller->m_window->isActiveWindow())
            return controller;
        if (!latest || controller->m_activatedAt > latest->m_activatedAt)
            latest = controller;
    }
    return latest;
}

QRVNWindowController *QRVNWindowController::forWindow(const QWidget *widget)
{
    if (!widget)
        return nullptr;
    // A dialog is its own top-level window, so a widget inside one matches no controller.
    const QWidget *top = widget->window();
    for (QRVNWindowController *controller : std::as_const(openControllers())) {
        if (controller->m_window == top)
            return controller;
    }
    return nullptr;
}

void QRVNWindowController::installWindowSources()
{
    // The closures read the list at each call, so windows opened or closed later are seen without
    // installing again.
    OrchestrationHosts::setWindowed([] {
        QList<OrchestrationHost *> hosts;
        for (QRVNWindowController *controller : std::as_const(openControllers()))
            hosts << controller;
        return hosts;
    });
    NotificationWindows windows;
    windows.all = [] {
        QList<NotificationWindow *> list;
        for (QRVNWindowController *controller : std::as_const(openControllers()))
            list << controller;
        return list;
    };
    windows.key = []() -> NotificationWindow * { return keyController(); };
    NotificationManager::shared().setWindows(std::move(windows));
}

void QRVNWindowController::saveAllSessions()
{
    for (QRVNWindowController *controller : std::as_const(openControllers()))
        controller->m_sessionManager->persistence().saveAtClose(*controller->m_sessionManager);
}

void QRVNWindowController::setPendingEventsDelivery(std::function<void()> deliver)
{
    pendingEventsDelivery() = std::move(deliver);
}

QWidget *QRVNWindowController::window() const
{
    return m_window.data();
}

std::optional<QString> QRVNWindowController::windowTitle() const
{
    if (!m_window)
        return std::nullopt;
    return m_window->windowTitle();
}

void QRVNWindowController::setWindowTitle(const QString &title)
{
    if (m_window)
        m_window->setWindowTitle(title);
}

void QRVNWindowController::bringToFront()
{
    if (!m_window)
        return;
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

void QRVNWindowController::switchToSession(qint64 index)
{
    m_sessionManager->switchTo(index);
    if (m_window) {
        m_window->show();
        m_window->raise();
        m_window->activateWindow();
    }
}

void QRVNWindowController::presentAgentMergeReview(const QString &worktreePath, const QString &branch,
                                                   const QString &repoRoot,
                                                   std::function<void(const ReviewOutcome &)> completion)
{
    m_diffReview->present(worktreePath, branch, repoRoot, true, std::move(completion));
}

bool QRVNWindowController::confirmOrchestratorAction(const QString &title, const QString &message,
                                                     const QString &confirmTitle)
{
    // Asks at once, while orchestratorConfirmation hands out the same question to be asked later.
    return orchestratorConfirmation(title, message, confirmTitle)();
}

std::function<bool()> QRVNWindowController::orchestratorConfirmation(const QString &title, const QString &message,
                                                                     const QString &confirmTitle)
{
    // The function may be called after the window has gone, so it holds a guarded pointer and
    // copies of the texts.
    return [window = QPointer<QWidget>(m_window), title, message, confirmTitle] {
        return OrchestratorConfirmation::ask(window, title, message, confirmTitle);
    };
}

// --- layout ---

void QRVNWindowController::buildLayout()
{
    QWidget *content = m_window;
    if (!content)
        return;

    // The main stack holds the three columns above the status bar, and only the terminal pane
    // stretches. The dashboard, the review panel and the other children of content belong to no
    // layout and need their geometry set by hand.
    m_mainStack = new QWidget(content);
    auto *vertical = new QVBoxLayout(m_mainStack);
    vertical->setContentsMargins(0, 0, 0, 0);
    vertical->setSpacing(0);
    m_horizontalStack = new QWidget(m_mainStack);
    auto *horizontal = new QHBoxLayout(m_horizontalStack);
    horizontal->setContentsMargins(0, 0, 0, 0);
    horizontal->setSpacing(1);
    horizontal->addWidget(m_sidebar);
    horizontal->addWidget(m_terminalPane, 1);
    horizontal->addWidget(m_rightColumn);
    vertical->addWidget(m_horizontalStack, 1);
    m_statusBar->setFixedHeight(kStatusBarHeight);
    vertical->addWidget(m_statusBar);

    m_dashboard->setParent(content);
    // The callbacks below are stored in child widgets, so they check a guarded pointer before
    // reaching into the controller.
    QPointer<QRVNWindowController> weak(this);
    m_onboarding->quickWorkspaceProvider = [weak]() -> QRVNQuickWorkspacePanel * {
        return weak ? weak->m_quickWorkspace : nullptr;
    };
    m_onboarding->setParent(content);
    m_quickWorkspace->statusBarHeight = kStatusBarHeight;
    m_quickWorkspace->projectDirProvider = [weak]() -> std::optional<QString> {
        return weak ? weak->m_sessionManager->projectDir() : std::nullopt;
    };
    m_quickWorkspace->onVisibilityChanged = [weak](bool visible) {
        if (weak)
            weak->m_statusBar->setQuickWorkspaceOpen(visible);
    };
    m_quickWorkspace->setParent(content);
    m_diffReview->setParent(content);
    m_restartCrownPanel->setParent(content);

    m_sidebarWidth = sidebarWidthFromDefaults();
    m_sidebar->setFixedWidth(int(m_sidebarWidth));
    m_rightColumn->setFixedWidth(int(rightColumnWidth));

    // A child of the window and not of the sidebar, because the strip lies half over the sidebar
    // and half over its neighbour.
    m_resizeHandle = new SidebarResizeHandle(
        [weak](double distance) {
            if (weak)
                weak->dragSidebar(distance);
        },
        content);

    m_titleGroup = new QWidget(content);
    m_titleGroup->setFixedHeight(28);
    auto *titleRow = new QHBoxLayout(m_titleGroup);
    titleRow->setContentsMargins(0, 0, 0, 0);
    titleRow->setSpacing(14);
    m_titleLabel = new QLabel(QStringLiteral("Quorvane"), m_titleGroup);
    m_titleLabel->setTextFormat(Qt::PlainText);
    QFont titleFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    titleFont.setPixelSize(13);
    titleFont.setWeight(QFont::Medium);
    m_titleLabel->setFont(titleFont);
    QPalette titlePalette = m_titleLabel->palette();
    titlePalette.setColor(QPalette::WindowText, Theme::text1());
    m_titleLabel->setPalette(titlePalette);
    m_sidebarButton = symbolButton(QStringLiteral("sidebar.left"), QStringLiteral("Toggle Sidebar"),
                                   QStringLiteral("Show/hide the left sidebar (Ctrl+Shift+\\)"), m_titleGroup);
    connect(m_sidebarButton, &QPushButton::clicked, this, &QRVNWindowController::toggleSidebar);
    titleRow->addWidget(m_titleLabel, 0, Qt::AlignVCenter);
    titleRow->addWidget(m_sidebarButton, 0, Qt::AlignVCenter);

    m_rightPanelButton = symbolButton(QStringLiteral("sidebar.right"), QStringLiteral("Toggle Panel"),
                                      QStringLiteral("Show/hide the right panel"), content);
    connect(m_rightPanelButton, &QPushButton::clicked, this, &QRVNWindowController::toggleRightColumn);

    m_crownSessionPicker->setParent(content);

    // Children stack in the order they are raised: the main stack lowest, the picker on top.
    // The title strip's controls lie on the main stack, not in a title bar of their own:
    // an overlay over the whole window covers them as it covers the panes.
    for (QWidget *child : {m_mainStack, m_resizeHandle, m_titleGroup, static_cast<QWidget *>(m_rightPanelButton),
                           static_cast<QWidget *>(m_dashboard), static_cast<QWidget *>(m_onboarding),
                           static_cast<QWidget *>(m_quickWorkspace), static_cast<QWidget *>(m_diffReview),
                           static_cast<QWidget *>(m_restartCrownPanel),
                           static_cast<QWidget *>(m_crownSessionPicker)})
        child->raise();
    placeOverlays();
}

void QRVNWindowController::placeOverlays()
{
    if (!m_window || !m_mainStack)
        return;
    QRect area = m_window->rect();
    if (m_menuBar) {
        const int barHeight = m_menuBar->sizeHint().height();
        m_menuBar->setGeometry(0, 0, area.width(), barHeight);
        // Moves only the top edge: in a window 860 high a menu bar of 24 leaves y 24 to 859, and
        // the overlays keep below the bar.
        area.setTop(barHeight);
    }
    const int top = area.top();
    m_mainStack->setGeometry(area);
    // The layout is run now because the sidebar's geometry is read below; otherwise the handle
    // would be placed by the old width.
    m_mainStack->layout()->activate();
    m_dashboard->setGeometry(area);
    m_onboarding->setGeometry(area);
    m_crownSessionPicker->setGeometry(area);
    // QRect::bottom() is the last row inside, hence the + 1: 860 high without a menu bar gives 859
    // + 1 - 28 = 832.
    const int statusTop = area.bottom() + 1 - kStatusBarHeight;
    // Margins are 24 at the sides, 40 above and 16 below, to the status bar. At 1400 by 860
    // without a menu bar that is 1352 by 776, ending at y 816; a window too small gives 0, not a
    // negative size.
    m_diffReview->setGeometry(24, top + 40, std::max(0, area.width() - 48), std::max(0, statusTop - 16 - 40 - top));
    const QSize panel = m_restartCrownPanel->sizeHint().expandedTo(QSize(0, 0));
    m_restartCrownPanel->setGeometry(area.width() - 24 - panel.width(), statusTop - 16 - panel.height(),
                                     panel.width(), panel.height());
    // The 6-pixel strip is centred on the sidebar's trailing edge: a sidebar 220 wide ends at
    // column 219, so the strip covers x 217 to 222.
    const int handleX = m_sidebar->isHidden() ? -3 : m_sidebar->geometry().right() + 1 - 3;
    m_resizeHandle->setGeometry(handleX, top, 6, m_horizontalStack->height());
    m_resizeHandle->setVisible(!m_sidebar->isHidden());
    m_titleGroup->adjustSize();
    m_titleGroup->move(78, top);
    // Twelve from the right edge, for a button 16 wide: x 1372 at a width of 1400.
    m_rightPanelButton->move(area.width() - 12 - 16, top + 6);
}

void QRVNWindowController::dragSidebar(double distance)
{
    // The width is kept as a double, so fractions of a pixel add up across moves even though the
    // widget gets a whole number.
    m_sidebarWidth = std::clamp(m_sidebarWidth + distance, sidebarMinWidth, sidebarMaxWidth);
    m_sidebar->setFixedWidth(int(m_sidebarWidth));
    UserDefaults::standard().setValue(QLatin1String(sidebarWidthKey), m_sidebarWidth);
    placeOverlays();
}

void QRVNWindowController::toggleSidebar()
{
    m_sidebar->setHidden(!m_sidebar->isHidden());
    // With the sidebar gone the pane starts at the window's left edge, where the title group lies
    // on top of it, so the tabs begin further in.
    m_terminalPane->setTabStackLeading(m_sidebar->isHidden() ? 4 + collapsedTabInset : 4);
    placeOverlays();
}

void QRVNWindowController::toggleRightColumn()
{
    const bool wasCollapsed = m_rightColumnCollapsed;
    m_rightColumnCollapsed = !m_rightColumnCollapsed;
    // Collapsing sets the width to 0 and does not hide the column, so rightColumnCurrentWidth can
    // read the state from it.
    m_rightColumn->setFixedWidth(wasCollapsed ? int(rightColumnWidth) : 0);
    // Collapsed, the new-tab button moves clear of the right-panel button in the corner.
    m_terminalPane->setAddBtnTrailing(m_rightColumnCollapsed ? -34 : -8);
}

double QRVNWindowController::rightColumnCurrentWidth() const
{
    // setFixedWidth changes the maximum at once, so this gives the intended width whether or not
    // the layout has run.
    return m_rightColumn->maximumWidth();
}

// --- zoom ---

bool QRVNWindowController::quickWorkspaceHoldsFocus() const
{
    if (m_quickWorkspace->isHidden() || !m_window)
        return false;
    // The window's own focus widget is remembered while the window is inactive, unlike the
    // application's.
    QWidget *focus = m_window->focusWidget();
    return focus && (focus == m_quickWorkspace || m_quickWorkspace->isAncestorOf(focus));
}

void QRVNWindowController::zoomActiveContent(double step)
{
    if (quickWorkspaceHoldsFocus())
        m_quickWorkspace->zoom(step);
    else
        m_terminalPane->zoomActiveContent(step);
}

void QRVNWindowController::resetActiveContentZoom()
{
    if (quickWorkspaceHoldsFocus()) {
        m_quickWorkspace->resetZoom();
        return;
    }
    // With no file selected the reset applies to the terminals; with one it covers every open
    // editor, not only the selected one.
    if (!m_terminalPane->selectedFile()) {
        m_terminalPane->applyTerminalFontDelta(0);
        return;
    }
    m_terminalPane->setEditorFontDelta(0);
    for (QRVNFileEditor *editor : m_terminalPane->fileEditors()) {
        if (editor->fontSize != 13) {
            editor->fontSize = 13;
            editor->applyFontSize();
        }
    }
}

// --- opening ---

ToolkitManager *QRVNWindowController::toolkitManager()
{
    if (!m_toolkitManager)
        m_toolkitManager = std::make_unique<ToolkitManager>(m_sessionManager);
    return m_toolkitManager.get();
}

WatchdogManager *QRVNWindowController::watchdogManager()
{
    if (!m_watchdogManager)
        m_watchdogManager = std::make_unique<WatchdogManager>(m_sessionManager);
    return m_watchdogManager.get();
}

RestartCrownCoordinator *QRVNWindowController::restartCrown()
{
    // Made on first use, which can be as late as windowWillClose. The pointer from
    // m_makeRestartCrown becomes this controller's to delete.
    if (!m_restartCrown) {
        m_restartCrown.reset(m_makeRestartCrown ? m_makeRestartCrown(this, m_restartCrownPanel)
                                                : new RestartCrownCoordinator(this, m_restartCrownPanel));
    }
    return m_restartCrown.get();
}

void QRVNWindowController::setProjectLock(std::unique_ptr<FileLock> lock)
{
    m_projectLock = std::move(lock);
}

bool QRVNWindowController::hasSavedTabs(const QString &projectKey)
{
    SessionPersistence &persistence = m_sessionManager->persistence();
    const std::optional<SessionPersistence::SessionsFile> saved = persistence.loadSessionsFile(projectKey);
    // The file names its own project, and one written for another does not count; nor does one
    // with an empty list of tabs.
    return saved && saved->projectDir == projectKey && !saved->sessions.isEmpty();
}

void QRVNWindowController::restoreOrClearSavedTabs(const QString &projectKey, bool restore)
{
    // Turn-finish events that arrived before the tabs existed wait for this, once per project.
    if (restore) {
        // Delivery is handed over as a callback here, for restoreSessions to run; with nothing to
        // restore it runs directly.
        m_sessionManager->persistence().restoreSessions(projectKey, m_sessionManager, [] { deliverPendingEvents(); });
    } else {
        m_sessionManager->persistence().clearSavedSessions(projectKey);
        deliverPendingEvents();
    }
    NotificationCenter::defaultCenter().post(Session::sessionListDidChange, m_sessionManager);
}

void QRVNWindowController::openProject(const QString &path)
{
    m_sessionManager->setProjectDir(path);
    SessionManager::setCurrent(m_sessionManager);
    ProjectManager::shared().addProject(path);
    WorktreeManager::shared().detectRepoRoot(path);
    toolkitManager()->setProjectDirectory(path);
    watchdogManager()->loadForProject(path);
    if (m_window)
        m_window->setWindowTitle(QStringLiteral("Quorvane — ") + QFileInfo(path).fileName());
    const bool restore = hasSavedTabs(path);

    // The rest runs once the window is on screen; a window closed by then does nothing.
    QTimer::singleShot(0, this, [this, path, restore] {
        // The timer dies with the controller, but a closed controller lives on until its deferred
        // deletion, so the flag is checked as well.
        if (m_closed)
            return;
        restoreOrClearSavedTabs(path, restore);
        // The checklist greets a new owner once, in the first window that opens empty.
        UserDefaults &defaults = UserDefaults::standard();
        // Looked at after the restore step, so tabs brought back there keep the checklist away. A
        // missing setting counts as not yet shown, and the flag is stored before the checklist
        // appears.
        if (m_sessionManager->sessions().isEmpty()
            && !defaults.boolValue(QLatin1String(onboardingShownKey)).value_or(false)) {
            defaults.setValue(QLatin1String(onboardingShownKey), true);
            m_onboarding->present(QStringLiteral("Continue"));
        }
    });
}

void QRVNWindowController::openRemoteProject(const RemoteProject &project, const QString &hostName)
{
    m_sessionManager->setRemoteProject(project);
    SessionManager::setCurrent(m_sessionManager);
    ProjectManager::shared().addProject(project.identity(), hostName);
    if (m_window) {
        m_window->setWindowTitle(QStringLiteral("Quorvane — \U0001F310 ") + project.displayName(hostName)
                                 + QStringLiteral(" @ ") + hostName);
    }
    // The host is attached before the tabs are restored, which happens only in the next event loop
    // turn. The identity takes the place of a path as the key of the saved tabs.
    attachHost(project, hostName);
    const QString key = project.identity();
    const bool restore = hasSavedTabs(key);
    QTimer::singleShot(0, this, [this, key, restore] {
        if (m_closed)
            return;
        restoreOrClearSavedTabs(key, restore);
    });
}

void QRVNWindowController::promptOpenProject()
{
    if (!m_window)
        return;
    // The dialog starts at the current project, and cancelling gives no folder and so no signal.
    // The guarded pointer covers a controller that goes while the dialog is open.
    DialogPresenter::shared().chooseFolder(
        QStringLiteral("Open Project"), m_sessionManager->projectDir().value_or(QString()), m_window,
        [weak = QPointer<QRVNWindowController>(this)](std::optional<QString> folder) {
            // Opening needs the project lock and a window of its own: the application's to do.
            if (weak && folder)
                Q_EMIT weak->openProjectRequested(*folder);
        });
}

// --- activation and closing ---

void QRVNWindowController::windowDidBecomeKey()
{
    // Stamp and current session manager change together, so both still name this window when the
    // focus leaves the application.
    m_activatedAt = nextActivation();
    SessionManager::setCurrent(m_sessionManager);
}

bool QRVNWindowController::askAboutUnsavedEditors()
{
    return UnsavedEditors::ask(UnsavedEditors::dirtyIn({m_terminalPane}), QStringLiteral("closing"), m_window);
}

// The first refusal ends the questions and keeps the window open; closeEvent ignores the event in
// that case.
bool QRVNWindowController::windowShouldClose()
{
    // The host's notice first: its "Close Window" closes again, and only then are the
    // unsaved editors asked about.
    return hostAllowsClose() && confirmEndingAgents(m_sessionManager->sessions(), m_window) && askAboutUnsavedEditors();
}

void QRVNWindowController::setMenuBar(QWidget *bar)
{
    m_menuBar = bar;
    placeOverlays();
}

void QRVNWindowController::detachHost()
{
    // The window lets go of the link, of its pooled client and of the questions it asked
    // for it. Sheets that end here answer nothing: their decisions stay pending on the host.
    m_hostCloseAlerts.clear();
    HostProjectLink *link = m_sessionManager->hostLink();
    if (link) {
        link->stop();
        // The link may live on for a while, and its callbacks must not reach a window that has let
        // go of it.
        link->onDecisionPending = nullptr;
        link->onDecisionResolved = nullptr;
        link->onUsageSpecsChanged = nullptr;
        link->onCrownRestart = nullptr;
        link->onNotice = nullptr;
    }
    m_sessionManager->setHostLink(nullptr);
    // The exchange empties the stored ID, so a second call does not release the pooled client
    // twice. A link without such an ID is not deleted here.
    if (const std::optional<QUuid> host = std::exchange(m_pooledHostID, std::nullopt)) {
        HostClientPool::shared().release(*host);
        if (link) // this window made it
            link->deleteLater();
    }
    if (link)
        showLocalMeters();
    m_terminalPane->updateHostBanner();
}

void QRVNWindowController::windowWillClose()
{
    if (m_closed)
        return;
    // Set before the teardown, so anything below that leads back to closing returns at once.
    m_closed = true;

    // 1. The tabs are saved before anything stops.
    m_sessionManager->persistence().saveAtClose(*m_sessionManager);
    // 2. Every session stops reporting; local processes end, host-mirrored ones run on.
    for (Session *session : m_sessionManager->sessions()) {
        if (UsageWatching *watcher = session->usageWatcher())
            watcher->stop();
        session->stateMonitor().stop();
        if (AgentTerminalView *view = session->terminalView()) {
            // Cleared before the process is ended, so that end is not reported as an exit.
            view->setOnProcessTerminated({});
            if (!session->hostBinding())
                view->terminateProcess();
        }
    }
    // 3.
    detachHost();
    // 4.
    m_quickWorkspace->terminateAllShells();
    // 5.
    m_diffReview->resolvePendingOnWindowClose();
    restartCrown()->resolvePendingOnWindowClose();
    // 6. FileLock unlocks and closes its descriptor as it goes.
    m_projectLock.reset();
    // 7.
    openControllers().removeAll(this);
    // This controller has just left the list, so keyController can only pick another window; after
    // the last one there is no current manager.
    if (SessionManager::current() == m_sessionManager) {
        QRVNWindowController *next = keyController();
        SessionManager::setCurrent(next ? next->m_sessionManager : nullptr);
    }
    // Sent last, with everything stopped and the project lock released, while the controller
    // itself still exists: closeEvent deletes it later.
    Q_EMIT willClose(this);
}

#include "moc_QRVNWindowController.cpp"
