// Diagnostics upload figures: one capped run over a full 20 MiB day file, for the budget
// without 413s, after the first and the second 413 and at the floor. Every measurement encodes and
// compresses the whole envelope, as the upload run's measure does; the bench prints how
// many there were and how long the run took.

#include "Diagnostics/DiagEnvelopeCapper.h"
#include "Diagnostics/DiagEvent.h"
#include "Diagnostics/DiagGzip.h"
#include "Diagnostics/DiagStore.h"
#include "Diagnostics/DiagUploader.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>
#include <limits>

namespace {
const QDateTime day = QDateTime(QDate(2030, 1, 15), QTime(0, 0), Qt::UTC);

// Events as a busy day leaves them: mostly info, some warnings and errors, paths and
// numbers that vary, a few crash events with their report excerpts.
qint64 writeDayFile(DiagStore &store, const QString &path, qint64 capBytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return -1;
    QRandomGenerator generator(2030);
    const QStringList kinds {"session_state", "process_launch_failed", "usage_refresh", "echo_verify_retry",
                             "worktree_created", "hook_event", "limits_fetch_failed"};
    const QStringList subsystems {"Session", "Orchestration", "Limits", "Agent", "Git"};
    qint64 written = 0;
    int crashes = 0;
    for (int i = 0;; ++i) {
        const QDateTime ts = day.addMSecs(qint64(i) * 500);
        const quint32 pick = generator.bounded(100);
        const DiagLevel level = pick < 80 ? DiagLevel::info : pick < 95 ? DiagLevel::warning : DiagLevel::error;
        DiagDetails details {{"proc", pick % 7 == 0 ? "bridge" : "app"},
                             {"session", QStringLiteral("S%1").arg(generator.bounded(40))},
                             {"pid", QString::number(1000 + generator.bounded(60000))}};
        QString kind = kinds.at(int(generator.bounded(qsizetype(kinds.size()))));
        if (i % 9000 == 4500 && crashes < 5) {
            const QString name = QStringLiteral("Quorvane-2030-01-15-%1.ips").arg(i);
            QString report;
            for (int line = 0; line < 4000; ++line)
                report += QStringLiteral("%1  quorvane  0x%2 QRVNTerminalPane::layout + %3\n")
                              .arg(line).arg(generator.generate64(), 16, 16, QLatin1Char('0')).arg(generator.bounded(900));
            if (const std::optional<QString> stored = store.saveAttachment(name, DiagAttachment::Kind::crash, report))
                details.insert("attachment", *stored);
            kind = QStringLiteral("crash_report_found");
            ++crashes;
        }
        const DiagEvent event(ts, level, kind, subsystems.at(int(generator.bounded(qsizetype(subsystems.size())))),
                              QStringLiteral("agent %1 in /srv/work/project-%2/worktrees/w%3: step %4 took %5 ms")
                                  .arg(generator.bounded(3)).arg(generator.bounded(12)).arg(generator.bounded(30))
                                  .arg(i).arg(generator.bounded(100000)),
                              details);
        const QByteArray line = *event.jsonLine();
        if (written + line.size() > capBytes)
            break;
        file.write(line);
        written += line.size();
    }
    return written;
}
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir tmp;
    if (!tmp.isValid())
        return 1;
    DiagStore store(tmp.path() + QStringLiteral("/diag"), DiagStore::defaultDailyCapBytes, false);
    QDir().mkpath(store.directory());
    const QString path = store.directory() + QStringLiteral("/events-") + DiagStore::dayString(day) + QStringLiteral(".jsonl");
    const qint64 fileBytes = writeDayFile(store, path, DiagStore::defaultDailyCapBytes);
    const QDateTime end = day.addMSecs(86399999);

    DiagUploader uploader([&store]() -> DiagStore & { return store; }, [] { return QStringLiteral("app"); },
                          [] { return true; }, [] { return DiagUploadContext::live(QStringLiteral("BENCH")); },
                          [](const DiagUploader::Request &, DiagUploader::TransportCompletion) {},
                          [&end] { return end; }, QUrl());
    QElapsedTimer clock;
    clock.start();
    const QList<DiagEvent> events = store.events(std::nullopt, end);
    const qint64 readMs = clock.elapsed();
    const DiagEnvelope envelope = uploader.buildEnvelope(events, DiagUploadState(), QStringLiteral("app"), end, store);
    const QByteArray json = envelope.jsonData();
    const std::optional<QByteArray> whole = DiagGzip::compress(json);
    if (events.isEmpty() || !whole) {
        std::fprintf(stderr, "check failed: no events read or no gzip member\n");
        return 1;
    }
    std::printf("day file: %.1f MiB, %lld events, %lld excerpts; read in %lld ms\n", double(fileBytes) / 1048576.0,
                qlonglong(events.size()), qlonglong(envelope.attachments.size()), qlonglong(readMs));
    std::printf("envelope: %.1f MiB of JSON, %.2f MiB compressed\n", double(json.size()) / 1048576.0,
                double(whole->size()) / 1048576.0);

    for (const qint64 limit : {DiagUploader::maxBodyBytes, DiagUploader::firstBudgetBytes, DiagUploader::firstBudgetBytes / 2,
                               DiagUploader::budgetFloorBytes}) {
        int measurements = 0;
        qint64 encodeAndCompressMs = 0;
        QElapsedTimer run;
        run.start();
        const DiagEnvelope capped = DiagEnvelopeCapper::cap(envelope, limit, [&](const DiagEnvelope &candidate) {
            ++measurements;
            QElapsedTimer one;
            one.start();
            const std::optional<QByteArray> body = DiagGzip::compress(candidate.jsonData());
            encodeAndCompressMs += one.elapsed();
            return body ? qint64(body->size()) : std::numeric_limits<qint64>::max();
        });
        const std::optional<QByteArray> body = DiagGzip::compress(capped.jsonData());
        const qint64 ms = run.elapsed();
        if (!body || (body->size() > limit && !capped.events.isEmpty())) {
            std::fprintf(stderr, "check failed: capped body over the limit\n");
            return 1;
        }
        std::printf("limit %7lld B: %5.2f s, %2d measurements (%.2f s in them), %lld of %lld events kept, "
                    "%lld excerpts, body %lld B, truncated %s\n",
                    qlonglong(limit), double(ms) / 1000.0, measurements, double(encodeAndCompressMs) / 1000.0,
                    qlonglong(capped.events.size()), qlonglong(events.size()), qlonglong(capped.attachments.size()),
                    qlonglong(body->size()), capped.summary.truncated ? "yes" : "no");
    }
    return 0;
}
