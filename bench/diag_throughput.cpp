// Diagnostics store figures: events appended per second from 8 threads (building the
// cleaned event and queueing its line, as Diag::log does minus the system-log mirror), and
// the time of one compaction of a 20 MiB day file.

#include "Diagnostics/DiagEvent.h"
#include "Diagnostics/DiagStore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <thread>
#include <vector>

namespace {

qsizetype lineCount(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    return file.readAll().count('\n');
}

DiagEvent sampleEvent(const QDateTime &ts, DiagLevel level, int thread, int i)
{
    return DiagEvent(ts, level, QStringLiteral("process_launch_failed"), QStringLiteral("Orchestration"),
                     QStringLiteral("cannot start /usr/local/bin/agent in the worktree: exit 127"),
                     {{QStringLiteral("proc"), QStringLiteral("app")},
                      {QStringLiteral("thread"), QString::number(thread)},
                      {QStringLiteral("i"), QString::number(i)},
                      {QStringLiteral("agent"), QStringLiteral("claude")}});
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir tmp;
    if (!tmp.isValid())
        return 1;
    const QDateTime ts = QDateTime(QDate(2030, 1, 15), QTime(12, 0), Qt::UTC);
    const QString day = DiagStore::dayString(ts);
    // "append" or "compact" runs one of the two figures alone (for a profiler).
    const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();

    // Appends from 8 threads.
    if (only.isEmpty() || only == QLatin1String("append")) {
        const QString dir = tmp.path() + QStringLiteral("/append");
        DiagStore store(dir, DiagStore::defaultDailyCapBytes, false);
        store.append(sampleEvent(ts, DiagLevel::info, 0, 0));
        store.flush();
        const QString path = dir + QStringLiteral("/events-") + day + QStringLiteral(".jsonl");
        if (lineCount(path) != 1) {
            std::fprintf(stderr, "check failed: first event not written\n");
            return 1;
        }
        constexpr int threads = 8;
        constexpr int perThread = 25000;
        QElapsedTimer timer;
        timer.start();
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&store, ts, t] {
                for (int i = 0; i < perThread; ++i)
                    store.append(sampleEvent(ts, DiagLevel::info, t, i));
            });
        }
        for (std::thread &th : pool)
            th.join();
        const double callerMs = double(timer.nsecsElapsed()) / 1e6;
        store.flush();
        const double totalMs = double(timer.nsecsElapsed()) / 1e6;
        const qsizetype lines = lineCount(path);
        if (lines != 1 + threads * perThread) {
            std::fprintf(stderr, "check failed: %lld lines instead of %d\n", qint64(lines), 1 + threads * perThread);
            return 1;
        }
        const double total = threads * perThread;
        std::printf("append: %d events from %d threads in %.0f ms: %.0f events/s on disk "
                    "(callers done after %.0f ms: %.0f events/s), %.1f MB/s\n",
                    int(total), threads, totalMs, total / (totalMs / 1000.0), callerMs,
                    total / (callerMs / 1000.0),
                    double(QFileInfo(path).size()) / 1e6 / (totalMs / 1000.0));
    }

    // One compaction of a day file just past 20 MiB: mostly info, some warnings and errors.
    if (only.isEmpty() || only == QLatin1String("compact")) {
        const QString dir = tmp.path() + QStringLiteral("/compact");
        QDir().mkpath(dir);
        const QString path = dir + QStringLiteral("/events-") + day + QStringLiteral(".jsonl");
        const qint64 cap = DiagStore::defaultDailyCapBytes;
        QByteArray content;
        content.reserve(cap + 4096);
        QList<QByteArray> samples;
        for (int i = 0; i < 100; ++i) {
            const DiagLevel level = i % 100 == 0 ? DiagLevel::error : i % 10 == 0 ? DiagLevel::warning : DiagLevel::info;
            samples << *sampleEvent(ts, level, 0, i).jsonLine();
        }
        for (int i = 0; content.size() <= cap; ++i)
            content += samples.at(i % samples.size());
        const qsizetype linesBefore = content.count('\n');
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            return 1;
        file.close();
        // The next append finds the file above the cap.
        DiagStore store(dir, cap, true);
        QElapsedTimer timer;
        timer.start();
        store.append(sampleEvent(ts, DiagLevel::info, 0, -1));
        store.flush();
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        const qint64 after = QFileInfo(path).size();
        if (after > cap * 8 / 10 + 4096) {
            std::fprintf(stderr, "check failed: %lld bytes after compaction\n", after);
            return 1;
        }
        std::printf("compaction: %.1f MiB, %lld lines -> %.1f MiB, %lld lines in %.0f ms (%.0f MB/s)\n",
                    double(content.size()) / 1048576.0, qint64(linesBefore), double(after) / 1048576.0,
                    qint64(lineCount(path)), ms, double(content.size()) / 1e6 / (ms / 1000.0));
    }
    return 0;
}
