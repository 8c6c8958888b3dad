// How a mirrored host session feels in a window: the time from a key typed into the
// mirror's terminal to its echo drawn there, and how fast a shell's output reaches the
// mirror, through this computer's host socket, the host client and the project link.
// It runs the built `quorvane host` in a temporary HOME. Usage: bench_host_mirror
// [executable] [megabytes, default 32].

#include "BenchEvents.h"
#include "BenchHome.h"

#include "Agent/Terminal/AgentTerminalView.h"
#include "Remote/HostClientPool.h"
#include "Remote/HostProjectLink.h"
#include "Remote/RemoteHost.h"
#include "Session.h"
#include "SessionManager.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>

#include <algorithm>
#include <cstdio>

namespace {
int fail(const char *what, QProcess *host)
{
    std::fprintf(stderr, "host_mirror: %s\n%s\n", what, host ? host->readAllStandardError().constData() : "");
    return 1;
}
}

int main(int argc, char **argv)
{
    BenchHome home;
    ::setenv("SHELL", "/bin/sh", 1);
    ::setenv("ENV", "/dev/null", 1);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QByteArray executable = BenchHome::executable(qMin(argc, 2), argv);
    const int megabytes = argc > 2 ? qMax(1, QString::fromLocal8Bit(argv[2]).toInt()) : 32;

    QProcess host;
    QByteArray log;
    if (!startHost(host, executable, log))
        return fail("the host did not start", &host);

    const QString project = home.home.path() + QStringLiteral("/project");
    QDir().mkpath(project);
    SessionManager manager;
    HostClient *client = HostClientPool::shared().acquire(RemoteHost::localHostID());
    HostProjectLink link;
    link.setClient(client);
    link.setRemote(RemoteProject{RemoteHost::localHostID(), project});
    link.setHostName(QStringLiteral("this computer"));
    link.setManager(&manager);
    manager.setHostLink(&link);
    link.start();
    if (!waitFor([&] { return link.synced(); }, 20000))
        return fail("the link did not sync", &host);

    Session *shell = nullptr;
    link.createSession(QStringLiteral("shell"), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                       [&shell](const HostProjectLink::Result<Session *> &made) { shell = made.value.value_or(nullptr); });
    if (!waitFor([&] { return shell != nullptr; }, 20000))
        return fail("no shell was made", &host);
    AgentTerminalView *view = shell->terminalView();
    // As a shown tab would: the mirror streams once its terminal is visible.
    view->setLastHostVisibility(true);
    link.visibilityChanged(shell->id(), true);
    if (!waitFor([&] { return view->currentScreenText().contains(QLatin1Char('$'))
                              || view->currentScreenText().contains(QLatin1Char('#')); }, 20000))
        return fail("no prompt", &host);

    // Keystroke to echo: one key at a time, each waited for on the mirror's screen.
    QList<double> latencies;
    QString typed;
    for (int i = 0; i < 200; ++i) {
        const char key = char('a' + i % 26);
        typed += QLatin1Char(key);
        QElapsedTimer timer;
        timer.start();
        view->sendViewInput(QByteArray(1, key));
        if (!waitFor([&] { return view->currentScreenText().contains(typed.right(qMin(typed.size(), 60))); }, 5000))
            return fail("a key was not echoed", &host);
        latencies << double(timer.nsecsElapsed()) / 1e6;
        if (typed.size() == 60) {
            view->sendViewInput("\x15"); // clear the line: the echo stays on one row
            typed.clear();
            waitFor([&] { return false; }, 50);
        }
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("keystroke to echo over the local socket: median %.2f ms, p95 %.2f ms, max %.2f ms (%lld keys)\n",
                latencies.at(latencies.size() / 2), latencies.at(latencies.size() * 95 / 100), latencies.last(),
                static_cast<long long>(latencies.size()));

    // Output: the shell prints base64 text and an end mark; bytes counted as they arrive.
    qint64 bytes = 0;
    bool ended = false;
    view->setOnOutputTap([&](const QByteArray &chunk) {
        bytes += chunk.size();
        if (chunk.contains("END-OF-STREAM"))
            ended = true;
    });
    view->sendViewInput("\x15clear\r");
    waitFor([&] { return false; }, 300);
    bytes = 0;
    QElapsedTimer timer;
    timer.start();
    view->sendViewInput(QStringLiteral("head -c %1 /dev/urandom | base64; echo END-OF-STR''EAM\r").arg(megabytes * 1048576 / 4 * 3).toUtf8());
    if (!waitFor([&] { return ended; }, 600000))
        return fail("the output did not end", &host);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    // tmux draws only what changes on its screen, so the bytes crossing the link are far
    // fewer than those the shell printed: the rate is the shell's output, end to end.
    std::printf("host output to the mirror over the local socket: %d MB printed by the shell reached the mirror "
                "in %.2f s, %.1f MB/s (%.2f MB of screen updates crossed the link)\n",
                megabytes, seconds, double(megabytes) / seconds, double(bytes) / 1048576.0);

    link.stop();
    HostClientPool::shared().release(RemoteHost::localHostID());
    QProcess::execute(QString::fromLocal8Bit(executable), {QStringLiteral("host-stop")});
    host.waitForFinished(20000);
    return 0;
}
