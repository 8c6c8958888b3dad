/*
 * Runs the launch as a list of named steps, then opens, finds and closes project windows for the
 * rest of the run. New local and remote windows both pass through showController(), which adds
 * them to m_windowControllers; the duplicate checks, font updates and the saving of remote windows
 * walk that list, and windowControllerWillClose() shortens it. A local project opens only once its
 * lock is taken, and the lock then belongs to the window's controller; a remote one takes no lock
 * here. The launcher's callbacks clear m_launcher before opening anything. Remote windows are
 * noted as they open and close, and the launcher step reopens them at the next launch.
 */
#include "QRVNAppDelegate.h"

#include "Agent/Catalog/ModelCatalog.h"
#include "Agent/Limits/ClaudeStatusLineWatcher.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Terminal/AgentTerminalWidget.h"
#include "AppSettings.h"
#include "Diagnostics/Diag.h"
#include "Diagnostics/DiagLifecycle.h"
#include "Diagnostics/DiagUploader.h"
#include "Diagnostics/QRVNCrashReporter.h"
#include "Diagnostics/TerminalTrace.h"
#include "Host/FileLock.h"
#include "Host/HostInstanceLock.h"
#include "Host/ProjectLock.h"
#include "LaunchHousekeeping.h"
#include "NotificationManager.h"
#include "Onboarding/ConfigMigration.h"
#include "Orchestration/InstalledAgentsCache.h"
#include "Orchestration/OrchEventsWatcher.h"
#include "Orchestration/OrchestrationServer.h"
#include "Platform/DialogPresenter.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "ProductIdentity.h"
#include "ProjectFolder.h"
#include "ProjectManager.h"
#include "QRVNCrashPromptWindow.h"
#include "QRVNMenuBarStatus.h"
#include "QRVNProjectLauncher.h"
#include "QuickWorkspace/QRVNQuickWorkspacePanel.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Remote/LocalHostPresence.h"
#include "Remote/QRVNRemoteHostsWindow.h"
#include "Remote/RemoteSessionSpec.h"
#include "Remote/RemoteHost.h"
#include "Remote/RemoteHostStore.h"
#include "Remote/RemoteWindowRestore.h"
#include "Session.h"
#include "SessionManager.h"
#include "Telemetry/TelemetryPing.h"
#include "Updates/QRVNUpdateCoordinator.h"
#include "QRVNDiffReviewPanel.h"
#include "QRVNRestartCrownPanel.h"
#include "TerminalTheme.h"
#include "Theme.h"
#include "Updates/QRVNRollbackStore.h"
#include "Platform/InstallLayout.h"
#include "Updates/QRVNUpdateHealth.h"
#include "Updates/QRVNUpdater.h"
#include "VoiceManager.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QIcon>
#include <QMessageBox>
#include <QSet>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>

#include <unistd.h>

namespace {
// Set by the constructor and cleared by the destructor, so it is null outside the delegate's
// lifetime.
QRVNAppDelegate *g_delegate = nullptr;

// Blank input stands for the home folder: "  /srv/app " gives "/srv/app", while "   " gives "~".
QString trimmedOrHome(const QString &path)
{
    const QString trimmed = path.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("~") : trimmed;
}

// The host name a remote window shows: the saved host's, else the one the project list
// remembers, else "Remote".
QString hostNameFor(const RemoteProject &project)
{
    const QString identity = project.identity();
    std::optional<QString> remembered;
    for (const ProjectManager::Project &entry : ProjectManager::shared().projects()) {
        // The project list keeps a remote identity in the same field as a folder path, so the two
        // compare directly. The first match ends the search even if it has no host name; "Remote"
        // is then the fallback.
        if (entry.path == identity) {
            remembered = entry.hostName;
            break;
        }
    }
    if (const std::optional<RemoteHost> host = RemoteHostStore::shared().host(project.hostID)) {
        // A saved host settles the name: if its own name is blank, its host field is shown and the
        // remembered name is not used.
        const QString name = host->name.trimmed();
        return name.isEmpty() ? host->host : name;
    }
    return remembered.value_or(QStringLiteral("Remote"));
}

// Asks the store at each call instead of using a list read at launch, so a host removed during the
// run counts as gone when the remote windows are saved.
bool isHostSaved(const QUuid &hostID)
{
    for (const RemoteHost &host : RemoteHostStore::shared().load()) {
        if (host.id == hostID)
            return true;
    }
    return false;
}

}

