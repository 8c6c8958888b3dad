// Crown chat parser figures: lines parsed per second over a 100 MB transcript file of
// Claude Code lines (owner prompts, assistant texts and tool calls, tool results, meta and
// sidechain lines), and the memory the parser keeps for its remembered ids.

#include "Chat/ChatFeedParser.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

#include <malloc.h>

namespace {

QByteArray sampleLine(qint64 i)
{
    const QString uuid = QStringLiteral("0000%1-aaaa-bbbb-cccc-dddddddddddd").arg(i, 8, 16, QLatin1Char('0'));
    const QString time = QStringLiteral("2025-01-31T09:%1:%2.%3Z")
                             .arg((i / 60) % 60, 2, 10, QLatin1Char('0'))
                             .arg(i % 60, 2, 10, QLatin1Char('0'))
                             .arg(i % 1000, 3, 10, QLatin1Char('0'));
    QJsonObject line{{"uuid", uuid}, {"timestamp", time}, {"sessionId", "s"}, {"cwd", "/home/me/work/app"}};
    switch (i % 6) {
    case 0:
        line.insert("type", "user");
        line.insert("message", QJsonObject{{"role", "user"},
                                           {"content", QStringLiteral("Please look at the failing test %1").arg(i)}});
        break;
    case 1:
    case 4:
        line.insert("type", "assistant");
        line.insert("message",
                    QJsonObject{{"role", "assistant"},
                                {"content", QJsonArray{QJsonObject{{"type", "text"},
                                                                   {"text", QString(600, QLatin1Char('w'))}},
                                                       QJsonObject{{"type", "tool_use"},
                                                                   {"id", "t"},
                                                                   {"name", "Bash"},
                                                                   {"input", QJsonObject{{"command", "make -j2 test\ncat log"},
                                                                                         {"description", "run"}}}}}}});
        break;
    case 2:
        line.insert("type", "user");
        line.insert("message", QJsonObject{{"role", "user"},
                                           {"content", QJsonArray{QJsonObject{{"type", "tool_result"},
                                                                              {"tool_use_id", "t"},
                                                                              {"content", QString(1500, QLatin1Char('o'))}}}}});
        break;
    case 3:
        line.insert("type", "user");
        line.insert("isMeta", true);
        line.insert("message", QJsonObject{{"role", "user"}, {"content", "<system-reminder>x</system-reminder>"}});
        break;
    default:
        line.insert("type", "assistant");
        line.insert("isSidechain", true);
        line.insert("message", QJsonObject{{"role", "assistant"}, {"content", QJsonArray{}}});
    }
    return QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/transcript.jsonl");
    {
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly))
            return 1;
        for (qint64 i = 0; out.size() < 100LL * 1000 * 1000; ++i)
            out.write(sampleLine(i));
    }
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly))
        return 1;
    const QByteArray data = in.readAll();
    const QList<QByteArray> lines = data.split('\n');

    // Checked once before timing: every kind of line does what it should.
    ChatFeedParser check;
    qint64 messages = 0, results = 0;
    for (qsizetype i = 0; i < 12 && i < lines.size(); ++i) {
        for (const ChatFeedEvent &e : check.consumeEvents(QString::fromUtf8(lines[i])))
            (e.kind == ChatFeedEvent::Kind::message ? messages : results) += 1;
    }
    if (messages != 10 || results != 2) {
        std::fprintf(stderr, "unexpected parse: %lld messages, %lld results\n", qlonglong(messages), qlonglong(results));
        return 1;
    }

    ChatFeedParser parser;
    QElapsedTimer timer;
    timer.start();
    qint64 parsed = 0;
    for (const QByteArray &line : lines) {
        if (line.isEmpty())
            continue;
        parser.consumeEvents(QString::fromUtf8(line));
        ++parsed;
    }
    const double seconds = timer.nsecsElapsed() / 1e9;
    // The parser's memory for its ids: heap in use before and after a fresh parser has
    // filled its 2000 places (the texts in the set and in the order share their data).
    const size_t before = mallinfo2().uordblks;
    auto measured = std::make_unique<ChatFeedParser>();
    for (qsizetype i = 0; i < lines.size() && measured->rememberedCount() < ChatFeedParser::rememberedIDs; ++i)
        measured->consumeEvents(QString::fromUtf8(lines[i]));
    const size_t after = mallinfo2().uordblks;
    const qsizetype ids = measured->rememberedCount();
    std::printf("transcript: %.1f MB, %lld lines\n", data.size() / 1e6, qlonglong(parsed));
    std::printf("parsed: %.0f lines/s, %.1f MB/s\n", parsed / seconds, data.size() / 1e6 / seconds);
    std::printf("remembered ids: %lld, %.0f KiB of heap\n", qlonglong(ids), (after - before) / 1024.0);
    return 0;
}
