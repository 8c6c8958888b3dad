// Codex watcher figures: the auth-log watcher's first pass over a 100 MB log (MB/s, from
// the subscription to the hit of its last line), and the time of one rollout resolver
// poll over 14 day folders of 200 rollouts each (none of them this session's: every
// file's head is read).

#include "Agent/Watchers/CodexAuthLogWatcher.h"
#include "Agent/Watchers/CodexRolloutLocator.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir tmp;
    if (!tmp.isValid())
        return 1;

    // The log: ordinary lines with, now and then, a failed token refresh.
    const QString logPath = tmp.path() + QStringLiteral("/codex-tui.log");
    const qint64 target = 100LL * 1000 * 1000;
    qint64 hits = 0;
    {
        QFile out(logPath);
        if (!out.open(QIODevice::WriteOnly))
            return 1;
        const QByteArray ordinary =
            "2025-09-01T10:20:30.123456Z  INFO session_loop{thread_id=0199a1b2-c3d4}: codex_core::codex: "
            "new turn started with 14 tools, approval policy on-request, sandbox workspace-write\n";
        qint64 written = 0;
        for (qint64 i = 0; written < target; ++i) {
            QByteArray line = ordinary;
            if (i % 1000 == 999) {
                line = QByteArray("2025-09-01T10:20:30.123456Z ERROR session_loop{thread_id=0199a1b2-c3d4}:turn{turn.id=")
                       + QByteArray::number(i)
                       + "}: codex_core::session::turn: Turn error: access token could not be refreshed\n";
                ++hits;
            }
            out.write(line);
            written += line.size();
        }
        const QByteArray last = "2025-09-01T10:20:30.123456Z ERROR session_loop{thread_id=0199a1b2-c3d4}:turn{turn.id=last}: "
                                "codex_core::session::turn: Turn error: access token could not be refreshed\n";
        out.write(last);
        ++hits;
    }
    const qint64 logBytes = QFile(logPath).size();

    qint64 seen = 0;
    QElapsedTimer clock;
    clock.start();
    CodexAuthLogWatcher watcher(logPath);
    const QUuid token = watcher.subscribe([&](const CodexStallDetector::Hit &hit) {
        ++seen;
        if (hit.stall.uuid == QLatin1String("last"))
            app.quit();
    });
    QTimer::singleShot(600000, &app, [&] { app.exit(2); });
    if (app.exec() != 0 || seen != hits) {
        std::fprintf(stderr, "check failed: %lld hits, expected %lld\n", qlonglong(seen), qlonglong(hits));
        return 1;
    }
    const double logSeconds = double(clock.nsecsElapsed()) / 1e9;
    watcher.unsubscribe(token);

    // The rollouts: 14 day folders up to today, 200 files each, none for this folder.
    const QString root = tmp.path() + QStringLiteral("/sessions");
    const QDate today = QDate::currentDate();
    for (int day = 0; day < 14; ++day) {
        const QDate date = today.addDays(-day);
        const QString folder = root + QStringLiteral("/%1/%2/%3")
                                          .arg(date.year(), 4, 10, QLatin1Char('0'))
                                          .arg(date.month(), 2, 10, QLatin1Char('0'))
                                          .arg(date.day(), 2, 10, QLatin1Char('0'));
        QDir().mkpath(folder);
        for (int i = 0; i < 200; ++i) {
            QFile out(folder + QStringLiteral("/rollout-2025-09-01T10-20-30-%1-%2.jsonl").arg(day).arg(i));
            if (!out.open(QIODevice::WriteOnly))
                return 1;
            out.write(QByteArray(R"({"timestamp":"2025-09-01T10:20:30.123Z","type":"session_meta","payload":{"id":")")
                      + QByteArray::number(i) + R"(","cwd":"/home/someone/project-)" + QByteArray::number(i)
                      + "\",\"instructions\":\"" + QByteArray(4000, 'x') + "\"}}\n");
        }
    }
    const QDateTime after = QDateTime(today.addDays(-13), QTime(0, 0));
    if (CodexRolloutLocator::findLatestRollout(QStringLiteral("/home/someone/other"), after, root)) {
        std::fprintf(stderr, "check failed: a rollout matched\n");
        return 1;
    }
    QElapsedTimer pollClock;
    pollClock.start();
    const int polls = 5;
    for (int i = 0; i < polls; ++i)
        CodexRolloutLocator::findLatestRollout(QStringLiteral("/home/someone/other"), after, root);
    const double pollMs = double(pollClock.nsecsElapsed()) / 1e6 / polls;

    std::printf("auth log: %.1f MB, %lld hits, first pass %.2f s, %.1f MB/s\n", double(logBytes) / 1e6,
                qlonglong(hits), logSeconds, double(logBytes) / 1e6 / logSeconds);
    std::printf("resolver poll over 14 day folders of 200 rollouts: %.1f ms\n", pollMs);
    return 0;
}
