#include "XHarness.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QPoint>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {
const char *const kUnderX = "QRVN_UNDER_X";

// Xvfb writes its display number to the descriptor given with -displayfd once it
// accepts clients, which also tells us that it is ready.
struct Xvfb
{
    pid_t pid = -1;
    QString display;

    ~Xvfb()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    bool start(const QString &xvfb, QString &error)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            error = QStringLiteral("cannot make a pipe for Xvfb");
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The write end must survive exec as descriptor 3; dup2 clears close-on-exec.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const QByteArray program = QFile::encodeName(xvfb);
        const char *argv[] = {program.constData(), "-displayfd", "3", "-screen", "0", "1280x900x24",
                              "-nolisten", "tcp", "-noreset", nullptr};
        const int rc = posix_spawn(&pid, program.constData(), &actions, nullptr, const_cast<char **>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            pid = -1;
            ::close(fds[0]);
            error = QStringLiteral("cannot start Xvfb: ") + QString::fromLocal8Bit(strerror(rc));
            return false;
        }
        QByteArray number;
        QDeadlineTimer deadline(60000);
        while (!number.endsWith('\n') && !deadline.hasExpired()) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0)
                continue;
            char buffer[32];
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            number.append(buffer, n);
        }
        ::close(fds[0]);
        if (!number.endsWith('\n')) {
            error = QStringLiteral("Xvfb gave no display number");
            return false;
        }
        display = QLatin1Char(':') + QString::fromLatin1(number.trimmed());
        return true;
    }
};

bool runTool(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    // The event loop keeps running while xdotool waits for our window to take focus.
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 60000)) {
        process.kill();
        process.waitForFinished();
        return false;
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}
}

bool XHarness::isUnderX()
{
    return qEnvironmentVariableIsSet(kUnderX);
}

QString XHarness::artifactsDir()
{
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/artifacts");
    QDir().mkpath(dir);
    return dir;
}

XHarness::ChildRun XHarness::runClassUnderX(const QString &className)
{
    ChildRun run;
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) {
        run.skipReason = QStringLiteral("Xvfb and xdotool are needed (scripts/install-deps.sh installs them)");
        return run;
    }
    Xvfb server;
    QString error;
    if (!server.start(xvfb, error)) {
        run.ran = true;
        run.output = error;
        return run;
    }
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/qrvn-x-home-XXXXXX"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), server.display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QString::fromLatin1(kUnderX), QStringLiteral("1"));
    env.insert(QStringLiteral("HOME"), home.path());
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--class"), className});
    if (!QTest::qWaitFor([&] { return child.state() == QProcess::NotRunning; }, 540000)) {
        child.kill();
        child.waitForFinished();
    }
    run.ran = true;
    run.exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    run.output = QString::fromLocal8Bit(child.readAll());
    return run;
}

bool XHarness::focus(QWidget &window)
{
    window.show();
    window.raise();
    if (!QTest::qWaitForWindowExposed(&window, 30000))
        return false;
    const QString id = QString::number(window.winId());
    if (!runTool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), id}))
        return false;
    return QTest::qWaitFor([&] { return window.isActiveWindow(); }, 30000);
}

bool XHarness::key(const QString &chord)
{
    return runTool({QStringLiteral("key"), QStringLiteral("--clearmodifiers"), chord});
}

bool XHarness::type(const QString &text)
{
    return runTool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), text});
}

bool XHarness::click(const QPoint &global)
{
    return runTool({QStringLiteral("mousemove"), QString::number(global.x()), QString::number(global.y()),
                    QStringLiteral("click"), QStringLiteral("1")});
}

bool XHarness::screenshot(const QString &view)
{
    QCoreApplication::processEvents();
    QProcess process;
    process.start(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"),
                                             artifactsDir() + QLatin1Char('/') + view + QStringLiteral(".png")});
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 60000))
        return false;
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}
