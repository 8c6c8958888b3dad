#include "Host/HostAppDelegate.h"

#include "Agent/Catalog/ModelCatalog.h"
#include "Agent/Limits/ClaudeStatusLineWatcher.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Diagnostics/Diag.h"
#include "Diagnostics/DiagLifecycle.h"
#include "Diagnostics/DiagUploader.h"
#include "Diagnostics/TerminalTrace.h"
#include "Host/FileLock.h"
#include "Host/HostLog.h"
#include "Host/HostRuntime.h"
#include "Host/HostServer.h"
#include "NotificationManager.h"
#include "Orchestration/InstalledAgentsCache.h"
#include "Orchestration/OrchEventsWatcher.h"
#include "Orchestration/OrchestrationHosts.h"
#include "Orchestration/OrchestrationServer.h"
#include "Platform/MainQueue.h"
#include "Platform/SystemLog.h"
#include "Platform/TerminationSignals.h"
#include "Platform/UserDefaults.h"
#include "SessionPersistence.h"
#include "Telemetry/TelemetryInstallID.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QDateTime>
#include <QEvent>
#include <QThreadPool>
#include <QTimer>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {
const QString kSubsystem = QStringLiteral("Host");
const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");

// How long a host that cannot listen stays up before it exits. Tests shorten it.
int listenFailureExitMs()
{
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("QRVN_HOST_LISTEN_EXIT_MS", &ok);
    return ok && ms >= 0 ? ms : 10000;
}
} // namespace

HostAppDelegate::HostAppDelegate(const QString &configDir, std::unique_ptr<FileLock> instanceLock, Options options)
    : m_configDir(configDir)
    , m_instanceLock(std::move(instanceLock))
    , m_options(std::move(options))
{
}

HostAppDelegate::~HostAppDelegate()
{
    if (m_inhibitor >= 0)
        ::close(m_inhibitor);
    if (QCoreApplication *app = QCoreApplication::instance())
        app->removeEventFilter(this);
}

void HostAppDelegate::start()
{
    SystemLog::write(SystemLog::Level::Info, kSubsystem,
                     QStringLiteral("[Host] Quorvane host starting (pid %1)").arg(::getpid()));
    DiagUploader::setInstallIDSource([] { return TelemetryInstallID::read(UserDefaults::standard()); });
    DiagLifecycle::shared().start();
    installSignalHandlers();
    if (QCoreApplication *app = QCoreApplication::instance())
        app->installEventFilter(this);
    watchLogind();
    QThreadPool::globalInstance()->start(
        [] { (void)PTYTrace::pruneOldLogs(QDateTime::currentDateTimeUtc(), 259200); });

    m_runtime = new HostRuntime(m_configDir, &SessionPersistence::shared(), this);
    NotificationManager::setOwnerNoticeSink([runtime = m_runtime](const QString &title, const QString &body,
                                                                  const QString &identifier) {
        MainQueue::async([runtime, title, body, identifier] {
            if (runtime)
                runtime->ownerNotice(title, body, identifier);
        });
    });
    OrchestrationHosts::setHeadless([runtime = m_runtime]() -> QList<OrchestrationHost *> {
        return runtime ? runtime->projects() : QList<OrchestrationHost *>();
    });

    auto server = std::make_unique<HostServer>(m_configDir, m_runtime);
    if (const std::optional<HostServer::BindError> error = server->start()) {
        HostLog::write(QStringLiteral("cannot listen: ") + error->message + QStringLiteral(" — exiting in 10 s"));
        Diag::log(DiagLevel::error, QStringLiteral("host_cannot_listen"), kSubsystem,
                  QStringLiteral("host cannot listen on its client socket: ") + error->message);
        const QString reason = QStringLiteral("cannot listen: ") + error->message;
        QTimer::singleShot(listenFailureExitMs(), this, [this, reason] {
            shutdown();
            m_options.exitHost(71, reason);
        });
        return;
    }
    m_server = std::move(server);
    m_runtime->onStopRequested = [self = QPointer<HostAppDelegate>(this)](const QString &by) {
        if (self)
            self->stop({HostStopRequest::Requested{by}});
    };
    HostLog::write(QStringLiteral("running (listening at ") + m_server->socketPath() + QLatin1Char(')'));
    if (m_options.startWork)
        startWork();
}

void HostAppDelegate::installSignalHandlers()
{
    TerminationSignals::install([self = QPointer<HostAppDelegate>(this)](int signal) {
        if (self)
            self->stop({HostStopRequest::Signal{signal}});
    });
    TerminationSignals::addSignal(SIGHUP);
}

