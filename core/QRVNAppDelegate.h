#pragma once
// The windowed application's delegate: runs the launch sequence (scheduled by main once
// the event loop runs), holds every open project window and the project launcher, is the
// only place project windows are made, and keeps every terminal in step with the
// appearance settings.

#include "Remote/QRVNRemoteSessionDialog.h"
#include "Remote/RemoteProject.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <functional>
#include <optional>

class QRVNProjectLauncher;
class QRVNWindowController;

class QRVNAppDelegate : public QObject
{
    Q_OBJECT
public:
    // One named step of the launch; tests replace steps by name to record the order.
    struct LaunchStep
    {
        QString name;
        std::function<void()> run;
    };

    QRVNAppDelegate();
    ~QRVNAppDelegate() override;

    // The delegate of this process, if one exists.
    static QRVNAppDelegate *shared();

    void applicationDidFinishLaunching();
    // The fifteen steps in their order; `applicationDidFinishLaunching` runs them.
    QList<LaunchStep> launchSteps();
    void replaceLaunchStep(const QString &name, std::function<void()> run);

    // Launch step 11: from now on every project window and launcher gets the main menu
    // as its own menu bar (those already open get one now).
    void buildMenuBar();

    void applyTerminalAppearance();
    void appDidBecomeActive();
    // The tray icon's activation (no dock here): shows a launcher when no window is open
    // and no launcher is on screen.
    void handleReopen();
    void presentLauncher();

    void openProject(const QString &path);
    // With a choice, also starts a remote terminal session in the window.
    void openRemoteProject(const RemoteProject &project,
                           const std::optional<QRVNRemoteSessionDialog::Choice> &firstSession = std::nullopt);
    // The remote hosts window's Connect: the connection dialog for a saved host, or the
    // hosts window itself when none is saved.
    void connectRemoteHost(const QUuid &hostID, QWidget *over);
    void openLocalHostProjects();
    void windowControllerWillClose(QRVNWindowController *controller);
    void reopenRemoteWindows();
    // At quit: the remote windows open now, and those skipped at launch whose host is
    // still saved, for the next launch.
    void saveRemoteWindows();
    // Quitting, one sequence whatever asks for it (Quit, the last window closing, the
    // logout request, SIGTERM or SIGINT); it runs once. The steps are named like the
    // launch steps and replaced through the same replaceLaunchStep; the last, "exit",
    // ends the event loop with status 0.
    QList<LaunchStep> quitSteps();
    // The owner's Quit: with unsaved file tabs in any window it first asks once "Save All",
    // "Discard", "Cancel"; Cancel, or a file that could not be saved, keeps running.
    void requestQuit();
    // A quit no one can answer (SIGTERM, SIGINT): unsaved file tabs are saved as "Save
    // All" would, and nothing stops it.
    void quitUnasked();

    // The application-level actions behind the main menu. An agent id that is not a
    // string does nothing.
    void menuNewAgentSession(const QVariant &agentID);
    void menuConfigureAgentBinary(const QVariant &agentID);
    void installUpdateNow();
    void rollBack();
    void showAbout();
    // A build's save date as the rollback confirmation prints it.
    static QString rollbackDate(const QDateTime &savedAt);

    const QList<QRVNWindowController *> &windowControllers() const { return m_windowControllers; }
    // Windows whose review or restart panel is showing: an update waits for them.
    qint64 openReviewPanels() const;
    QRVNProjectLauncher *launcher() const;
    bool isTerminating() const { return m_isTerminating; }

    // What a window shows: its remote project's identity, else its folder, else none.
    static std::optional<QString> windowIdentity(const QRVNWindowController *controller);
    // The icon beside or above the executable, searched from `executablePath`.
    static std::optional<QString> findAppIcon(const QString &executablePath);
    // The existing folder without a trailing "/", or none for anything else.
    static std::optional<QString> canonicalProjectPath(const QString &path);
    static QString configDir();

private:
    void presentProjectLockedAlert(const QString &path, const QString &openError);
    void showController(QRVNWindowController *controller);
    void attachMenuBar(QWidget *window);
    void applyAppearanceTheme();
    void installQuitRoutes();
    void runQuitSteps(bool exitLoop);
    // True when quitting may go on; see requestQuit and quitUnasked.
    bool settleUnsavedEditors(bool mayAsk);
    void configureAgentBinary(const QString &agentID, const QString &binaryName, const QString &title);
    void applyStepReplacements(QList<LaunchStep> &steps) const;
    // Runs a step; one that throws is logged and stops nothing after it.
    static void runStep(const LaunchStep &step, const QString &failureEvent, const QString &failureMessage);

    QList<QRVNWindowController *> m_windowControllers;
    QPointer<QRVNProjectLauncher> m_launcher;
    bool m_isTerminating = false;
    bool m_quitStarted = false;
    bool m_askingToQuit = false;
    bool m_menuBarBuilt = false;
    QHash<QString, std::function<void()>> m_stepReplacements;
    // Identities not reopened at launch because their host was away; kept for the next.
    QStringList m_skippedRemoteWindows;
};
