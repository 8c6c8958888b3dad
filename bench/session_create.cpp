// Headless session creation: creates sessions through the one creation path with a fake
// agent (cat, waiting on its terminal) in a throwaway HOME, and prints sessions created
// per second (until each child has printed its first output) and the memory an idle
// session costs: in this process (terminal, screen, session) and in its children (login
// shell and agent).

#include "Agent/Terminal/AgentTerminalView.h"
#include "FakeShellAgent.h"
#include "Session.h"
#include "SessionManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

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
}

int main(int argc, char **argv)
{
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8());
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 50;

    auto agent = std::make_shared<FakeShellAgent>();
    SessionManager manager;
    manager.setProjectDir(home.path());
    const qint64 rssBefore = rssKiB(QString::number(QCoreApplication::applicationPid()));

    QElapsedTimer timer;
    timer.start();
    SessionManager::CreateOptions options;
    options.launchArgs = {QStringLiteral("-c"), QStringLiteral("echo up; exec cat")};
    for (int i = 0; i < count; ++i)
        manager.createSession(agent, options);
    const double createMs = timer.nsecsElapsed() / 1e6;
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
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 500)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);

    const qint64 rssAfter = rssKiB(QString::number(QCoreApplication::applicationPid()));
    const qint64 children = descendantsRssKiB();
    std::printf("sessions: %d\n", count);
    std::printf("createSession calls: %.1f ms total, %.0f sessions/s\n", createMs, count / (createMs / 1000.0));
    std::printf("until every agent is up: %.1f ms, %.0f sessions/s\n", upMs, count / (upMs / 1000.0));
    std::printf("memory per idle session in the application: %.1f KiB\n", double(rssAfter - rssBefore) / count);
    std::printf("memory per idle session in its processes (login shell + agent): %.1f KiB\n",
                double(children) / count);
    while (!manager.sessions().isEmpty())
        manager.closeSession(0);
    QElapsedTimer drain;
    drain.start();
    while (drain.elapsed() < 300)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return 0;
}