void HostAppDelegate::watchLogind()
{
    const QDBusConnection bus = m_options.systemBus.value_or(QDBusConnection::systemBus());
    if (!bus.isConnected()) {
        Diag::log(DiagLevel::warning, QStringLiteral("host_no_system_bus"), kSubsystem,
                  QStringLiteral("no system bus: the host cannot see the login session end or hold off sleep"));
        return;
    }
    QDBusConnection watched = bus;
    watched.connect(kLogindService, kLogindPath, kLogindManager, QStringLiteral("PrepareForShutdown"), this,
                    SLOT(prepareForShutdown(bool)));
    watched.connect(kLogindService, kLogindPath, kLogindManager, QStringLiteral("SessionRemoved"), this,
                    SLOT(sessionRemoved(QString, QDBusObjectPath)));
    // Asked without blocking: start-up does not wait for the bus.
    QDBusMessage call = QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindManager,
                                                       QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep:idle") << QStringLiteral("Quorvane host")
         << QStringLiteral("Quorvane host runs agents unattended") << QStringLiteral("block");
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *done) {
        done->deleteLater();
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *done;
        if (reply.isError() || !reply.value().isValid()) {
            Diag::log(DiagLevel::warning, QStringLiteral("host_no_logind"), kSubsystem,
                      QStringLiteral("logind did not grant the sleep inhibitor: ") + reply.error().message());
            return;
        }
        // The reply's descriptor closes with it; the inhibitor lasts while a copy is open.
        if (m_inhibitor < 0)
            m_inhibitor = ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0);
    });
}

void HostAppDelegate::observePowerOff()
{
    if (m_powerOffObserved)
        return;
    m_powerOffObserved = true;
    HostLog::write(QStringLiteral("the session is ending (logout/restart/shutdown) — a quit will be honoured"));
}

void HostAppDelegate::prepareForShutdown(bool starting)
{
    if (starting)
        observePowerOff();
}

void HostAppDelegate::sessionRemoved(const QString &id, const QDBusObjectPath &)
{
    const QString own = qEnvironmentVariable("XDG_SESSION_ID");
    if (!own.isEmpty() && id == own)
        observePowerOff();
}

bool HostAppDelegate::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::Quit || watched != QCoreApplication::instance() || m_stopping)
        return false;
    stop({QuitEventInfo::current(m_powerOffObserved)});
    return true; // refused (an accepted stop does not come back here in the host)
}

bool HostAppDelegate::stop(const HostStopRequest &request)
{
    const HostTerminationDecision decision = HostTerminationPolicy::decide(request);
    HostLog::write(decision.message);
    if (!decision.stop) {
        Diag::log(DiagLevel::warning, QStringLiteral("host_quit_refused"), kSubsystem, decision.message);
        return false;
    }
    Diag::log(DiagLevel::info, QStringLiteral("host_stop_requested"), kSubsystem, decision.message);
    m_stopping = true;
    shutdown();
    m_options.exitHost(decision.exitCode, QStringLiteral("stopped"));
    return true;
}

void HostAppDelegate::shutdown()
{
    if (m_runtime)
        m_runtime->saveAll();
    if (m_server)
        m_server->close();
    if (m_workStarted)
        OrchestrationServer::shared().stop();
    m_instanceLock.reset();
}

void HostAppDelegate::startWork()
{
    if (m_workStarted || !m_runtime)
        return;
    m_workStarted = true;
    OrchestrationServer::shared().start();
    OrchEventsWatcher::shared()->start();
    ClaudeStatusLineWatcher::shared()->start();
    InstalledAgentsCache::shared().probeBeforeFirstRender(AgentRegistry::all(), 3.0);
    ModelCatalog::shared().start();
    if (OrchestrationServer::shared().socketPath()) {
        m_runtime->restoreProjects();
        return;
    }
    QTimer::singleShot(100, this, [this] { waitForOrchestrationSocket(1); });
}

// Projects restore once the orchestration socket exists, or after about 5 s without it.
void HostAppDelegate::waitForOrchestrationSocket(int attempt)
{
    if (!OrchestrationServer::shared().socketPath() && attempt <= 50) {
        QTimer::singleShot(100, this, [this, attempt] { waitForOrchestrationSocket(attempt + 1); });
        return;
    }
    if (m_runtime)
        m_runtime->restoreProjects();
}
