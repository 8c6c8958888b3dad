// How a mirrored host session feels in a window: the time from a key typed into the
// mirror's terminal to its echo drawn there, and how fast a shell's output reaches the
// mirror, through the host client and the project link: once over this computer's host
// socket, once over ssh to a second host on the loopback sshd (the far side runs
// `host-attach` as a remote desktop's link does). It runs the built `quorvane host` in a
// temporary HOME, and another in a far HOME for the ssh half. Usage: bench_host_mirror
// [executable] [megabytes, default 32].

#include "BenchHome.h"
#include "BenchProjectLink.h"
#include "LoopbackSshd.h"

#include "Agent/Terminal/AgentTerminalView.h"
#include "ProductIdentity.h"
#include "Remote/HostClientPool.h"
#include "Remote/HostProjectLink.h"
#include "Remote/RemoteCommand.h"
#include "Remote/RemoteHost.h"
#include "Remote/RemoteHostStore.h"
#include "Session.h"
#include "SessionManager.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>

#include <algorithm>
#include <cstdio>

namespace {
int fail(const char *what, QProcess *host)
{
    std::fprintf(stderr, "host_mirror: %s\n%s\n", what, host ? host->readAllStandardError().constData() : "");
    return 1;
}

void stopHost(QProcess &host, const QByteArray &executable, const QProcessEnvironment &environment)
{
    QProcess stopper;
    if (!environment.isEmpty())
        stopper.setProcessEnvironment(environment);
    stopper.start(QString::fromLocal8Bit(executable), {QStringLiteral("host-stop")});
    stopper.waitForFinished(20000);
    host.waitForFinished(20000);
}

// Both figures for a mirrored shell of `project` on the host `hostID`, printed as `over`.
int measure(const QUuid &hostID, const QString &project, const char *over, int megabytes, QProcess *host)
{
    QDir().mkpath(project);
    BenchProjectLink bench(hostID, project, QStringLiteral("bench host"));
    HostProjectLink &link = bench.link;
    if (!bench.synced()) {
        std::fprintf(stderr, "host_mirror: %s\n", qPrintable(link.bannerText().value_or(QString())));
        return fail("the link did not sync", host);
    }

    Session *shell = nullptr;
    link.createSession(QStringLiteral("shell"), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                       [&shell](const HostProjectLink::Result<Session *> &made) { shell = made.value.value_or(nullptr); });
    if (!waitFor([&] { return shell != nullptr; }, 20000))
        return fail("no shell was made", host);
    AgentTerminalView *view = shell->terminalView();
    // As a shown tab would: the mirror streams once its terminal is visible.
    view->setLastHostVisibility(true);
    link.visibilityChanged(shell->id(), true);
    if (!waitFor([&] { return view->currentScreenText().contains(QLatin1Char('$'))
                              || view->currentScreenText().contains(QLatin1Char('#')); }, 20000))
        return fail("no prompt", host);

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
            return fail("a key was not echoed", host);
        latencies << double(timer.nsecsElapsed()) / 1e6;
        if (typed.size() == 60) {
            view->sendViewInput("\x15"); // clear the line: the echo stays on one row
            typed.clear();
            waitFor([&] { return false; }, 50);
        }
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("keystroke to echo over %s: median %.2f ms, p95 %.2f ms, max %.2f ms (%lld keys)\n",
                over, latencies.at(latencies.size() / 2), latencies.at(latencies.size() * 95 / 100), latencies.last(),
                static_cast<long long>(latencies.size()));

    // Output: the shell prints base64 text and an end mark; bytes counted as they arrive.
    qint64 bytes = 0;
    bool ended = false;
    view->setOnOutputTap([&](const QByteArray &chunk) {
        bytes += chunk.size();
        if (chunk.contains("END-OF-STREAM"))
            ended = true;
    });
    view->sendViewInput("\x15" "clear\r");
    waitFor([&] { return false; }, 300);
    bytes = 0;
    QElapsedTimer timer;
    timer.start();
    view->sendViewInput(QStringLiteral("head -c %1 /dev/urandom | base64; echo END-OF-STR''EAM\r").arg(megabytes * 1048576 / 4 * 3).toUtf8());
    if (!waitFor([&] { return ended; }, 600000))
        return fail("the output did not end", host);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    // tmux draws only what changes on its screen, so the bytes crossing the link are far
    // fewer than those the shell printed: the rate is the shell's output, end to end.
    std::printf("host output to the mirror over %s: %d MB printed by the shell reached the mirror "
                "in %.2f s, %.1f MB/s (%.2f MB of screen updates crossed the link)\n",
                over, megabytes, seconds, double(megabytes) / seconds, double(bytes) / 1048576.0);

    return 0;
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

    // This computer's host, over its socket.
    QProcess host;
    QByteArray hostLog;
    if (!startHost(host, executable, hostLog))
        return fail("the host did not start", &host);
    const int local = measure(RemoteHost::localHostID(), home.home.path() + QStringLiteral("/project"),
                              "the local socket", megabytes, &host);
    stopHost(host, executable, {});
    if (local != 0)
        return local;

    // A far host in a HOME of its own, reached over ssh on loopback through `host-attach`
    // at the path a remote install puts it, as a remote desktop reaches its host.
    const QString far = home.home.path() + QStringLiteral("/far");
    const QString farRun = far + QStringLiteral("/run");
    QDir().mkpath(farRun);
    QFile::setPermissions(farRun, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString appDir = far + ProductIdentity::current().remoteAppPath().mid(1);
    QDir().mkpath(appDir + QStringLiteral("/current"));
    QFile::link(QFileInfo(QFile::decodeName(executable)).absoluteFilePath(), appDir + QStringLiteral("/current/quorvane"));
    LoopbackSshd sshd(home.home.path() + QStringLiteral("/sshd"));
    const QMap<QString, QString> farEnvironment{{QStringLiteral("HOME"), far},
                                                {QStringLiteral("XDG_CONFIG_HOME"), far + QStringLiteral("/.config")},
                                                {QStringLiteral("XDG_RUNTIME_DIR"), farRun}};
    if (const QString error = sshd.start(farEnvironment); !error.isEmpty()) {
        std::printf("over ssh: not measured, no loopback sshd: %s\n", qPrintable(error));
        return 0;
    }
    RemoteCommand::setSshProgramForTesting(sshd.sshWrapper());
    if (!sshd.trustServerKey())
        return fail("cannot write the sshd's known-hosts file", nullptr);
    const RemoteHost entry = sshd.entry(QStringLiteral("loopback"));
    RemoteHostStore::shared().upsert(entry);
    QProcessEnvironment farProcess = QProcessEnvironment::systemEnvironment();
    for (auto it = farEnvironment.cbegin(); it != farEnvironment.cend(); ++it)
        farProcess.insert(it.key(), it.value());
    QProcess farHost;
    QByteArray farLog;
    if (!startHost(farHost, executable, farLog, farProcess))
        return fail("the far host did not start", &farHost);
    const int overSsh = measure(entry.id, far + QStringLiteral("/project"), "ssh (loopback sshd)", megabytes, &farHost);
    LoopbackSshd::endSharedConnection(entry);
    stopHost(farHost, executable, farProcess);
    return overSsh;
}