QRVNAppDelegate::QRVNAppDelegate()
{
    g_delegate = this;
    // Dialogs without a title of their own (the About box, alerts) and the window
    // manager's class name show the product's name, not the executable's.
    QCoreApplication::setApplicationName(ProductIdentity::current().appName);
    // Reading the system's font list takes tens of milliseconds and the first window
    // cannot show without it: a worker reads it from here on, while the launch steps
    // run (the font database is thread-safe; the window takes the list when ready).
    QThreadPool::globalInstance()->start([] {
        (void)QFontDatabase::families();
        // The families the launcher shows resolved too: the database keeps what it matched.
        for (QFont font : {QFontDatabase::systemFont(QFontDatabase::FixedFont), QFontDatabase::systemFont(QFontDatabase::GeneralFont)}) {
            // Setting a weight only describes a font; asking for its height makes Qt resolve it.
            // Two fonts in two weights make four lookups.
            for (const QFont::Weight weight : {QFont::Normal, QFont::Bold}) {
                font.setWeight(weight);
                (void)QFontMetrics(font).height();
            }
        }
    });
}

QRVNAppDelegate::~QRVNAppDelegate()
{
    // A delegate constructed later has taken the pointer over, and clearing it without this test
    // would lose that one.
    if (g_delegate == this)
        g_delegate = nullptr;
    // Null once a callback has cleared the pointer, and deleting null does nothing. A launcher
    // handed over that way is no longer deleted here.
    delete m_launcher.data();
}

// Null before a delegate exists and after it is destroyed, so callers have to check the result.
QRVNAppDelegate *QRVNAppDelegate::shared()
{
    return g_delegate;
}

// Counts windows, not panels: a window showing both its diff review and its restart panel adds
// one, and a panel that exists but is not visible adds nothing.
qint64 QRVNAppDelegate::openReviewPanels() const
{
    qint64 open = 0;
    for (const QRVNWindowController *controller : m_windowControllers) {
        const QRVNDiffReviewPanel *review = controller->diffReview();
        const QRVNRestartCrownPanel *restart = controller->restartCrownPanel();
        if ((review && review->isVisibleForUpdates()) || (restart && restart->isVisibleForUpdates()))
            ++open;
    }
    return open;
}

// The newest launcher presented, or null once the owner has picked something in it and its
// callback has cleared the pointer.
QRVNProjectLauncher *QRVNAppDelegate::launcher() const
{
    return m_launcher.data();
}

// The project locks, the check for a running host and the list of the host's projects all use this
// directory. They must agree on it, or a lock held by the host would not be seen here.
QString QRVNAppDelegate::configDir()
{
    return ProductIdentity::current().configDirPath();
}

// ---- Launch

