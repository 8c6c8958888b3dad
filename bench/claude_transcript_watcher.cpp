// Claude transcript watcher figures: the first pass over a 200 MB transcript (MB/s, from
// construction to the snapshot that counts its last reply) and the memory the process
// holds meanwhile above what it held before (peak of the resident set, sampled).

#include "Agent/Limits/UsageSnapshot.h"
#include "Agent/Watchers/SessionJSONLWatcher.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

QByteArray line(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir tmp;
    if (!tmp.isValid())
        return 1;
    const qint64 targetBytes = (argc > 1 ? QByteArray(argv[1]).toLongLong() : 200) * 1000 * 1000;
    const QString path = tmp.path() + QStringLiteral("/transcript.jsonl");

    // A conversation as Claude Code writes it: user turns, tool results and replies with
    // usage, each a line of one to a few kilobytes.
    const QString filler = QString(900, QLatin1Char('x'));
    const QString reply = QString(1800, QLatin1Char('y'));
    qint64 replies = 0;
    {
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly))
            return 1;
        qint64 written = 0;
        for (qint64 i = 0; written < targetBytes; ++i) {
            QByteArray chunk;
            chunk += line({{"type", "user"}, {"sessionId", "bench"}, {"uuid", QString::number(i)},
                           {"timestamp", "2025-05-01T10:20:30.123Z"},
                           {"message", QJsonObject{{"role", "user"}, {"content", filler}}}});
            chunk += line({{"type", "assistant"}, {"sessionId", "bench"}, {"uuid", QStringLiteral("%1a").arg(i)},
                           {"timestamp", "2025-05-01T10:20:31.456Z"},
                           {"message", QJsonObject{{"model", "claude-sonnet-4-5-20250929"},
                                                   {"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", reply}}}},
                                                   {"usage", QJsonObject{{"input_tokens", 3}, {"output_tokens", 2},
                                                                         {"cache_creation_input_tokens", 5},
                                                                         {"cache_read_input_tokens", 7}}}}}});
            out.write(chunk);
            written += chunk.size();
            ++replies;
        }
    }
    const qint64 bytes = QFile(path).size();

    const qint64 before = residentKiB();
    std::atomic<qint64> peak{before};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            const qint64 now = residentKiB();
            if (now > peak)
                peak = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    QElapsedTimer clock;
    clock.start();
    qint64 tokensIn = -1;
    qint64 snapshots = 0;
    SessionJSONLWatcher watcher(tmp.path(), QStringLiteral("bench"), path, nullptr, [&](const UsageSnapshot &s) {
        ++snapshots;
        tokensIn = s.tokensIn;
        if (tokensIn == replies * 15)
            app.quit();
    });
    QTimer::singleShot(600000, &app, [&] { app.exit(2); });
    const int rc = app.exec();
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    sampling = false;
    sampler.join();
    if (rc != 0 || tokensIn != replies * 15) {
        std::fprintf(stderr, "check failed: tokens in %lld, expected %lld\n", qlonglong(tokensIn),
                     qlonglong(replies * 15));
        return 1;
    }
    std::printf("transcript: %.1f MB, %lld replies, %lld snapshots\n", double(bytes) / 1e6, qlonglong(replies),
                qlonglong(snapshots));
    std::printf("first pass: %.2f s, %.1f MB/s\n", seconds, double(bytes) / 1e6 / seconds);
    std::printf("memory held meanwhile: %.1f MB above the %.1f MB before\n", double(peak - before) / 1024.0,
                double(before) / 1024.0);
    return 0;
}
