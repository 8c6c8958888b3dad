#pragma once
// A real `quorvane host` for tests of its clients: run with a given HOME and runtime
// folder (by default this test process's own, so the application code of the test reaches
// it as this computer's host), no display and no system bus. Its log is collected as it
// comes; it is killed when destroyed.

#include <QProcess>
#include <QString>

class RealHost
{
public:
    // Empty: this process's HOME and XDG_RUNTIME_DIR.
    explicit RealHost(const QString &home = QString(), const QString &runtimeDir = QString());
    ~RealHost();
    RealHost(const RealHost &) = delete;
    RealHost &operator=(const RealHost &) = delete;

    // Starts the host and waits until it listens; false (with the log) when it did not.
    bool start();
    // `quorvane host-stop` in the same environment, then waits for the host to end.
    bool stop();
    qint64 pid() const { return m_process.processId(); }
    QString log() const { return QString::fromUtf8(m_log); }
    // The environment the host runs in: a process started with it finds that host as
    // its computer's own.
    QProcessEnvironment environment() const;

private:
    bool waitFor(const QString &text, int timeoutMs);

    QString m_home;
    QString m_runtimeDir;
    QProcess m_process;
    QByteArray m_log;
};
