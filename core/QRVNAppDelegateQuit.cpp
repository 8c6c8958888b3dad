// Quitting: whatever asks for it, the same steps in the same order, once.

#include "QRVNAppDelegate.h"

#include "Agent/Watchers/UsageWatching.h"
#include "Diagnostics/DiagLifecycle.h"
#include "Diagnostics/QRVNCrashReporter.h"
#include "Orchestration/OrchestrationServer.h"
#include "Platform/TerminationSignals.h"
#include "QRVNMenuBarStatus.h"
#include "QRVNWindowController.h"
#include "Session.h"
#include "SessionManager.h"
#include "SessionPersistence.h"
#include "Telemetry/TelemetryPing.h"

#include <QGuiApplication>
#include <QPointer>

void QRVNAppDelegate::installQuitRoutes()
{
    // The last window closing and any other end of the event loop.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { runQuitSteps(false); });
    // The desktop session ending: there is no later chance to save.
    connect(qApp, &QGuiApplication::commitDataRequest, this, [this] { requestQuit(); });
    TerminationSignals::install([self = QPointer<QRVNAppDelegate>(this)](int) {
        if (self)
            self->requestQuit();
    });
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
                 manager->persistence().saveSessions(*manager);
                 for (Session *session : manager->sessions()) {
                     if (UsageWatching *watcher = session->usageWatcher())
                         watcher->stop();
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
    runQuitSteps(true);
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