QList<QRVNAppDelegate::LaunchStep> QRVNAppDelegate::launchSteps()
{
    // Building the list runs nothing; the caller runs the steps in this order. The order carries
    // meaning: the crash reporter is armed before recordLaunch reads how the previous run ended,
    // and the launch is recorded before a rollback may be offered.
    QList<LaunchStep> steps{
        // No activation policy here; the launcher's window is raised and activated below.
        {QStringLiteral("activate"), [] {}},
        {QStringLiteral("crashReporter"),
         [] {
             QRVNCrashReporter::shared().armAtLaunch();
             // A callback rather than a value, so the install ID is not asked of the telemetry
             // service here, ahead of that service's own step.
             DiagUploader::setInstallIDSource([] { return TelemetryPing::shared().installID(); });
             DiagLifecycle::shared().start();
         }},
        {QStringLiteral("recordLaunch"), [] { QRVNUpdateHealth::shared().recordLaunch(QRVNCrashReporter::shared().previous().crashed); }},
        {QStringLiteral("offerRollback"), [] { QRVNUpdateHealth::shared().offerRollbackIfBuildLooksBroken(); }},
        {QStringLiteral("pruneTraces"),
         [] {
             // Handed to a worker so that the launch does not wait for old logs to be removed; the
             // step ends as soon as the task is queued.
             QThreadPool::globalInstance()->start([] { (void)PTYTrace::pruneOldLogs(QDateTime::currentDateTimeUtc(), 259200); });
         }},
        {QStringLiteral("appearance"), [this] { applyAppearanceTheme(); }},
        {QStringLiteral("configMigration"),
         [] { ConfigMigration::offerIfNeeded(ProductIdentity::current(), ProductIdentity::stable()); }},
        // Desktop notifications need no permission: the manager is only made.
        {QStringLiteral("notifications"), [] { (void)NotificationManager::shared(); }},
        {QStringLiteral("dictation"),
         [] {
             VoiceManager::shared().requestAuthorization();
             VoiceManager::showStartFailuresInWindows(VoiceManager::shared());
         }},
        {QStringLiteral("updater"),
         [] {
             QRVNUpdater::shared().start();
             QRVNRollbackStore::shared().installScript();
             // A build of the per-user installation offers its command on PATH, unless
             // something else already stands there.
             const InstallLayout layout = InstallLayout::current();
             if (layout.runningVersionDir())
                 layout.linkUserCommand();
         }},
        {QStringLiteral("mainMenu"), [this] { buildMenuBar(); }},
        {QStringLiteral("menuBarStatus"), [] { QRVNMenuBarStatus::shared().start(); }},
        {QStringLiteral("telemetry"), [] { TelemetryPing::shared().start(); }},
        {QStringLiteral("orchestrationServer"), [] { OrchestrationServer::shared().start(); }},
        // Workers' turn ends; markers left from before this launch wait for the restores.
        {QStringLiteral("orchEvents"), [] { OrchEventsWatcher::shared()->start(); }},
        // Claude sessions report model, context and account limits through their status line.
        {QStringLiteral("statusLine"), [] { ClaudeStatusLineWatcher::shared()->start(); }},
        {QStringLiteral("agentsProbe"), [] { InstalledAgentsCache::shared().probeBeforeFirstRender(AgentRegistry::all(), 3.0); }},
        {QStringLiteral("modelCatalog"), [] { ModelCatalog::shared().start(); }},
        {QStringLiteral("observers"),
         [this] {
             NotificationCenter::defaultCenter().addObserver(AppSettings::terminalAppearanceDidChange, nullptr, this,
                                                             [this](const auto &) { applyTerminalAppearance(); });
             // Only the change to the active state matters; going inactive, hidden or suspended
             // does nothing. Passing this as context ends the connection with the delegate.
             connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
                 if (state == Qt::ApplicationActive)
                     appDidBecomeActive();
             });
         }},
        {QStringLiteral("launcher"),
         [this] {
             // The launcher comes first, and reopenRemoteWindows() closes it again if at least one
             // remote window is restored. With none to restore it stays as the first thing the
             // owner sees.
             presentLauncher();
             reopenRemoteWindows();
         }},
        {QStringLiteral("crashPrompt"),
         [this] {
             // The presenter has to be in place before the timer below fires. The timer has the
             // delegate as its context, so it does nothing if the delegate is gone by then.
             QRVNCrashReporter::setPromptPresenter(&QRVNCrashPromptWindow::presentShared);
             // Precise: a coarse timer of this length may fire up to 150 ms early.
             QTimer::singleShot(3000, Qt::PreciseTimer, this, [] { QRVNCrashReporter::shared().presentPromptIfNeeded(); });
         }},
    };
    // Done last, when the list is complete, so that any step can be replaced by name. A
    // replacement keeps the position of the step it stands in for.
    applyStepReplacements(steps);
    return steps;
}

// A step reports failure by throwing something derived from std::exception. It is logged with the
// step's name and goes no further, so the caller's loop moves on to the next step.
void QRVNAppDelegate::runStep(const LaunchStep &step, const QString &failureEvent, const QString &failureMessage)
{
    try {
        step.run();
    } catch (const std::exception &error) {
        Diag::log(DiagLevel::error, failureEvent, QStringLiteral("Launch"), failureMessage,
                  {{QStringLiteral("step"), step.name}, {QStringLiteral("error"), QString::fromUtf8(error.what())}});
    }
}

