// Memory of terminal sessions: sessions made by SessionManager whose child prints
// 10,000 lines of 120 characters (a full scrollback at 200x50), beside tmux's server
// holding the same output with history-limit 10000; the cost of an empty session; and
// the wake-ups while 20 sessions sit idle; each figure of ours beside tmux's, in one run.
// Memory per session is the growth of VmRSS and of smaps_rollup's Private_Dirty, read
// the same way for both processes and with neither heap trimmed first (tmux's cannot be
// trimmed from outside, so ours is not either). Our private dirty figure can fall while
// sessions start: pages a forked child still shares count as shared, not private, until
// it runs its program. A filled session counts only once its last line shows and its
// history is full: ours holds 10,000 lines; tmux, which drops a tenth of its history at
// once when it reaches the limit, between 9,000 and 10,000 (the lines each holds are
// printed, and the memory per 1,000 lines held beside it).
// Count of filled sessions: first argument (default 10).

#include "Agent/Terminal/AgentTerminalView.h"
#include "BenchProcess.h"
#include "FakeShellAgent.h"
#include "Session.h"
#include "SessionManager.h"
#include "TerminalEngine.h"
#include "TerminalScreen.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {
constexpr int kColumns = 200;
constexpr int kRows = 50;
constexpr int kLines = 10000;

struct Memory
{
    qint64 rssKiB = 0;
    qint64 privateDirtyKiB = 0;
};

Memory memoryOf(pid_t pid)
{
    return {statusValue(pid, "VmRSS:"), procValue(QStringLiteral("/proc/%1/smaps_rollup").arg(pid), "Private_Dirty:")};
}

Memory selfMemory()
{
    return memoryOf(pid_t(QCoreApplication::applicationPid()));
}

// Growth per session, both ways.
QString perSession(const Memory &before, const Memory &after, int sessions)
{
    return QStringLiteral("%1 KiB RSS, %2 KiB private dirty")
        .arg(double(after.rssKiB - before.rssKiB) / sessions, 0, 'f', 1)
        .arg(double(after.privateDirtyKiB - before.privateDirtyKiB) / sessions, 0, 'f', 1);
}

void settle(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

QByteArray runShell(const QString &command)
{
    QProcess p;
    p.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
    p.waitForFinished(-1);
    return p.readAllStandardOutput();
}
}

