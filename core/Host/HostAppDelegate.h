#pragma once
// The windowless host's application object: start-up in a fixed order, the reaction to
// signals, quit requests and the end of the login session, and the orderly stop. Every
// step runs on the main thread.

#include "Host/HostRuntime.h"
#include "Host/HostTerminationPolicy.h"

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class FileLock;
class HostServer;

class HostAppDelegate : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        // Ends the process with a status and reason; tests record it instead.
        std::function<void(int status, const QString &reason)> exitHost;
        // Where logind is asked; none: the system bus.
        std::optional<QDBusConnection> systemBus;
        // Start the orchestration server, watchers and catalogue, then restore projects.
        bool startWork = true;
    };

    HostAppDelegate(const QString &configDir, std::unique_ptr<FileLock> instanceLock, Options options);
    ~HostAppDelegate() override;

    // The application has finished launching.
    void start();
    // False when the request is refused; an accepted stop does not return in the host.
    bool stop(const HostStopRequest &request);

    bool powerOffObserved() const { return m_powerOffObserved; }
    bool holdsSleepInhibitor() const { return m_inhibitor >= 0; }
    HostRuntime *runtime() const { return m_runtime; }

protected:
    // An in-process quit() arrives as QEvent::Quit on the application.
    bool eventFilter(QObject *watched, QEvent *event) override;

private Q_SLOTS:
    void prepareForShutdown(bool starting);
    void sessionRemoved(const QString &id, const QDBusObjectPath &path);

private:
    void installSignalHandlers();
    void watchLogind();
    void startWork();
    void waitForOrchestrationSocket(int attempt);
    void shutdown();
    void observePowerOff();

    const QString m_configDir;
    std::unique_ptr<FileLock> m_instanceLock;
    Options m_options;
    QPointer<HostRuntime> m_runtime;
    std::unique_ptr<HostServer> m_server;
    int m_inhibitor = -1; // held open for the life of the process
    bool m_powerOffObserved = false;
    bool m_stopping = false;
    bool m_workStarted = false;
};