void QRVNAppDelegate::applyStepReplacements(QList<LaunchStep> &steps) const
{
    for (LaunchStep &step : steps) {
        // Names must match exactly; a replacement whose name fits no step is ignored.
        if (const auto replaced = m_stepReplacements.constFind(step.name); replaced != m_stepReplacements.cend())
            step.run = *replaced;
    }
}

// Takes effect only if called before launchSteps() builds its list, thus before
// applicationDidFinishLaunching(). A second call with the same name overrides the first.
void QRVNAppDelegate::replaceLaunchStep(const QString &name, std::function<void()> run)
{
    m_stepReplacements.insert(name, std::move(run));
}

void QRVNAppDelegate::applicationDidFinishLaunching()
{
    LaunchHousekeeping::start();
    // Notices and crowns find their sessions through the open project windows.
    QRVNWindowController::installWindowSources();
    // Looks the delegate up at each call instead of capturing this, since the shared coordinator
    // may ask after the delegate is destroyed; the answer is then 0 open panels.
    QRVNUpdateCoordinator::shared().openReviewPanelsProvider = [] {
        return g_delegate ? g_delegate->openReviewPanels() : qint64(0);
    };
    installQuitRoutes();

    // No step looks at another's outcome: a service that fails to start stops nothing.
    for (const LaunchStep &step : launchSteps())
        runStep(step, QStringLiteral("launch_step_failed"), QStringLiteral("A launch step failed; the launch goes on"));

    // Shown after the steps so that the launcher's window can be its parent. If restored remote
    // windows have already closed the launcher, the box stands without a parent.
    if (const std::optional<QString> notice = LaunchHousekeeping::takeSettingsDamageNotice(UserDefaults::standard())) {
        QWidget *over = m_launcher ? m_launcher->window() : nullptr;
        auto *box = new QMessageBox(QMessageBox::Warning, ProductIdentity::current().appName, *notice, QMessageBox::Ok, over);
        // Without this, Qt guesses the format and could render parts of the notice as markup.
        box->setTextFormat(Qt::PlainText);
        box->setAttribute(Qt::WA_DeleteOnClose);
        // Returns at once instead of blocking, so the box has to outlive this function; it is on
        // the heap and deletes itself when closed.
        box->open();
    }
}

void QRVNAppDelegate::applyAppearanceTheme()
{
    QApplication::setStyle(Theme::makeApplicationStyle());
    QApplication::setPalette(Theme::applicationPalette());
    const QStringList arguments = QCoreApplication::arguments();
    // With no arguments the path is empty, findAppIcon() returns nothing and the window icon is
    // left as it was.
    if (const std::optional<QString> icon = findAppIcon(arguments.isEmpty() ? QString() : arguments.first())) {
        const QIcon image(*icon);
        // An icon made from a file name can be non-null although the image could not be read. Only
        // an available size shows that there is something to draw.
        if (!image.isNull() && !image.availableSizes().isEmpty())
            QApplication::setWindowIcon(image);
    }
}

// Looks beside an installed executable first, then up through a source tree. For /opt/q/bin/app it
// tries /opt/q/Resources/AppIcon.png, then /opt/q/bin/AppIcon.png, and only then starts climbing
// from /opt/q/bin.
std::optional<QString> QRVNAppDelegate::findAppIcon(const QString &executablePath)
{
    if (executablePath.isEmpty())
        return std::nullopt;
    const QString a = QFileInfo(executablePath).absolutePath();
    const QString b = QFileInfo(a).path();
    if (const QString candidate = b + QStringLiteral("/Resources/AppIcon.png"); QFileInfo::exists(candidate))
        return candidate;
    if (const QString candidate = a + QStringLiteral("/AppIcon.png"); QFileInfo::exists(candidate))
        return candidate;
    QString directory = a;
    // Tries at most ten directories, counting the executable's own, so a deeply nested path cannot
    // make the search long.
    for (int tried = 0; tried < 10; ++tried) {
        const QString candidate = directory + QStringLiteral("/Sources/Quorvane/AppIcon.png");
        if (QFileInfo::exists(candidate))
            return candidate;
        const QString parent = QFileInfo(directory).path();
        // Stops before the root is searched: for /opt/app/run the loop tries /opt/app and /opt,
        // then finds "/" as the parent and ends.
        if (parent == QLatin1String("/") || parent == directory)
            break;
        directory = parent;
    }
    return std::nullopt;
}

