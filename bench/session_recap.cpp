// Recap builder figures: MB/s and peak memory over a 300 MB Claude Code transcript of the
// usual mix (owner prompts, replies with Edit, Write and Bash calls carrying commits and
// ssh, large tool results). The file is written first in pieces so that writing it does
// not raise the high-water mark the build is measured by.

#include "SessionRecapBuilder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cstdio>
#include <sys/resource.h>

namespace {
long maxRssKiB()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

QByteArray line(qint64 i)
{
    const QString time = QStringLiteral("2026-12-14T%1:%2:%3.123Z")
                             .arg((i / 3600) % 24, 2, 10, QLatin1Char('0'))
                             .arg((i / 60) % 60, 2, 10, QLatin1Char('0'))
                             .arg(i % 60, 2, 10, QLatin1Char('0'));
    switch (i % 5) {
    case 0:
        return "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"next step " + QByteArray::number(i)
               + "\"},\"timestamp\":\"" + time.toUtf8() + "\"}\n";
    case 1:
    case 3: {
        const QJsonArray content{
            QJsonObject{{"type", "text"}, {"text", QString(300, 'w')}},
            QJsonObject{{"type", "tool_use"}, {"id", "t"}, {"name", i % 2 ? "Edit" : "Write"},
                        {"input", QJsonObject{{"file_path", QStringLiteral("/w/app/src/file%1.cpp").arg(i % 40)},
                                              {"old_string", QString(200, 'a')}, {"new_string", QString(200, 'b')}}}},
            QJsonObject{{"type", "tool_use"}, {"id", "u"}, {"name", "Bash"},
                        {"input", QJsonObject{{"command", QStringLiteral("git commit -m 'Step %1' && ssh -p 22 "
                                                                         "deploy@web%2.example.com uptime")
                                                              .arg(i)
                                                              .arg(i % 7)}}}}};
        const QJsonObject message{{"role", "assistant"}, {"content", content},
                                  {"usage", QJsonObject{{"cache_read_input_tokens", i % 90000}}}};
        return QJsonDocument(QJsonObject{{"type", "assistant"}, {"timestamp", time}, {"message", message}})
                   .toJson(QJsonDocument::Compact)
               + '\n';
    }
    default:
        return "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\",\"content\":\""
               + QByteArray(3000, 'o') + "\"}]},\"timestamp\":\"" + time.toUtf8() + "\"}\n";
    }
}
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big.jsonl"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return 1;
    qint64 written = 0;
    for (qint64 i = 0; written < 300ll * 1000 * 1000; ++i) {
        const QByteArray bytes = line(i);
        file.write(bytes);
        written += bytes.size();
    }
    file.close();
    const long before = maxRssKiB();
    QElapsedTimer timer;
    timer.start();
    const auto recap = SessionRecapBuilder::build(path);
    const double seconds = timer.nsecsElapsed() / 1e9;
    const long after = maxRssKiB();
    std::printf("recap builder over %.0f MB: %.1f s, %.1f MB/s\n", written / 1e6, seconds, written / 1e6 / seconds);
    std::printf("  peak memory: %ld KiB before the build, %ld KiB after (+%ld KiB)\n", before, after, after - before);
    std::printf("  %lld files, %lld commits, %lld hosts\n", static_cast<long long>(recap ? recap->editedFiles.size() : -1),
                static_cast<long long>(recap ? recap->commits.size() : -1),
                static_cast<long long>(recap ? recap->remoteHosts.size() : -1));
    return 0;
}
