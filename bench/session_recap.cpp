// Recap builder figures: MB/s and peak memory over a 300 MB Claude Code transcript of the
// usual mix (owner prompts, replies with Edit, Write and Bash calls carrying commits and
// ssh, large tool results). The file is written first in pieces so that writing it does
// not raise the high-water mark the build is measured by.
// The reference, in the same run: a plain reading of the same file that gathers the same
// facts (each assistant line, found by its type, parsed as JSON; the Edit and Write
// paths, the commit subjects and the ssh hosts of its tool calls). Both are checked
// against what was written: the files, commits and hosts the lines name.

#include "SessionRecapBuilder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <cstdio>
#include <sys/resource.h>

namespace {
// Reads the process's peak resident set, which Linux gives in KiB. The kernel's figure only rises,
// so the difference between two calls is how far the peak grew between them, and is zero when the
// work in between stayed under an earlier peak.
long maxRssKiB()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Makes the transcript line for index i from i alone, so main can work out what each line names
// without parsing it. Out of five lines, remainder 0 is a prompt, 1 and 3 are assistant replies, 2
// and 4 are tool results of 3,000 characters.
QByteArray line(qint64 i)
{
    // One second per line: i = 3725 gives 01:02:05. The clock starts over after 86,400 lines.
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
        // Every reply carries one edit and one Bash call. The parity of i picks the tool, so 1 and
        // 3 give Edit, 6 and 8 give Write. Paths repeat through i % 40 and hosts through i % 7,
        // while each commit subject holds i and is unique.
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
        // The compact form matters: plainRead looks for the type with no space after the colon.
        // QJsonObject keeps its keys sorted, so the outer type comes last in these lines, behind
        // the message.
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

namespace {
// Files and hosts are sets because the lines name the same ones again and again; commits are a
// plain count, as every one is to be counted.
struct Facts
{
    QSet<QString> files;
    qsizetype commits = 0;
    QSet<QString> hosts;
};

// What a plain program reads out of the transcript.
Facts plainRead(const QString &path)
{
    Facts facts;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return facts;
    static const QRegularExpression commit(QStringLiteral("git commit -m '([^']*)'"));
    static const QRegularExpression host(QStringLiteral("ssh (?:-p \\d+ )?[^@ ]+@([A-Za-z0-9.-]+)"));
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        // A byte search over the whole line spares the JSON parse for prompts and tool results. It
        // can't be limited to the start of the line, since the type stands at the end of assistant
        // lines.
        if (!line.contains("\"type\":\"assistant\""))
            continue;
        const QJsonArray content = QJsonDocument::fromJson(line).object().value("message").toObject().value("content").toArray();
        for (const QJsonValue &part : content) {
            const QJsonObject block = part.toObject();
            // A text block has neither name nor input; both come back empty and match none of the
            // tools below.
            const QString name = block.value("name").toString();
            const QJsonObject input = block.value("input").toObject();
            if (name == QLatin1String("Edit") || name == QLatin1String("Write"))
                facts.files.insert(input.value("file_path").toString());
            if (name == QLatin1String("Bash")) {
                const QString command = input.value("command").toString();
                if (commit.match(command).hasMatch())
                    ++facts.commits;
                if (const QRegularExpressionMatch m = host.match(command); m.hasMatch())
                    facts.hosts.insert(m.captured(1));
            }
        }
    }
    return facts;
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
    Facts expected; // what the lines written name
    for (qint64 i = 0; written < 300ll * 1000 * 1000; ++i) {
        // This condition and the three formulas below mirror those in line(); change them
        // together, or both checks fail. For i = 41 they give file1.cpp, already in the set from i
        // = 1, one more commit, and web6.example.com.
        if (i % 5 == 1 || i % 5 == 3) {
            expected.files.insert(QStringLiteral("/w/app/src/file%1.cpp").arg(i % 40));
            ++expected.commits;
            expected.hosts.insert(QStringLiteral("web%1.example.com").arg(i % 7));
        }
        const QByteArray bytes = line(i);
        file.write(bytes);
        written += bytes.size();
    }
    // Closing flushes what QFile still buffers, so both readers, which open the file by its path,
    // find all of it.
    file.close();
    const long before = maxRssKiB();
    QElapsedTimer timer;
    timer.start();
    const auto recap = SessionRecapBuilder::build(path);
    const double seconds = timer.nsecsElapsed() / 1e9;
    // Taken before the plain read runs, so that its memory can't count towards the build's peak.
    const long after = maxRssKiB();
    timer.restart();
    const Facts plain = plainRead(path);
    const double plainSeconds = timer.nsecsElapsed() / 1e9;
    // Without a recap the counts are -1, which no expected count equals, so the check fails
    // instead of passing on nothing.
    const qsizetype files = recap ? recap->editedFiles.size() : -1;
    const qsizetype commits = recap ? recap->commits.size() : -1;
    const qsizetype hosts = recap ? recap->remoteHosts.size() : -1;
    // The builder's result is compared by counts alone, the plain read's files and hosts by their
    // contents.
    const bool oursOk = files == expected.files.size() && commits == expected.commits && hosts == expected.hosts.size();
    const bool plainOk = plain.files == expected.files && plain.commits == expected.commits && plain.hosts == expected.hosts;
    std::printf("recap builder over %.0f MB (written: %lld files, %lld commits, %lld hosts):\n", written / 1e6,
                static_cast<long long>(expected.files.size()), static_cast<long long>(expected.commits),
                static_cast<long long>(expected.hosts.size()));
    std::printf("  ours:       %.1f s, %.1f MB/s; %lld files, %lld commits, %lld hosts%s\n", seconds,
                written / 1e6 / seconds, static_cast<long long>(files), static_cast<long long>(commits),
                static_cast<long long>(hosts), oursOk ? "" : "  CHECK FAILED");
    std::printf("  plain read: %.1f s, %.1f MB/s; %lld files, %lld commits, %lld hosts%s\n", plainSeconds,
                written / 1e6 / plainSeconds, static_cast<long long>(plain.files.size()),
                static_cast<long long>(plain.commits), static_cast<long long>(plain.hosts.size()),
                plainOk ? "" : "  CHECK FAILED");
    std::printf("  peak memory of the build: %ld KiB before, %ld KiB after (+%ld KiB)\n", before, after, after - before);
    return oursOk && plainOk ? 0 : 1;
}