// ---- Appearance and activation

void QRVNAppDelegate::applyTerminalAppearance()
{
    const TerminalTheme &theme = TerminalThemes::current();
    const std::optional<double> stored = UserDefaults::standard().doubleValue(QStringLiteral("QRVNTerminalFontSize"));
    // A missing, zero or negative stored size falls back to 13.
    const double base = stored && *stored > 0 ? *stored : 13;
    for (QRVNWindowController *controller : std::as_const(m_windowControllers)) {
        SessionManager *manager = controller->sessionManager();
        // Each window adds its own delta to the shared base, and the sum is held between 8 and 40.
        // A base of 13 with a delta of -7 gives 6 and becomes 8; 38 with +5 gives 43 and becomes
        // 40.
        const QFont font = Theme::terminalFont(std::clamp(base + manager->terminalFontDelta(), 8.0, 40.0));
        for (Session *session : manager->sessions()) {
            // A session may have no terminal widget in this pane; it is passed over and the
            // window's other sessions are still updated.
            AgentTerminalWidget *view = controller->terminalPane()->terminalWidget(session->id());
            if (!view)
                continue;
            theme.apply(*view);
            view->setTerminalFont(font);
        }
        controller->quickWorkspace()->applyAppearance();
    }
}

void QRVNAppDelegate::appDidBecomeActive()
{
    InstalledAgentsCache::shared().refreshIfStale(AgentRegistry::all());
}

// Presents a launcher only when there is no project window and no visible launcher. One that
// exists but is hidden does not count, and a new one is made.
void QRVNAppDelegate::handleReopen()
{
    const bool launcherShown = m_launcher && m_launcher->window() && m_launcher->window()->isVisible();
    if (m_windowControllers.isEmpty() && !launcherShown)
        presentLauncher();
}

void QRVNAppDelegate::presentLauncher()
{
    // Asked once per launcher: the choice to open the host's projects gets a callback only if the
    // host is running at this moment.
    const bool hostRunning = HostInstanceLock::isHostRunning(configDir());
    // The callbacks may be called after the delegate is gone; the guarded pointer is then null and
    // they do nothing.
    QPointer<QRVNAppDelegate> self(this);
    QRVNProjectLauncher::OnOpenLocalHost onOpenLocalHost;
    if (hostRunning) {
        onOpenLocalHost = [self] {
            if (!self)
                return;
            // Cleared before the call, because openLocalHostProjects() presents a new launcher
            // when the host has no projects and no window is open. Clearing afterwards would
            // forget that new one.
            self->m_launcher.clear();
            self->openLocalHostProjects();
        };
    }
    // An older launcher's window stays open; only the newest is held.
    auto *launcher = new QRVNProjectLauncher(
        [self](const QString &path) {
            if (!self)
                return;
            // The order matters here too: if the project's lock is refused and no window is open,
            // openProject() ends by presenting a new launcher, which must stay in m_launcher.
            self->m_launcher.clear();
            self->openProject(path);
        },
        [self](const RemoteProject &project, const QRVNRemoteSessionDialog::Choice &) {
            if (!self)
                return;
            self->m_launcher.clear();
            self->openRemoteProject(project);
        },
        onOpenLocalHost);
    m_launcher = launcher;
    QWidget *window = launcher->window();
    attachMenuBar(window);
    window->show();
    window->raise();
    window->activateWindow();
}

// ---- Opening project windows

std::optional<QString> QRVNAppDelegate::windowIdentity(const QRVNWindowController *controller)
{
    // A remote window is known by its remote identity and a local one by its folder, so both ways
    // of opening a project can look for an open window with one comparison.
    const SessionManager *manager = controller->sessionManager();
    if (const std::optional<RemoteProject> remote = manager->remoteProject())
        return remote->identity();
    return manager->projectDir();
}

std::optional<QString> QRVNAppDelegate::canonicalProjectPath(const QString &path)
{
    return ProjectFolder::canonicalPath(path);
}

