// How a mirrored host session feels in a window: the time from a key typed into the
// mirror's terminal to its echo drawn there, and how fast a shell's output reaches the
// mirror, through the host client and the project link: once over this computer's host
// socket, once over ssh to a second host on the loopback sshd (the far side runs
// `host-attach` as a remote desktop's link does). It runs the built `quorvane host` in a
// temporary HOME, and another in a far HOME for the ssh half. The output figure is what
// the shell printed (it writes the count itself, checked against the payload's size)
// over the time to the end mark. Each half is printed beside a plain reference in the
// same run, checked the same way: a shell on a raw pseudo-terminal of this process for
// the local socket, "ssh -tt" to a shell through the same loopback sshd for the ssh half;
// for both, what arrived between the payload's marks must be the payload exactly.
// Usage: bench_host_mirror [executable] [megabytes, default 32].

#include "BenchHome.h"
#include "BenchProjectLink.h"
#include "BenchPty.h"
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

// The same two figures for a shell started by `command` on a pseudo-terminal of this
// process: the reference.
int measureReference(const QStringList &command, const char *over, const BenchPayload &payload, const QString &countFile)
{
    BenchPty pty;
    const auto prompt = [](const QByteArray &chunk) { return chunk.contains('$') || chunk.contains('#'); };
    if (!pty.start(command) || !pty.readUntil(prompt, 20000)) {
        std::fprintf(stderr, "host_mirror: the reference shell over %s did not start\n", over);
        return 1;
    }
    const std::optional<QList<double>> latencies = keyEchoes(pty, 200);
    if (!latencies) {
        std::fprintf(stderr, "host_mirror: a key was not echoed by the reference over %s\n", over);
        return 1;
    }
    std::printf("  reference, %s: keystroke to echo median %.2f ms, p95 %.2f ms, max %.2f ms (%lld keys)\n", over,
                latencies->at(latencies->size() / 2), latencies->at(latencies->size() * 95 / 100), latencies->last(),
                static_cast<long long>(latencies->size()));
    pty.write("\x15");
    pty.readUntil([](const QByteArray &) { return false; }, 100);
    QFile::remove(countFile);
    PayloadCounter counter;
    QElapsedTimer timer;
    timer.start();
    const bool ended = pty.write(payload.command(countFile) + '\r') && pty.readUntil([&](const QByteArray &chunk) {
        counter.add(chunk);
        return counter.state == PayloadCounter::State::done;
    }, 600000);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    pty.readUntil([](const QByteArray &) { return false; }, 200); // the count file is written after the payload
    const bool ok = ended && counter.matches(payload) && printedCount(countFile) == payload.printed();
    std::printf("  reference, %s: %.1f MB printed by the shell arrived in %.2f s, %.1f MB/s, %s\n", over,
                double(payload.printed()) / 1e6, seconds, double(payload.printed()) / 1e6 / seconds,
                ok ? "every byte arrived" : "CHECK FAILED");
    return ok ? 0 : 1;
}

// Both figures for a mirrored shell of `project` on the host `hostID`, printed as `over`.
int measure(const QUuid &hostID, const QString &project, const char *over, const BenchPayload &payload,
            const QString &countFile, QProcess *host)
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

    // Output: the shell prints the payload and an end mark, and writes its own count.
    qint64 bytes = 0;
    bool ended = false;
    QByteArray tail;
    view->setOnOutputTap([&](const QByteArray &chunk) {
        bytes += chunk.size();
        // The mark may straddle two chunks.
        const QByteArray joined = tail + chunk;
        if (joined.contains(BenchPayload::kEnd))
            ended = true;
        tail = joined.right(8);
    });
    view->sendViewInput("\x15" "clear\r");
    waitFor([&] { return false; }, 300);
    bytes = 0;
    QFile::remove(countFile);
    QElapsedTimer timer;
    timer.start();
    view->sendViewInput(payload.command(countFile) + '\r');
    if (!waitFor([&] { return ended; }, 600000))
        return fail("the output did not end", host);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    qint64 printed = -1;
    waitFor([&] { return (printed = printedCount(countFile)) >= 0; }, 2000);
    // tmux draws only what changes on its screen, so the bytes crossing the link are far
    // fewer than those the shell printed: the rate is the shell's output, end to end.
    const bool ok = printed == payload.printed();
    std::printf("host output to the mirror over %s: %.1f MB printed by the shell reached the mirror "
                "in %.2f s, %.1f MB/s (%.2f MB of screen updates crossed the link), %s\n",
                over, double(printed) / 1e6, seconds, double(printed) / 1e6 / seconds, double(bytes) / 1e6,
                ok ? "count checked" : "CHECK FAILED");
    view->setOnOutputTap({});
    return ok ? 0 : 1;
}
}

int main(int argc, char **argv)
{
    BenchHome home;
    ::setenv("SHELL", "/bin/sh", 1);
    ::setenv("ENV", "/dev/null", 1);
    // The shells' tmux on a server of the bench's own, never the user's.
    ::setenv("TMUX_TMPDIR", QFile::encodeName(home.home.path()).constData(), 1);
    ::unsetenv("TMUX");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QByteArray executable = BenchHome::executable(qMin(argc, 2), argv);
    const int megabytes = argc > 2 ? qMax(1, QString::fromLocal8Bit(argv[2]).toInt()) : 32;
    const BenchPayload payload{qint64(megabytes) * 786432};
    const QString countFile = home.home.path() + QStringLiteral("/printed");

    // This computer's host, over its socket.
    QProcess host;
    QByteArray hostLog;
    if (!startHost(host, executable, hostLog))
        return fail("the host did not start", &host);
    const int local = measure(RemoteHost::localHostID(), home.home.path() + QStringLiteral("/project"),
                              "the local socket", payload, countFile, &host);
    stopHost(host, executable, {});
    if (local != 0)
        return local;
    const int localReference = measureReference({QStringLiteral("/bin/sh")}, "a raw pty", payload, countFile);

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
        return localReference;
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
    const int overSsh = measure(entry.id, far + QStringLiteral("/project"), "ssh (loopback sshd)", payload, countFile, &farHost);
    LoopbackSshd::endSharedConnection(entry);
    stopHost(farHost, executable, farProcess);
    const int sshReference =
        measureReference(QStringList{QStringLiteral("ssh"), QStringLiteral("-tt")} + sshd.sshArguments(QStringLiteral("/bin/sh")),
                         "plain ssh -tt to a shell (same sshd)", payload, countFile);
    return overSsh || localReference || sshReference ? 1 : 0;
}
