// Headless session creation, beside a reference in the same run: creates sessions through
// the one creation path with a fake agent (cat, waiting on its terminal) in a git
// repository under a throwaway HOME, and starts the same login shell with the same agent
// command on a raw pseudo-terminal with plain posix_spawn. Prints the time each
// createSession call holds the caller's thread (median, 90th percentile, worst) beside
// the time each posix_spawn holds it, the time until every child has printed its first
// output, and the memory an idle session costs: in this process (terminal, screen,
// session) and in its children (login shell and agent). Checks that every session and
// every reference child started and printed.
//
// The process holds a ballast of touched memory (QRVN_BENCH_BALLAST_MB, default 256) to
// stand for a running application's heap: what a child's start costs may grow with it.
// Sessions: the first argument (default 20).

#include "Agent/Terminal/AgentTerminalView.h"
#include "BenchRawPty.h"
#include "BenchRepo.h"
#include "FakeShellAgent.h"
#include "Session.h"
#include "SessionEnvironment.h"
#include "SessionManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {
qint64 rssKiB(const QString &pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

// RSS of every process below this one.
qint64 descendantsRssKiB()
{
    QMap<QString, QString> parentOf;
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        if (pid.toLongLong() <= 0)
            continue;
        QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray stat = f.readAll();
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1)
            parentOf.insert(pid, QString::fromLatin1(fields[1]));
    }
    const QString self = QString::number(QCoreApplication::applicationPid());
    qint64 total = 0;
    for (auto it = parentOf.cbegin(); it != parentOf.cend(); ++it) {
        QString p = it.value();
        for (int depth = 0; depth < 16 && !p.isEmpty() && p != QLatin1String("1"); ++depth) {
            if (p == self) {
                total += rssKiB(it.key());
                break;
            }
            p = parentOf.value(p);
        }
    }
    return total;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}
}

int main(int argc, char **argv)
{
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8());
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const int count = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 20;
    bool ok = false;
    const int ballastMb = qEnvironmentVariableIntValue("QRVN_BENCH_BALLAST_MB", &ok);
    std::vector<char> ballast(std::size_t(ok ? std::max(0, ballastMb) : 256) << 20);
    std::memset(ballast.data(), 1, ballast.size());

    // A repository, so that whatever a session asks git about its folder is asked for real.
    const QString repo = home.path() + QStringLiteral("/repo");
    QDir().mkpath(repo);
    QFile readme(repo + QStringLiteral("/README.md"));
    if (!readme.open(QIODevice::WriteOnly) || readme.write("bench\n") != 6)
        return 1;
    readme.close();
    if (!BenchRepo::git(repo, {"init", "-q"}) || !BenchRepo::git(repo, {"add", "-A"})
        || !BenchRepo::git(repo, {"commit", "-qm", "init"})) {
        std::fprintf(stderr, "cannot make the repository\n");
        return 1;
    }

    auto agent = std::make_shared<FakeShellAgent>();
    SessionManager manager;
    manager.setProjectDir(repo);
    const qint64 rssBefore = rssKiB(QString::number(QCoreApplication::applicationPid()));

    // The reference: the same login shell running the same agent command, each on a
    // terminal of its own, started with posix_spawn.
    const SessionManager::Environment parentEnv = SessionEnvironment::processEnvironment();
    const QString shell = SessionEnvironment::resolveShellPath(parentEnv);
    QList<QByteArray> env;
    for (const QString &entry : SessionEnvironment::toList(SessionEnvironment::childEnvironment(parentEnv, shell)))
        env << entry.toLocal8Bit();
    const QByteArray agentCommand = "cd '" + repo.toLocal8Bit() + "' && /bin/sh -c 'echo up; exec cat'";
    std::vector<double> spawnMs;
    std::vector<BenchRawPty> reference;
    QElapsedTimer clock;
    QElapsedTimer refTimer;
    refTimer.start();
    for (int i = 0; i < count; ++i) {
        clock.start();
        std::optional<BenchRawPty> pty = BenchRawPty::spawn(shell.toLocal8Bit(), {shell.toLocal8Bit(), "-l", "-c", agentCommand}, env);
        spawnMs.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (!pty) {
            std::fprintf(stderr, "posix_spawn of %s failed\n", qPrintable(shell));
            return 1;
        }
        reference.push_back(std::move(*pty));
    }
    bool referenceUp = true;
    for (BenchRawPty &pty : reference) {
        QByteArray out;
        referenceUp = pty.readUntil(out, "up\r\n") && referenceUp;
    }
    const double referenceUpMs = double(refTimer.nsecsElapsed()) / 1e6;
    reference.clear();

    QElapsedTimer timer;
    timer.start();
    SessionManager::CreateOptions options;
    options.launchArgs = {QStringLiteral("-c"), QStringLiteral("echo up; exec cat")};
    std::vector<double> createMs;
    for (int i = 0; i < count; ++i) {
        clock.start();
        Session *session = manager.createSession(agent, options);
        createMs.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (!session || !session->terminalView()->isProcessRunning()) {
            std::fprintf(stderr, "session %d did not start\n", i + 1);
            return 1;
        }
    }
    // Until every child has drawn its first output.
    auto allUp = [&] {
        for (Session *s : manager.sessions()) {
            if (!s->terminalView()->currentScreenText().contains(QStringLiteral("up")))
                return false;
        }
        return true;
    };
    while (!allUp() && timer.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    const double upMs = timer.nsecsElapsed() / 1e6;
    const bool sessionsUp = allUp();
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 500)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);

    const qint64 rssAfter = rssKiB(QString::number(QCoreApplication::applicationPid()));
    const qint64 children = descendantsRssKiB();
    std::printf("sessions: %d; this process holds %zu MiB of ballast; login shell %s\n", count, ballast.size() >> 20,
                qPrintable(shell));
    std::printf("on the caller's thread, per start:   median %7.2f ms  p90 %7.2f ms  worst %7.2f ms\n",
                percentile(createMs, 0.5), percentile(createMs, 0.9), percentile(createMs, 1.0));
    std::printf("  createSession (goal <= 20 ms)\n");
    std::printf("  posix_spawn reference:              median %7.2f ms  p90 %7.2f ms  worst %7.2f ms\n",
                percentile(spawnMs, 0.5), percentile(spawnMs, 0.9), percentile(spawnMs, 1.0));
    std::printf("  createSession / posix_spawn: median %.1fx\n", percentile(createMs, 0.5) / percentile(spawnMs, 0.5));
    std::printf("until every child printed: sessions %.1f ms (%s), reference %.1f ms (%s)\n", upMs,
                sessionsUp ? "checked" : "CHECK FAILED", referenceUpMs, referenceUp ? "checked" : "CHECK FAILED");
    std::printf("memory per idle session in the application: %.1f KiB\n", double(rssAfter - rssBefore) / count);
    std::printf("memory per idle session in its processes (login shell + agent): %.1f KiB\n",
                double(children) / count);
    while (!manager.sessions().isEmpty())
        manager.closeSession(0);
    QElapsedTimer drain;
    drain.start();
    while (drain.elapsed() < 300)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return sessionsUp && referenceUp ? 0 : 1;
}
