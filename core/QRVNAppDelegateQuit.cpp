// Quitting: whatever asks for it, the same steps in the same order, once.

#include "QRVNAppDelegate.h"

#include "Agent/Terminal/AgentTerminalView.h"

#include "Agent/Watchers/UsageWatching.h"
#include "LiveSessions.h"
#include "Diagnostics/DiagLifecycle.h"
#include "Diagnostics/QRVNCrashReporter.h"
#include "Orchestration/OrchestrationServer.h"
#include "Platform/TerminationSignals.h"
#include "QRVNMenuBarStatus.h"
#include "QRVNWindowController.h"
#include "Session.h"
#include "SessionManager.h"
#include "SessionPersistence.h"
#include "QRVNTerminalPane.h"
#include "Telemetry/TelemetryPing.h"
#include "UnsavedEditors.h"

#include <QGuiApplication>
#include <QPointer>
#include <QSessionManager>

#include <csignal>

void QRVNAppDelegate::installQuitRoutes()
{
    // The last window closing and any other end of the event loop.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { runQuitSteps(false); });
    // The desktop session ending: there is no later chance to save. The owner is asked
    // about unsaved files only when the session manager lets us, and Cancel then asks it
    // to cancel the logout.
    connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager &manager) {
        if (m_quitStarted || m_askingToQuit)
            return;
        const bool mayAsk = manager.allowsInteraction();
        const bool goOn = settleUnsavedEditors(mayAsk);
        if (mayAsk)
            manager.release();
        if (!goOn) {
            manager.cancel();
            return;
        }
        runQuitSteps(true);
    });
    // A signal must end the process, so nothing waits on a dialog.
    TerminationSignals::install([self = QPointer<QRVNAppDelegate>(this)](int) {
        if (self)
            self->quitUnasked();
    });
    // The terminal the application was started from closing: its default action would
    // end the run without saving the tabs, and the next launch would offer a crash report.
    // Started under nohup, the run outlives that terminal as asked.
    TerminationSignals::addSignalUnlessIgnored(SIGHUP);
}

QList<QRVNAppDelegate::LaunchStep> QRVNAppDelegate::quitSteps()
{
    QList<LaunchStep> steps{
        // The crowns' bridges reach the application through this socket.
        {QStringLiteral("stopOrchestrationServer"), [] { OrchestrationServer::shared().stop(); }},
        // From here on closing windows leaves the remote-windows file to the next step.
        {QStringLiteral("markTerminating"), [this] { m_isTerminating = true; }},
        {QStringLiteral("saveRemoteWindows"), [this] { saveRemoteWindows(); }},
        {QStringLiteral("saveSessions"),
         [this] {
             for (QRVNWindowController *controller : std::as_const(m_windowControllers)) {
                 SessionManager *manager = controller->sessionManager();
                 manager->persistence().saveAtClose(*manager);
                 for (Session *session : manager->sessions()) {
                     if (UsageWatching *watcher = session->usageWatcher())
                         watcher->stop();
                 }
             }
         }},
        // The terminal's hang-up at exit reaches only its own process group: what an agent
        // started in a session of its own (Codex's app-server daemon) would outlive the
        // application. Each local tab's processes end as closing the tab ends them; tmux
        // keeps what runs inside it, and host-mirrored tabs are the host's.
        {QStringLiteral("endLocalProcesses"),
         [this] {
             for (QRVNWindowController *controller : std::as_const(m_windowControllers)) {
                 for (Session *session : controller->sessionManager()->sessions()) {
                     AgentTerminalView *view = session->terminalView();
                     if (!view || session->hostBinding())
                         continue;
                     view->setOnProcessTerminated({});
                     view->terminateProcess();
                 }
             }
         }},
        {QStringLiteral("stopMenuBarStatus"), [] { QRVNMenuBarStatus::shared().stop(); }},
        {QStringLiteral("stopTelemetry"), [] { TelemetryPing::shared().stop(); }},
        {QStringLiteral("stopDiagnostics"), [] { DiagLifecycle::shared().stop(QStringLiteral("quit")); }},
        // A clean quit: the next launch must not offer a crash report.
        {QStringLiteral("clearCrashSentinel"), [] { QRVNCrashReporter::shared().clearSentinel(); }},
        {QStringLiteral("exit"), [] { QCoreApplication::exit(0); }},
    };
    applyStepReplacements(steps);
    return steps;
}

void QRVNAppDelegate::requestQuit()
{
    if (m_quitStarted || m_askingToQuit)
        return;
    // The agents that quitting ends are named, and the owner asked, first.
    if (LiveSessions::confirmsQuit()) {
        QList<Session *> sessions;
        for (QRVNWindowController *controller : std::as_const(m_windowControllers))
            sessions << controller->sessionManager()->sessions();
        LiveSessions::Question question;
        question.message = QStringLiteral("Quit Quorvane?");
        question.confirmTitle = QStringLiteral("Quit");
        question.offerDontAsk = true;
        m_askingToQuit = true;
        const LiveSessions::Answer answer = LiveSessions::confirm(LiveSessions::agentsIn(sessions), question, nullptr);
        m_askingToQuit = false;
        if (answer.dontAskAgain)
            LiveSessions::setConfirmsQuit(false);
        // A signal may have ended everything while the question was open.
        if (!answer.goOn || m_quitStarted)
            return;
    }
    if (!settleUnsavedEditors(true))
        return;
    runQuitSteps(true);
}



void QRVNAppDelegate::quitUnasked()
{
    if (m_quitStarted)
        return;
    settleUnsavedEditors(false);
    runQuitSteps(true);
}

bool QRVNAppDelegate::settleUnsavedEditors(bool mayAsk)
{
    QList<QRVNTerminalPane *> panes;
    for (QRVNWindowController *controller : std::as_const(m_windowControllers))
        panes << controller->terminalPane();
    const UnsavedEditors::EditorList dirty = UnsavedEditors::dirtyIn(panes);
    if (!mayAsk) {
        UnsavedEditors::saveUnasked(dirty);
        return true;
    }
    m_askingToQuit = true;
    const bool goOn = UnsavedEditors::ask(dirty, QStringLiteral("quitting"), nullptr);
    m_askingToQuit = false;
    // A signal may have ended everything while the question was open.
    return goOn && !m_quitStarted;
}

void QRVNAppDelegate::runQuitSteps(bool exitLoop)
{
    if (m_quitStarted)
        return;
    m_quitStarted = true;
    for (const LaunchStep &step : quitSteps()) {
        if (step.name == QLatin1String("exit") && !exitLoop)
            continue;
        // Saving goes on whatever an earlier step did.
        runStep(step, QStringLiteral("quit_step_failed"), QStringLiteral("A quit step failed; quitting goes on"));
    }
}
