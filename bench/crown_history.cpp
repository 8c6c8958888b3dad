// Crown history figures: the time the owner waits before the conversation picker, the
// build over a project folder of 2,000 transcripts of 1 MB each, of which the newest 300
// are opened and read up to 256 KiB. Each file holds 300 KB of real lines (owner prompts,
// replies with tool calls, tool results) and is extended to 1 MB with a hole, which the
// build never reads. Printed cold-ish (first build after writing) and warm (median of 5).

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
    const CrownSessionJournal journal(dir.filePath(QStringLiteral("crown_sessions.json")));
    const auto claude = AgentRegistry::provider(QStringLiteral("claude"));
    QList<qint64> times;
    qsizetype listed = 0;
    for (int round = 0; round < 6; ++round) {
        QElapsedTimer timer;
        timer.start();
        const auto entries = CrownSessionHistoryBuilder::build(*claude, project, journal, root);
        times << timer.nsecsElapsed() / 1000;
        listed = entries ? entries->size() : -1;
    }
    const qint64 first = times.takeFirst();
    std::sort(times.begin(), times.end());
    std::printf("crown history over 2000 transcripts of 1 MB (300 read, 256 KiB each): %lld entries\n",
                static_cast<long long>(listed));
    std::printf("  first build: %.1f ms\n  warm build (median of 5): %.1f ms\n", first / 1000.0,
                times.at(times.size() / 2) / 1000.0);
    return 0;
}
