// Crown history figures: the time the owner waits before the conversation picker, the
// build over a project folder of 2,000 transcripts of 1 MB each, of which the newest 300
// are opened and read up to 256 KiB. Each file holds 300 KB of real lines (owner prompts,
// replies with tool calls, tool results) and is extended to 1 MB with a hole, which the
// build never reads. Printed cold-ish (first build after writing) and warm (median of 5).
// The reference, in the same run and printed beside it: a plain reading of the same
// history (list the folder, stat every file, take the newest 300, read 256 KiB of each,
// keep those that mention the crown's tools, parse their whole lines as JSON). Both must
// list the same conversations as the files written say they should: the odd-numbered of
// the newest 300, each by its session id.

#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Watchers/ClaudeTranscriptLocator.h"
#include "CrownSessionHistory.h"
#include "CrownSessionJournal.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {
QByteArray transcript(int n)
{
    const QString id = QStringLiteral("conv-%1").arg(n);
    QByteArray bytes;
    for (int i = 0; bytes.size() < 300 * 1000; ++i) {
        QJsonObject line{{"uuid", QStringLiteral("%1-%2").arg(id).arg(i)},
                         {"sessionId", id},
                         {"timestamp", "2026-12-14T10:00:00.000Z"}};
        if (i % 3 == 0) {
            line.insert("type", "user");
            line.insert("message", QJsonObject{{"role", "user"}, {"content", QStringLiteral("Step %1 of the plan").arg(i)}});
        } else if (i % 3 == 1) {
            line.insert("type", "assistant");
            line.insert("message",
                        QJsonObject{{"role", "assistant"},
                                    {"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", QString(400, 'w')}},
                                                           QJsonObject{{"type", "tool_use"},
                                                                       {"id", "t"},
                                                                       {"name", n % 2 ? "mcp__quorvane__spawn" : "Bash"},
                                                                       {"input", QJsonObject{{"command", "make"}}}}}}});
        } else {
            line.insert("type", "user");
            line.insert("message", QJsonObject{{"role", "user"},
                                               {"content", QJsonArray{QJsonObject{{"type", "tool_result"},
                                                                                  {"tool_use_id", "t"},
                                                                                  {"content", QString(1200, 'o')}}}}});
        }
        bytes += QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
    }
    return bytes;
}
}

namespace {
// The session ids a plain reading of the folder finds: newest `candidates` files, the
// first `prefix` bytes of each, those with the crown tools' marker, each line parsed.
QSet<QString> plainRead(const QString &folder, int candidates, qint64 prefix, qint64 &lines)
{
    QFileInfoList files = QDir(folder).entryInfoList({QStringLiteral("*.jsonl")}, QDir::Files, QDir::Time);
    QSet<QString> ids;
    lines = 0;
    for (const QFileInfo &info : files.mid(0, candidates)) {
        QFile file(info.filePath());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray bytes = file.read(prefix);
        if (!bytes.contains("mcp__quorvane__"))
            continue;
        QString id;
        for (const QByteArray &line : bytes.split('\n')) {
            const QJsonObject object = QJsonDocument::fromJson(line).object();
            if (object.isEmpty())
                continue; // the cut last line
            ++lines;
            if (id.isEmpty())
                id = object.value(QStringLiteral("sessionId")).toString();
        }
        if (!id.isEmpty())
            ids.insert(id);
    }
    return ids;
}

double median(QList<qint64> times)
{
    std::sort(times.begin(), times.end());
    return times.at(times.size() / 2) / 1000.0;
}
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString project = dir.filePath(QStringLiteral("project"));
    const QString root = dir.filePath(QStringLiteral("projects"));
    const QString folder = root + QLatin1Char('/') + ClaudeTranscriptLocator::folderName(project);
    QDir().mkpath(folder);
    const QDateTime base = QDateTime::currentDateTimeUtc().addDays(-10);
    for (int n = 0; n < 2000; ++n) {
        QFile file(folder + QStringLiteral("/conv-%1.jsonl").arg(n));
        if (!file.open(QIODevice::WriteOnly)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
            return 1;
        }
        file.write(transcript(n));
        file.resize(1000 * 1000);
        file.setFileTime(base.addSecs(n * 60), QFileDevice::FileModificationTime);
    }
    QSet<QString> expected;
    for (int n = 2000 - CrownSessionHistoryBuilder::defaultMaxCandidates; n < 2000; ++n) {
        if (n % 2)
            expected.insert(QStringLiteral("conv-%1").arg(n));
    }
    const CrownSessionJournal journal(dir.filePath(QStringLiteral("crown_sessions.json")));
    const auto claude = AgentRegistry::provider(QStringLiteral("claude"));
    QList<qint64> times, plainTimes;
    QSet<QString> listed, plainListed;
    qint64 plainLines = 0;
    // Interleaved, the first round of each the cold-ish one.
    for (int round = 0; round < 6; ++round) {
        QElapsedTimer timer;
        timer.start();
        const auto entries = CrownSessionHistoryBuilder::build(*claude, project, journal, root);
        times << timer.nsecsElapsed() / 1000;
        listed.clear();
        for (const CrownSessionEntry &entry : entries.value_or(QList<CrownSessionEntry>()))
            listed.insert(entry.sessionID);
        timer.restart();
        plainListed = plainRead(folder, CrownSessionHistoryBuilder::defaultMaxCandidates,
                                CrownSessionHistoryBuilder::defaultPrefixBytes, plainLines);
        plainTimes << timer.nsecsElapsed() / 1000;
    }
    const qint64 first = times.takeFirst();
    const qint64 plainFirst = plainTimes.takeFirst();
    const bool ours = listed == expected;
    const bool plain = plainListed == expected;
    std::printf("crown history over 2000 transcripts of 1 MB (300 read, 256 KiB each): %lld conversations expected\n",
                static_cast<long long>(expected.size()));
    std::printf("  ours:       first build %.1f ms, warm build (median of 5) %.1f ms; %lld listed, %s\n", first / 1000.0,
                median(times), static_cast<long long>(listed.size()), ours ? "the expected ones" : "CHECK FAILED");
    std::printf("  plain read: first %.1f ms, warm (median of 5) %.1f ms; %lld listed (%lld lines parsed), %s\n",
                plainFirst / 1000.0, median(plainTimes), static_cast<long long>(plainListed.size()),
                static_cast<long long>(plainLines), plain ? "the expected ones" : "CHECK FAILED");
    std::printf("  ours / plain read, warm: %.2fx\n", median(times) / median(plainTimes));
    return ours && plain ? 0 : 1;
}