void QRVNAppDelegate::showController(QRVNWindowController *controller)
{
    // Both openers call this before they load the project, so the window is already in the list
    // and its close signal connected while the project opens.
    m_windowControllers.append(controller);
    connect(controller, &QRVNWindowController::willClose, this, &QRVNAppDelegate::windowControllerWillClose);
    // A project asked for from inside a window takes the same path as one from the launcher, with
    // the same duplicate check and lock.
    connect(controller, &QRVNWindowController::openProjectRequested, this, &QRVNAppDelegate::openProject);
    QWidget *window = controller->window();
    attachMenuBar(window);
    window->show();
    window->raise();
    window->activateWindow();
}

void QRVNAppDelegate::openProject(const QString &path)
{
    // The project list holds remote identities beside folders, so either can arrive here. A remote
    // one is passed on before it could be treated as a folder and locked.
    if (const std::optional<RemoteProject> remote = RemoteProject::parse(path)) {
        openRemoteProject(*remote);
        return;
    }
    // One form of the folder for the window match, the lock, the project list and the
    // sessions file: "/a/b" and "/a/b/" would otherwise take two locks on one project.
    const QString folder = canonicalProjectPath(path).value_or(path);
    const QString lockKey = ProjectFolder::lockKey(folder);
    for (QRVNWindowController *controller : std::as_const(m_windowControllers)) {
        const std::optional<QString> identity = windowIdentity(controller);
        // The folder named through a link is the window already open on it: our own lock
        // would refuse it as if another process held it.
        const bool local = !controller->sessionManager()->remoteProject();
        // The test for a local window keeps a remote identity from being turned into a lock key as
        // if it were a folder.
        if (identity == folder || (local && identity && ProjectFolder::lockKey(*identity) == lockKey)) {
            controller->window()->raise();
            controller->window()->activateWindow();
            return;
        }
    }
    const QString lockPath = ProjectLock::path(lockKey, configDir());
    // The text identifies the holder, for example "app pid 4312". Another process that is refused
    // the lock reads it back in presentProjectLockedAlert(), where a holder beginning with "host"
    // is offered a host view instead.
    FileLock::Attempt attempt = FileLock::tryAcquire(lockPath, QStringLiteral("app pid %1").arg(::getpid()), false);
    if (!attempt.lock) {
        // An empty error means that another holder has the lock; a filled one means that the lock
        // file could not be opened. The alert chooses its wording by that difference.
        presentProjectLockedAlert(folder, attempt.error);
        return;
    }
    auto *controller = new QRVNWindowController;
    // The lock moves to the controller before the project opens, so it stays held after this
    // function returns.
    controller->setProjectLock(std::move(attempt.lock));
    showController(controller);
    controller->openProject(folder);
}

