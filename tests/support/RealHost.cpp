/*
 * Runs the application's host as a child process in a closed-off environment and follows its
 * standard error to learn when it listens. Starting and stopping both build that environment anew
 * from the same two folders, which is how the stop command finds the host it has to end. The waits
 * run the event loop in short slices, so objects of the test keep working meanwhile.
 */
#include "RealHost.h"

#include "TestHome.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>

#include <sys/stat.h>

// A given home without a runtime folder gets its own: "/tmp/h" leads to "/tmp/h/run". Only with
// both empty is this process's XDG_RUNTIME_DIR taken.
RealHost::RealHost(const QString &home, const QString &runtimeDir)
    : m_home(home.isEmpty() ? TestHome::path() : home)
    , m_runtimeDir(runtimeDir.isEmpty() ? (home.isEmpty() ? qEnvironmentVariable("XDG_RUNTIME_DIR")
                                                          : home + QStringLiteral("/run"))
                                        : runtimeDir)
{
    // mkpath leaves the mode to the umask, while a runtime folder has to be its owner's alone,
    // hence the chmod.
    QDir().mkpath(m_runtimeDir);
    ::chmod(QFile::encodeName(m_runtimeDir).constData(), 0700);
    QObject::connect(&m_process, &QProcess::readyReadStandardError,
                     [this] { m_log += m_process.readAllStandardError(); });
}

RealHost::~RealHost()
{
    // m_log is destroyed before m_process, and the connection above appends to it, so the child is
    // ended while both still exist.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QProcessEnvironment RealHost::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), m_home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtimeDir);
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=") + m_home + QStringLiteral("/no-system-bus"));
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    env.insert(QStringLiteral("TMUX_TMPDIR"), TestHome::tmuxFolder(m_home));
    return env;
}

bool RealHost::waitFor(const QString &text, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    // Ends early when the host exits, since no more text can come then.
    while (!log().contains(text) && !deadline.hasExpired() && m_process.state() != QProcess::NotRunning) {
        m_process.waitForReadyRead(20);
        m_log += m_process.readAllStandardError();
        QCoreApplication::processEvents();
    }
    // Picks up what was written just before an exit or the deadline, so that text still counts.
    m_log += m_process.readAllStandardError();
    return log().contains(text);
}

bool RealHost::start()
{
    // Without this, the "running" line of an earlier run would satisfy the wait at once.
    m_log.clear();
    m_process.setProcessEnvironment(environment());
    m_process.start(QStringLiteral(QRVN_APP_EXECUTABLE), {QStringLiteral("host")});
    return m_process.waitForStarted(10000) && waitFor(QStringLiteral("running (listening at "), 20000);
}

bool RealHost::stop()
{
    QProcess stopper;
    stopper.setProcessEnvironment(environment());
    stopper.start(QStringLiteral(QRVN_APP_EXECUTABLE), {QStringLiteral("host-stop")});
    stopper.waitForFinished(20000);
    const QDeadlineTimer deadline(20000);
    while (m_process.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        m_process.waitForFinished(20);
        QCoreApplication::processEvents();
    }
    // The host's own state decides, not the stopper's exit code; a host that wasn't running counts
    // as stopped.
    return m_process.state() == QProcess::NotRunning;
}
