/*
 * Checks how model ids are found in Claude transcripts and how the configured model is read from a
 * settings file. The scan cases lay out project folders below a root, stamp the transcripts with
 * times relative to a fixed clock, and hand root, state and clock to scan. The returned state
 * holds a byte offset per file and a date per model; passing it to the next scan makes reading
 * resume where it stopped. The other cases give input straight to the extractor, the list builder
 * and the settings reader.
 */
#include "Agent/Catalog/ClaudeModelDiscovery.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QtTest>

namespace {
// A fixed clock passed to every scan, so that ages, cutoffs and the expected order do not depend
// on when the tests run.
const QDateTime kNow = QDateTime::fromString("2025-06-01T12:00:00Z", Qt::ISODate);

// One compact transcript record ended by a newline. It has no space after the colon before the
// model value, because the extractor does not recognise the spaced form.
QByteArray line(const QString &model)
{
    return R"({"type":"assistant","message":{"model":")" + model.toUtf8() + R"(","content":[]}})" + "\n";
}

// Writes bytes (padded with filler lines up to `size`) and sets the modification time.
QString writeTranscript(const QString &root, const QString &project, const QString &name,
                        QByteArray bytes, const QDateTime &modified, qint64 size = -1)
{
    QDir().mkpath(root + "/" + project);
    const QString path = root + "/" + project + "/" + name;
    // The filler is size - bytes.size() - 1 characters plus its own newline, so the file is
    // exactly size bytes long and the given bytes come last. The default size of -1 turns padding
    // off.
    if (size >= 0 && bytes.size() < size) {
        const QByteArray filler = QByteArray(size - bytes.size() - 1, 'x') + "\n";
        bytes = filler + bytes;
    }
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    f.write(bytes);
    // Buffered data has to reach the file before the time is set; a write at close would otherwise
    // move the modification time to the present.
    f.flush();
    f.setFileTime(modified, QFileDevice::FileModificationTime);
    return path;
}

// Leaves the existing bytes alone, so a stored offset still points at the first new byte.
void appendTo(const QString &path, const QByteArray &bytes, const QDateTime &modified)
{
    QFile f(path);
    f.open(QIODevice::Append);
    f.write(bytes);
    f.flush();
    f.setFileTime(modified, QFileDevice::FileModificationTime);
}
}

class ClaudeModelDiscoveryTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void extract_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QStringList>("ids");
        // Repeats are kept here in order of appearance; scan is what lists each id once.
        QTest::newRow("two mentions in order")
            << line("claude-opus-4-1") + line("claude-sonnet-4") + line("claude-opus-4-1")
            << QStringList{"claude-opus-4-1", "claude-sonnet-4", "claude-opus-4-1"};
        QTest::newRow("synthetic model ignored") << line("<synthetic>") << QStringList{};
        QTest::newRow("space after colon not recognised")
            << QByteArray(R"({"model": "claude-opus-4"})") << QStringList{};
        // The prefix claude- has 7 bytes, so 120 more letters give 127 and 121 give 128. The
        // longer id is dropped whole, not cut to the limit.
        QTest::newRow("127 bytes accepted, 128 not")
            << line("claude-" + QString(120, 'a')) + line("claude-" + QString(121, 'b'))
            << QStringList{"claude-" + QString(120, 'a')};
        QTest::newRow("no closing quote") << QByteArray("{\"model\":\"claude-opus") << QStringList{};
        // The byte 0xff cannot occur in UTF-8. Only that mention is lost; the search goes on in
        // the same buffer.
        QTest::newRow("invalid UTF-8 skipped, next found")
            << QByteArray("\"model\":\"claude-\xff\"") + line("claude-haiku-3") << QStringList{"claude-haiku-3"};
        QTest::newRow("shell text inside an id is dropped")
            << line("claude-x$(reboot)") + line("claude-ok") << QStringList{"claude-ok"};
    }
    void extract()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, ids);
        QCOMPARE(ClaudeTranscriptModelScan::extractModelIDs(bytes), ids);
    }

    // First scan reads the last 512 KiB of a large transcript; the next one only what
    // was appended; a rewritten (shorter) file is read again from its tail.
    void incrementalReads()
    {
        const QString root = TestHome::makeDir("projects");
        const QDateTime hourAgo = kNow.addSecs(-3600);
        const qint64 tenMiB = 10 * 1024 * 1024;
        // A mention just before the tail window must not be found.
        QByteArray early = line("claude-early-1");
        // The tail is exactly 524288 bytes (512 KiB) long, so the first read starts at its first
        // y. No newline separates the y run from the record, so the mention must be found inside a
        // line that is not valid JSON.
        QByteArray tail = QByteArray(524288 - line("claude-opus-4").size(), 'y') + line("claude-opus-4");
        QByteArray content = early + QByteArray(tenMiB - early.size() - tail.size(), 'x') + tail;
        const QString path = writeTranscript(root, "-p", "a.jsonl", content, hourAgo);

        auto first = ClaudeTranscriptModelScan::scan(root, {}, kNow);
        // The offset is the end of the file although only the tail was read; the skipped part
        // counts as done.
        QCOMPARE(first.state.offsets.value(path), tenMiB);
        QCOMPARE(first.fullIDs, QStringList{"claude-opus-4"});

        // Spaces pad the record to 1000 bytes, which gives the expected offset of 10485760 + 1000.
        const QByteArray more = line("claude-sonnet-4-5").leftJustified(1000, ' ');
        appendTo(path, more, kNow.addSecs(-60));
        auto second = ClaudeTranscriptModelScan::scan(root, first.state, kNow);
        QCOMPARE(second.state.offsets.value(path), tenMiB + 1000);
        // Newest first: sonnet dates from the append a minute ago, while opus is not in the new
        // bytes and comes from the first scan's state.
        QCOMPARE(second.fullIDs, (QStringList{"claude-sonnet-4-5", "claude-opus-4"}));

        // The stored offset now lies far beyond the end of the file, so it cannot be a place to
        // resume from.
        writeTranscript(root, "-p", "a.jsonl", line("claude-haiku-4"), kNow.addSecs(-30));
        auto third = ClaudeTranscriptModelScan::scan(root, second.state, kNow);
        QCOMPARE(third.state.offsets.value(path), qint64(line("claude-haiku-4").size()));
        QCOMPARE(third.fullIDs.first(), QString("claude-haiku-4"));
    }

    // A position below zero can only come from a damaged catalog file: it is no place to
    // resume from, or the transcript would never be read again while it stays fresh.
    void negativePositionReadsTheTail()
    {
        const QString root = TestHome::makeDir("projects");
        const QByteArray content = line("claude-opus-4");
        const QString path = writeTranscript(root, "-p", "a.jsonl", content, kNow.addSecs(-3600));
        ClaudeTranscriptModelScan::State damaged;
        // The file is smaller than the 512 KiB tail, so reading the tail here means starting at
        // byte 0.
        damaged.offsets.insert(path, -5);
        const auto first = ClaudeTranscriptModelScan::scan(root, damaged, kNow);
        QCOMPARE(first.state.offsets.value(path), qint64(content.size()));
        QCOMPARE(first.fullIDs, QStringList{"claude-opus-4"});
    }

    void ageAndOrdering()
    {
        const QString root = TestHome::makeDir("projects");
        // The file stamped exactly at the cutoff is expected to be read, so the age limit is
        // inclusive.
        const QDateTime cutoff = kNow.addSecs(-ClaudeTranscriptModelScan::defaultMaxAgeSeconds);
        const QString old = writeTranscript(root, "-old", "o.jsonl", line("claude-old"), kNow.addDays(-31));
        const QString edge = writeTranscript(root, "-edge", "e.jsonl", line("claude-edge"), cutoff);
        const QString a = writeTranscript(root, "-a", "a.jsonl", line("claude-same-a"), kNow.addSecs(-100));
        writeTranscript(root, "-b", "b.jsonl", line("claude-same-b") + line("claude-same-a"), kNow.addSecs(-100));
        // The next two must add nothing: one has another extension, the other lies one directory
        // too deep. A project directory whose name starts with a dot is read like the others.
        writeTranscript(root, "-c", "ignored.txt", line("claude-txt"), kNow);
        writeTranscript(root, "-c/deeper", "d.jsonl", line("claude-deep"), kNow);
        writeTranscript(root, ".hidden", "h.jsonl", line("claude-hidden"), kNow.addSecs(-500));
        QFile(root + "/plain.jsonl").open(QIODevice::WriteOnly);

        ClaudeTranscriptModelScan::State previous;
        previous.seen.insert("claude-remembered", kNow.addDays(-29));
        previous.seen.insert("claude-forgotten", kNow.addDays(-31));
        // The offset of a file past the cutoff must not be carried into the new state.
        previous.offsets.insert(old, 0);
        const auto result = ClaudeTranscriptModelScan::scan(root, previous, kNow);
        QVERIFY(!result.state.offsets.contains(old));
        QVERIFY(result.state.offsets.contains(edge));
        QCOMPARE(result.state.offsets.value(a), qint64(line("claude-same-a").size()));
        // Equal dates: descending string order.
        QCOMPARE(result.fullIDs, (QStringList{"claude-same-b", "claude-same-a", "claude-hidden",
                                              "claude-remembered", "claude-edge"}));
    }

    void budgetStopsReading()
    {
        const QString root = TestHome::makeDir("projects");
        QStringList paths;
        // Times of 10, 20 and 30 seconds ago make f0 the newest, so it is read first. Each record
        // sits behind the filler, at the end of its 2000 bytes.
        for (int i = 0; i < 3; ++i)
            paths << writeTranscript(root, "-p", QString("f%1.jsonl").arg(i), line(QString("claude-m%1").arg(i)),
                                     kNow.addSecs(-10 * (i + 1)), 2000);
        // A budget of 2,500 bytes: the newest file is read whole, the second in part,
        // the third not at all and keeps its start (size minus the tail cap, here 0).
        const auto r = ClaudeTranscriptModelScan::scan(root, {}, kNow, 2592000, 524288, 2500);
        QCOMPARE(r.state.offsets.value(paths[0]), 2000);
        // 2500 - 2000 leaves 500 bytes for the second file. They hold only filler, so claude-m1 is
        // not found yet, and a later scan can go on from 500.
        QCOMPARE(r.state.offsets.value(paths[1]), 500);
        QCOMPARE(r.state.offsets.value(paths[2]), 0);
        QCOMPARE(r.fullIDs, QStringList{"claude-m0"});
    }

    void missingRootKeepsYoungModels()
    {
        ClaudeTranscriptModelScan::State previous;
        previous.seen.insert("claude-opus-4", kNow.addDays(-1));
        const auto r = ClaudeTranscriptModelScan::scan(TestHome::path() + "/nope", previous, kNow);
        QVERIFY(r.state.offsets.isEmpty());
        QCOMPARE(r.fullIDs, QStringList{"claude-opus-4"});
    }

    void list()
    {
        // Both opus ids collapse into one alias, and the family is matched in any case, as in
        // claude-Sonnet-4. The last id fits no alias and is kept in full.
        const AgentModelList l = ClaudeTranscriptModelScan::list(
            {"claude-opus-4-1", "claude-opus-4", "claude-Sonnet-4", "claude-3-5-nimbus"}, QString("opus"));
        QCOMPARE(l.modelIDs(), (QStringList{"opus", "sonnet", "claude-3-5-nimbus"}));
        QCOMPARE(l.configuredDefault, std::optional<QString>("opus"));
        QVERIFY(!l.efforts);
        // The configured default is passed on even when there are no models.
        const AgentModelList none = ClaudeTranscriptModelScan::list({}, QString("sonnet"));
        QVERIFY(none.models.isEmpty());
        QCOMPARE(none.configuredDefault, std::optional<QString>("sonnet"));
    }

    void settings_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("model"); // empty = none
        QTest::newRow("context suffix") << QByteArray(R"({"model":" opus[1m] "})") << "opus";
        QTest::newRow("only a suffix") << QByteArray(R"({"model":"[1m]"})") << "";
        QTest::newRow("empty") << QByteArray(R"({"model":""})") << "";
        QTest::newRow("number") << QByteArray(R"({"model":4})") << "";
        QTest::newRow("not an object") << QByteArray(R"(["opus"])") << "";
        // An unsuitable value is refused whole, not cut down to opus.
        QTest::newRow("shell text") << QByteArray(R"({"model":"opus; rm -rf ~"})") << "";
        QTest::newRow("full id") << QByteArray(R"({"model":"claude-opus-4-1"})") << "claude-opus-4-1";
    }
    void settings()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, model);
        const QString path = TestHome::makeDir("claude") + "/settings.json";
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(json);
        f.close();
        // value_or turns a missing model into an empty string, so this comparison does not tell an
        // absent value from an empty one.
        QCOMPARE(ClaudeSettingsReader::configuredModel(path).value_or(QString()), model);
    }
};

QRVN_TEST(ClaudeModelDiscoveryTest)
#include "ClaudeModelDiscoveryTest.moc"