void QRVNAppDelegate::presentProjectLockedAlert(const QString &path, const QString &openError)
{
    const QString appName = ProductIdentity::current().appName;
    const QString name = QFileInfo(path).fileName();
    DialogPresenter::Alert alert;
    alert.style = DialogPresenter::Style::warning;
    if (!openError.isEmpty()) {
        // Not another holder: the lock file itself could not be made or opened.
        alert.message = QStringLiteral("This project's lock could not be taken");
        alert.informativeText = name + QStringLiteral(" was not opened: its lock file ")
                                + ProjectLock::path(ProjectFolder::lockKey(path), configDir())
                                + QStringLiteral(" could not be opened (")
                                + openError + QStringLiteral(").");
        alert.buttons = {QStringLiteral("OK")};
        DialogPresenter::shared().runAlert(alert);
    } else {
        const QString holder =
            FileLock::holder(ProjectLock::path(ProjectFolder::lockKey(path), configDir())).value_or(QString());
        alert.message = QStringLiteral("This project is running elsewhere");
        // A holder that could not be read is an empty string here and counts as another process,
        // not as the host.
        if (!holder.startsWith(QLatin1String("host"))) {
            alert.informativeText = name + QStringLiteral(" is open in another %1 process (").arg(appName) + holder + QStringLiteral(").");
            alert.buttons = {QStringLiteral("OK")};
            DialogPresenter::shared().runAlert(alert);
        } else {
            alert.informativeText = name + QStringLiteral(" is being run by %1 host mode on this computer ").arg(appName)
                                    + QStringLiteral("(headless — its crown and workers live there). Open it as a view of the host: the same ")
                                    + QStringLiteral("crown, workers and chat, nothing started twice.");
            alert.buttons = {QStringLiteral("Open Host View"), QStringLiteral("Cancel")};
            // The result is the index of the pressed button, so 0 is "Open Host View" and their
            // order in the list above matters.
            if (DialogPresenter::shared().runAlert(alert) == 0) {
                // The host knows the project by the path it was opened with there, which may
                // reach the folder another way (a link): the view asks for it by that name.
                QString hostPath = trimmedOrHome(path);
                const QList<RemoteProject> kept = LocalHostPresence::projects(configDir());
                const auto named = [&hostPath](const RemoteProject &p) { return p.path == hostPath; };
                // An exact path match wins; lock keys are compared only without one. If the owner
                // opened /home/u/app and the host lists /work/app with the same key, /work/app is
                // asked for. With no match at all, the path goes out as it was given.
                if (std::none_of(kept.cbegin(), kept.cend(), named)) {
                    const QString lockKey = ProjectFolder::lockKey(path);
                    for (const RemoteProject &p : kept) {
                        if (ProjectFolder::lockKey(p.path) == lockKey) {
                            hostPath = p.path;
                            break;
                        }
                    }
                }
                openRemoteProject(RemoteProject{RemoteHost::localHostID(), hostPath});
                // Leaves before the launcher check below, since a host view has just been opened
                // or raised.
                return;
            }
        }
    }
    // Reached after OK or Cancel. With no project window open, the owner gets a launcher to choose
    // something else.
    if (m_windowControllers.isEmpty())
        presentLauncher();
}

void QRVNAppDelegate::openRemoteProject(const RemoteProject &project,
                                        const std::optional<QRVNRemoteSessionDialog::Choice> &firstSession)
{
    const QString identity = project.identity();
    for (QRVNWindowController *controller : std::as_const(m_windowControllers)) {
        if (windowIdentity(controller) == identity) {
            controller->window()->raise();
            controller->window()->activateWindow();
            if (firstSession) {
                // Made here because the session's spec and the session itself must carry the same
                // ID.
                const QUuid id = QUuid::createUuid();
                controller->sessionManager()->createRemoteSession(RemoteSessionSpec::make(*firstSession, id), std::nullopt,
                                                                  true, false, id);
            }
            return;
        }
    }
    const QString hostName = hostNameFor(project);
    auto *controller = new QRVNWindowController;
    showController(controller);
    controller->openRemoteProject(project, hostName);
    // Noted only for a new window; raising one that is already open has returned above.
    RemoteWindowRestore::noteOpened(identity);
}

void QRVNAppDelegate::connectRemoteHost(const QUuid &hostID, QWidget *over)
{
    const QList<RemoteHost> hosts = RemoteHostStore::shared().load();
    if (hosts.isEmpty()) {
        QRVNRemoteHostsWindow::shared().present(std::nullopt, QStringLiteral("Add your remote machine, then press Connect…"));
        return;
    }
    const QRVNRemoteSessionDialog dialog(hosts, QRVNRemoteSessionDialog::Mode::connect,
                                         QRVNRemoteSessionDialog::Preset{hostID, QStringLiteral("~")});
    QPointer<QRVNAppDelegate> self(this);
    dialog.show(over, [self](const QRVNRemoteSessionDialog::Choice &choice) {
        if (!self)
            return;
        // The choice's agent is not started: the window opens on the project alone.
        self->openRemoteProject(RemoteProject{choice.host.id, trimmedOrHome(choice.directory)});
        // Closed only after a choice was made and its project window opened, so cancelling the
        // dialog leaves the launcher in place.
        if (self->m_launcher) {
            if (QWidget *window = self->m_launcher->window())
                window->close();
            self->m_launcher.clear();
        }
    });
}

