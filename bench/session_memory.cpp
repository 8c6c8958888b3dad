// Memory of terminal sessions: sessions made by SessionManager whose child prints
// 10,000 lines of 120 characters (a full scrollback at 200x50), beside tmux's server
// holding the same output with history-limit 10000; the cost of an empty session; and
// the wake-ups of this process while 20 sessions sit idle. RSS from /proc, per session.
// Count of filled sessions: first argument (default 10).

#include "Agent/Terminal/AgentTerminalView.h"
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
#include <malloc.h>
#include <memory>

namespace {
constexpr int kColumns = 200;
constexpr int kRows = 50;
constexpr int kLines = 10000;

qint64 statusValue(const QString &pid, const QByteArray &key)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

qint64 selfRssKiB()
{
    malloc_trim(0);
    return statusValue(QString::number(QCoreApplication::applicationPid()), "VmRSS:");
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

    // Empty sessions first: what one costs before it prints anything. The first session
    // of a process also pays once for what every later one shares (code and tables paged
    // in, caches filled), so the figure after a first session is printed beside it.
    settle(300);
    const qint64 base = selfRssKiB();
    create(QStringLiteral("exec sleep 3600"));
    settle(1500);
    const qint64 afterFirst = selfRssKiB();
    for (int i = 1; i < 20; ++i)
        create(QStringLiteral("exec sleep 3600"));
    settle(1500);
    const qint64 empty = selfRssKiB();
    std::printf("empty session: %.1f KiB each in this process (20 sessions)\n", double(empty - base) / 20);
    std::printf("empty session after the first: %.1f KiB each (19 sessions; the first cost %lld KiB)\n",
                double(empty - afterFirst) / 19, (long long)(afterFirst - base));

    // Idle: the process should sleep; voluntary context switches of all its threads (the
    // terminals' readers among them) count its wake-ups.
    auto switchesByThread = [] {
        const QString pid = QString::number(QCoreApplication::applicationPid());
        QMap<QString, qint64> switches;
        for (const QString &task : QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            switches[task] = statusValue(pid + QStringLiteral("/task/") + task, "voluntary_ctxt_switches:");
        return switches;
    };
    // Read when the timer that ends the wait has woken the main thread: its one sleep
    // that began the wait is the measurement's own, not a wake-up.
    const QMap<QString, qint64> switchesBefore = switchesByThread();
    QMap<QString, qint64> switchesAfter;
    QTimer::singleShot(5000, &app, [&] {
        switchesAfter = switchesByThread();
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
    std::printf("20 idle sessions: %lld wake-ups of this process in 5 s%s\n", (long long)wakeUps,
                woke.isEmpty() ? "" : qPrintable(QStringLiteral(" (") + woke.join(QStringLiteral(", ")) + QLatin1Char(')')));
    while (!manager.sessions().isEmpty())
        manager.closeSession(0);
    settle(500);

    // Filled sessions.
    const qint64 before = selfRssKiB();
    for (int i = 0; i < count; ++i)
        create(QStringLiteral("cat '%1'; exec sleep 3600").arg(path));
    const QString last = QString::number(kLines + kRows - 1).rightJustified(6, QLatin1Char('0'));
    QElapsedTimer wait;
    wait.start();
    auto allFilled = [&] {
        for (Session *s : manager.sessions()) {
            if (!s->terminalView()->currentScreenText().contains(last))
                return false;
        }
        return true;
    };
    while (!allFilled() && wait.elapsed() < 300000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    settle(500);
    const qint64 filled = selfRssKiB();
    const TerminalScreen &screen = manager.sessions().front()->terminalView()->engine().screen();
    std::printf("filled session (%d lines of scrollback at %d columns): %.1f KiB each in this process "
                "(%d sessions; screen model %.1f KiB)\n",
                screen.scrollbackCount(), kColumns, double(filled - before) / count, count,
                double(screen.memoryUsage()) / 1024);
    while (!manager.sessions().isEmpty())
        manager.closeSession(0);

    if (QStandardPaths::findExecutable(QStringLiteral("tmux")).isEmpty()) {
        std::printf("tmux: not installed\n");
        return 0;
    }
    const QString tmux = QStringLiteral("tmux -S '%1/tmux.sock' -f /dev/null ").arg(home.path());
    runShell(tmux + QStringLiteral("new-session -d -x %1 -y %2 'exec sleep 3600' \\; set -g history-limit 10000")
                        .arg(kColumns)
                        .arg(kRows));
    const QString server = QString::fromUtf8(runShell(tmux + QStringLiteral("display -p '#{pid}'"))).trimmed();
    settle(300);
    const qint64 tmuxBase = statusValue(server, "VmRSS:");
    for (int i = 0; i < count; ++i) {
        runShell(tmux + QStringLiteral("new-session -d -x %1 -y %2 \"cat '%3'; tmux -S '%4/tmux.sock' wait-for -S filled%5; exec sleep 3600\"")
                            .arg(kColumns)
                            .arg(kRows)
                            .arg(path, home.path())
                            .arg(i));
        runShell(tmux + QStringLiteral("wait-for filled%1").arg(i));
    }
    settle(500);
    const qint64 tmuxFilled = statusValue(server, "VmRSS:");
    std::printf("tmux server, history-limit 10000: %.1f KiB per filled session (%d sessions)\n",
                double(tmuxFilled - tmuxBase) / count, count);
    runShell(tmux + QStringLiteral("kill-server"));
    return 0;
}