int main(int argc, char **argv)
{
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8());
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const int count = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 10;

    // 10,000 numbered lines of 120 characters, a few words coloured.
    const QString path = home.path() + QStringLiteral("/lines.txt");
    {
        QByteArray text;
        for (int i = 0; i < kLines + kRows; ++i) {
            QByteArray line = QByteArray::number(i).rightJustified(6, '0') + " \x1b[32mok\x1b[0m ";
            line += QByteArray(120 - 10, char('a' + i % 26));
            text += line + '\n';
        }
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size())
            return 1;
    }

    auto agent = std::make_shared<FakeShellAgent>();
    SessionManager manager;
    manager.setProjectDir(home.path());
    auto create = [&](const QString &command) {
        SessionManager::CreateOptions options;
        options.launchArgs = {QStringLiteral("-c"), command};
        Session *s = manager.createSession(agent, options);
        if (s)
            s->terminalView()->resizeHeadless(kColumns, kRows);
        return s;
    };

    const bool haveTmux = !QStandardPaths::findExecutable(QStringLiteral("tmux")).isEmpty();
    const QString tmux = QStringLiteral("tmux -S '%1/tmux.sock' -f /dev/null ").arg(home.path());
    pid_t server = -1;
    if (haveTmux) {
        // A server of its own, holding one session of its own so that it stays up; the
        // sessions measured are added to it.
        runShell(tmux + QStringLiteral("new-session -d -s keep -x %1 -y %2 'exec sleep 3600' \\; set -g history-limit %3")
                            .arg(kColumns)
                            .arg(kRows)
                            .arg(kLines));
        server = pid_t(QString::fromUtf8(runShell(tmux + QStringLiteral("display -p '#{pid}'"))).trimmed().toLongLong());
    }
    if (server <= 0)
        std::printf("tmux: not installed or not started, our figures alone\n");
    int failures = 0;

    // Empty sessions first: what one costs before it prints anything. The first session
    // of a process also pays once for what every later one shares (code and tables paged
    // in, caches filled), so the figure after a first session is printed beside it.
    settle(300);
    const Memory base = selfMemory();
    create(QStringLiteral("exec sleep 3600"));
    settle(1500);
    const Memory afterFirst = selfMemory();
    for (int i = 1; i < 20; ++i)
        create(QStringLiteral("exec sleep 3600"));
    settle(1500);
    const Memory empty = selfMemory();
    std::printf("empty session, each (20 sessions):\n  ours: %s\n", qPrintable(perSession(base, empty, 20)));
    std::printf("  ours after the first: %s (19 sessions; the first cost %lld KiB RSS)\n",
                qPrintable(perSession(afterFirst, empty, 19)), (long long)(afterFirst.rssKiB - base.rssKiB));
    Memory tmuxBase, tmuxEmpty;
    if (server > 0) {
        tmuxBase = memoryOf(server);
        for (int i = 0; i < 20; ++i)
            runShell(tmux + QStringLiteral("new-session -d -s empty%1 -x %2 -y %3 'exec sleep 3600'").arg(i).arg(kColumns).arg(kRows));
        settle(1500);
        tmuxEmpty = memoryOf(server);
        std::printf("  tmux server: %s\n", qPrintable(perSession(tmuxBase, tmuxEmpty, 20)));
    }

    // Idle: the process should sleep; voluntary context switches of all its threads (the
    // terminals' readers among them) count its wake-ups.
    const pid_t self = pid_t(QCoreApplication::applicationPid());
    const auto switchesByThread = [self] { return contextSwitches(self, false); };
    // Read when the timer that ends the wait has woken the main thread: its one sleep
    // that began the wait is the measurement's own, not a wake-up.
    const QMap<QString, qint64> switchesBefore = switchesByThread();
    const QMap<QString, qint64> tmuxSwitchesBefore = server > 0 ? contextSwitches(server, false) : QMap<QString, qint64>();
    QMap<QString, qint64> switchesAfter;
    QMap<QString, qint64> tmuxSwitchesAfter;
    QTimer::singleShot(5000, &app, [&] {
        switchesAfter = switchesByThread();
        tmuxSwitchesAfter = server > 0 ? contextSwitches(server, false) : QMap<QString, qint64>();
        QCoreApplication::quit();
    });
    app.exec();
    const QString mainThread = QString::number(QCoreApplication::applicationPid());
    qint64 wakeUps = 0;
    QStringList woke;
    for (auto it = switchesAfter.cbegin(); it != switchesAfter.cend(); ++it) {
        const qint64 delta = it.value() - switchesBefore.value(it.key()) - (it.key() == mainThread ? 1 : 0);
        wakeUps += delta;
        if (delta > 0) {
            QFile comm(QStringLiteral("/proc/%1/task/%2/comm").arg(QCoreApplication::applicationPid()).arg(it.key()));
            const QString name = comm.open(QIODevice::ReadOnly) ? QString::fromUtf8(comm.readAll().trimmed()) : it.key();
            woke << QStringLiteral("%1 %2").arg(name).arg(delta);
        }
    }
    std::printf("20 idle sessions, voluntary context switches in 5 s:\n  ours: %lld%s\n", (long long)wakeUps,
                woke.isEmpty() ? "" : qPrintable(QStringLiteral(" (") + woke.join(QStringLiteral(", ")) + QLatin1Char(')')));
    if (server > 0)
        std::printf("  tmux server: %lld\n", (long long)wakeUpsBetween(tmuxSwitchesBefore, tmuxSwitchesAfter));
    while (!manager.sessions().isEmpty())
        manager.closeSession(0);
    if (server > 0) {
        for (int i = 0; i < 20; ++i)
            runShell(tmux + QStringLiteral("kill-session -t empty%1").arg(i));
    }
    settle(500);

    // Filled sessions.
    const Memory before = selfMemory();
    for (int i = 0; i < count; ++i)
        create(QStringLiteral("cat '%1'; exec sleep 3600").arg(path));
    const QString last = QString::number(kLines + kRows - 1).rightJustified(6, QLatin1Char('0'));
    QElapsedTimer wait;
    wait.start();
    auto allFilled = [&] {
        for (Session *s : manager.sessions()) {
            if (!s->terminalView()->currentScreenText().contains(last)
                || s->terminalView()->engine().screen().scrollbackCount() < kLines)
                return false;
        }
        return true;
    };
    while (!allFilled() && wait.elapsed() < 300000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    settle(500);
    const Memory filled = selfMemory();
    const TerminalScreen &screen = manager.sessions().front()->terminalView()->engine().screen();
    const bool oursFilled = allFilled();
    const qint64 oursHeld = screen.scrollbackCount();
    std::printf("filled session (%d lines at %d columns), each (%d sessions):\n  ours: %s; %lld lines held each "
                "(screen model %.1f KiB)%s\n",
                kLines, kColumns, count, qPrintable(perSession(before, filled, count)), static_cast<long long>(oursHeld),
                double(screen.memoryUsage()) / 1024, oursFilled ? "" : "  CHECK FAILED: not every session filled");
    failures += oursFilled ? 0 : 1;
    while (!manager.sessions().isEmpty())
        manager.closeSession(0);

    if (server > 0) {
        const Memory tmuxBefore = memoryOf(server);
        bool tmuxFilled = true;
        qint64 held = 0;
        for (int i = 0; i < count; ++i) {
            runShell(tmux + QStringLiteral("new-session -d -s filled%5 -x %1 -y %2 \"cat '%3'; tmux -S '%4/tmux.sock' wait-for -S filled%5; exec sleep 3600\"")
                                .arg(kColumns)
                                .arg(kRows)
                                .arg(path, home.path())
                                .arg(i));
            runShell(tmux + QStringLiteral("wait-for filled%1").arg(i));
        }
        settle(500);
        const Memory tmuxAfter = memoryOf(server);
        for (int i = 0; i < count; ++i) {
            const QString target = QStringLiteral("-t filled%1 ").arg(i);
            const qint64 history = runShell(tmux + QStringLiteral("display -p ") + target + QStringLiteral("'#{history_size}'")).trimmed().toLongLong();
            const bool shown = runShell(tmux + QStringLiteral("capture-pane -p ") + target).contains(last.toUtf8());
            tmuxFilled = tmuxFilled && shown && history >= kLines * 9 / 10;
            held += history;
        }
        std::printf("  tmux server (history-limit %d): %s; %lld lines held each%s\n", kLines,
                    qPrintable(perSession(tmuxBefore, tmuxAfter, count)), static_cast<long long>(held / count),
                    tmuxFilled ? "" : "  CHECK FAILED: not every session filled");
        std::printf("  per 1,000 lines held: ours %.1f KiB RSS, tmux %.1f KiB RSS\n",
                    double(filled.rssKiB - before.rssKiB) / count / (double(oursHeld) / 1000),
                    double(tmuxAfter.rssKiB - tmuxBefore.rssKiB) / count / (double(held) / count / 1000));
        std::printf("  ours / tmux: RSS %.2fx, private dirty %.2fx\n",
                    double(filled.rssKiB - before.rssKiB) / double(tmuxAfter.rssKiB - tmuxBefore.rssKiB),
                    double(filled.privateDirtyKiB - before.privateDirtyKiB)
                        / double(tmuxAfter.privateDirtyKiB - tmuxBefore.privateDirtyKiB));
        failures += tmuxFilled ? 0 : 1;
        runShell(tmux + QStringLiteral("kill-server"));
    }
    return failures > 0 ? 1 : 0;
}