void QRVNAppDelegate::openLocalHostProjects()
{
    const QList<RemoteProject> projects = LocalHostPresence::projects(configDir());
    if (projects.isEmpty()) {
        DialogPresenter::Alert alert;
        alert.message = QStringLiteral("The host has no projects yet");
        alert.informativeText = QStringLiteral("Open a project from another computer (Remote Hosts ▸ Connect), or open it "
                                               "here: a project not driven by the host opens in a normal window.");
        alert.buttons = {QStringLiteral("OK")};
        DialogPresenter::shared().runAlert(alert);
        if (m_windowControllers.isEmpty())
            presentLauncher();
        return;
    }
    // Projects that already have a window are raised, not opened twice, as openRemoteProject()
    // checks each one.
    for (const RemoteProject &project : projects)
        openRemoteProject(project);
}

void QRVNAppDelegate::windowControllerWillClose(QRVNWindowController *controller)
{
    // Taken out first, so that nothing walking the list from here on meets a window that is
    // closing.
    m_windowControllers.removeAll(controller);
    // While the application quits, its windows close too. Returning here keeps them from being
    // noted as closed, which would stop the remote ones from reopening at the next launch.
    if (m_isTerminating)
        return;
    // Its sessions stopped without a word (their monitors and exit reports are off by
    // now), so the views that count waiting sessions across windows, the status bars'
    // inbox and the tray, kept counting this window's until some other change.
    NotificationCenter::defaultCenter().post(Session::sessionsDidChange, controller->sessionManager());
    if (const std::optional<RemoteProject> remote = controller->sessionManager()->remoteProject())
        RemoteWindowRestore::noteClosed(remote->identity());
}

void QRVNAppDelegate::reopenRemoteWindows()
{
    const bool hostRunning = HostInstanceLock::isHostRunning(configDir());
    const QList<RemoteHost> savedHosts = RemoteHostStore::shared().load();
    QList<RemoteProject> kept;
    QSet<QString> seen;
    m_skippedRemoteWindows.clear();
    for (const QString &identity : RemoteWindowRestore::load()) {
        const std::optional<RemoteProject> project = RemoteProject::parse(identity);
        if (!project)
            continue;
        // Reachable is judged without connecting: this computer's host must be running, and any
        // other host must still be among the saved ones.
        const bool reachable = project->hostID == RemoteHost::localHostID()
                                   ? hostRunning
                                   : std::any_of(savedHosts.cbegin(), savedHosts.cend(),
                                                 [&](const RemoteHost &host) { return host.id == project->hostID; });
        // Taken from the parsed project and not from the stored text, so two texts for one project
        // count as the same. With A, B, A stored and B's host not saved, A opens once and B is put
        // aside.
        const QString key = project->identity();
        if (seen.contains(key))
            continue;
        seen.insert(key);
        if (!reachable) {
            // Kept for saveRemoteWindows(), which would otherwise drop the window because it is
            // not open in this run.
            m_skippedRemoteWindows.append(key);
            continue;
        }
        kept.append(*project);
    }
    if (kept.isEmpty())
        return;
    // Opened only after the whole stored list has been gone through, as each opening calls
    // noteOpened() on that same record.
    for (const RemoteProject &project : std::as_const(kept))
        openRemoteProject(project);
    // Closed after the restored windows are up, so that the screen is not left empty in between.
    if (m_launcher) {
        if (QWidget *window = m_launcher->window())
            window->close();
        m_launcher.clear();
    }
}

void QRVNAppDelegate::saveRemoteWindows()
{
    QStringList identities;
    // Windows open now come first, in the order they were opened; those skipped at launch follow.
    for (QRVNWindowController *controller : std::as_const(m_windowControllers)) {
        if (const std::optional<RemoteProject> remote = controller->sessionManager()->remoteProject())
            identities.append(remote->identity());
    }
    // A window skipped because its host was away this run still reopens next time,
    // unless the owner has since removed that host.
    for (const QString &identity : std::as_const(m_skippedRemoteWindows)) {
        const std::optional<RemoteProject> project = RemoteProject::parse(identity);
        // This computer's host is not in the saved list, so its projects are kept without that
        // check. A skipped project opened later in the run may be listed twice;
        // reopenRemoteWindows() drops the repeat.
        if (project && (project->hostID == RemoteHost::localHostID() || isHostSaved(project->hostID)))
            identities.append(identity);
    }
    RemoteWindowRestore::save(identities);
}
