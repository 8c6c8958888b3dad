#include "Diagnostics/Diag.h"
#include "Diagnostics/DiagAttachment.h"
#include "Diagnostics/DiagEvent.h"
#include "Diagnostics/DiagLogCompaction.h"
#include "Diagnostics/DiagStore.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QtTest>

#include <sys/stat.h>

namespace TestFile_DiagStoreTest {
namespace {

QDateTime at(const char *iso)
{
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODateWithMs);
}

DiagEvent makeEvent(const QDateTime &ts, DiagLevel level = DiagLevel::info, const QString &message = "m",
                const QString &kind = "test_event")
{
    return DiagEvent(ts, level, kind, "Tests", message, {{"proc", "app"}});
}

QList<QByteArray> linesOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines = file.readAll().split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

int modeOf(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 0777);
}

void writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(data), data.size());
}

// A compaction line whose message names its index, so kept lines can be told apart.
QByteArray indexedLine(int index, char level)
{
    if (level == 'x')
        return QByteArray("not an event ") + QByteArray::number(index);
    const DiagLevel l = level == 'e' ? DiagLevel::error : level == 'w' ? DiagLevel::warning : DiagLevel::info;
    return makeEvent(at("2025-01-31T10:00:00.000Z"), l, QString::number(index)).jsonLine()->chopped(1);
}

} // namespace

class DiagStoreTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanup()
    {
        Diag::setProcess(Diag::Process::app);
    }

    // The event's own UTC day picks the file, not the moment of writing.
    void dayRollFollowsTheEventStamp()
    {
        const QString dir = TestHome::makeDir("dayroll") + "/nested/diag";
        DiagStore store(dir, DiagStore::defaultDailyCapBytes, false);
        store.append(makeEvent(at("2025-01-31T23:59:59.999Z"), DiagLevel::info, "late"));
        store.append(makeEvent(at("2025-02-01T00:00:00.000Z"), DiagLevel::info, "next day"));
        store.append(makeEvent(at("2025-01-31T23:59:59.999Z"), DiagLevel::info, "late, written after midnight"));
        store.append(makeEvent(at("2025-02-01T01:00:00.000+02:00"), DiagLevel::info, "offset stamp"));
        store.flush();
        QCOMPARE(linesOf(dir + "/events-2025-01-31.jsonl").size(), 3);
        QCOMPARE(linesOf(dir + "/events-2025-02-01.jsonl").size(), 1);
        QCOMPARE(modeOf(dir), 0700);
        QCOMPARE(modeOf(QFileInfo(dir).path()), 0700);
        QCOMPARE(modeOf(dir + "/events-2025-01-31.jsonl"), 0600);
    }

    void storeRecoversWhenTheFolderIsRemoved()
    {
        const QString dir = TestHome::makeDir("removed") + "/diag";
        DiagStore store(dir, DiagStore::defaultDailyCapBytes, false);
        store.append(makeEvent(at("2025-01-31T10:00:00.000Z")));
        store.flush();
        QVERIFY(QDir(dir).removeRecursively());
        store.append(makeEvent(at("2025-01-31T10:00:01.000Z")));
        store.flush();
        // The day file went with its folder: the store makes both again, the lock file too.
        QCOMPARE(linesOf(dir + "/events-2025-01-31.jsonl").size(), 1);
        QCOMPARE(modeOf(dir), 0700);
        QVERIFY(QFile::exists(dir + "/events.lock"));
    }

    void capBoundary_data()
    {
        QTest::addColumn<int>("extra");
        QTest::addColumn<bool>("compacted");
        QTest::newRow("exactly the cap is left alone") << 0 << false;
        QTest::newRow("one byte more compacts") << 1 << true;
    }
    void capBoundary()
    {
        QFETCH(int, extra);
        QFETCH(bool, compacted);
        const qint64 cap = 10000;
        const QString dir = TestHome::makeDir("cap");
        const QString path = dir + "/events-2025-01-31.jsonl";
        const DiagEvent last = makeEvent(at("2025-01-31T10:00:00.000Z"), DiagLevel::error, "last");
        const qint64 lastSize = last.jsonLine()->size();
        writeFile(path, QByteArray(cap - lastSize + extra - 1, 'g') + '\n');
        DiagStore store(dir, cap, true);
        store.setClock([] { return at("2025-01-31T12:34:56.000Z"); });
        store.append(last);
        store.flush();
        const QList<QByteArray> lines = linesOf(path);
        if (!compacted) {
            QCOMPARE(QFileInfo(path).size(), cap);
            QCOMPARE(lines.size(), 2);
            return;
        }
        QCOMPARE(lines.size(), 2);
        QCOMPARE(DiagEvent::fromJsonLine(lines[0])->message(), QStringLiteral("last"));
        const std::optional<DiagEvent> marker = DiagEvent::fromJsonLine(lines[1]);
        QVERIFY(marker);
        QCOMPARE(marker->kind(), QStringLiteral("diag_log_capped"));
        QCOMPARE(marker->ts(), at("2025-01-31T12:34:56.000Z"));
        QCOMPARE(marker->details().value("dropped_info"), QStringLiteral("1"));
        QVERIFY(!marker->details().contains("dropped_error"));
        QCOMPARE(modeOf(path), 0600);
    }

    // The full-size case: a 20 MiB day file in host mode.
    void compactionMarkerInHostMode()
    {
        Diag::setProcess(Diag::Process::host);
        const QString dir = TestHome::makeDir("host");
        const QString path = dir + "/events-2025-01-31.jsonl";
        const QByteArray info = *makeEvent(at("2025-01-31T09:00:00.000Z"), DiagLevel::info, QString(300, 'i')).jsonLine();
        const qint64 cap = DiagStore::defaultDailyCapBytes;
        writeFile(path, info.repeated(int(cap / info.size())));
        DiagStore store(dir, cap, std::nullopt);
        QVERIFY(store.maintains());
        for (int i = 0; i < 10; ++i)
            store.append(makeEvent(at("2025-01-31T10:00:00.000Z"), DiagLevel::error, QString::number(i)));
        store.flush();

        const QList<QByteArray> lines = linesOf(path);
        qsizetype markerIndex = -1;
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (lines[i].contains("\"kind\":\"diag_log_capped\"")) {
                QCOMPARE(markerIndex, -1);
                markerIndex = i;
            }
        }
        QVERIFY(markerIndex > 0);
        qint64 survivors = 0;
        for (qsizetype i = 0; i < markerIndex; ++i)
            survivors += lines[i].size() + 1;
        QVERIFY2(survivors <= cap * 8 / 10, qPrintable(QString::number(survivors)));
        const DiagEvent marker = *DiagEvent::fromJsonLine(lines.at(markerIndex));
        QCOMPARE(marker.level(), DiagLevel::warning);
        QCOMPARE(marker.kind(), QStringLiteral("diag_log_capped"));
        QCOMPARE(marker.subsystem(), QStringLiteral("Diagnostics"));
        QCOMPARE(marker.message(), QStringLiteral("today's diagnostic log passed 20 MB; oldest events dropped"));
        QCOMPARE(marker.details().value("proc"), QStringLiteral("host"));
        QVERIFY(marker.details().value("dropped_info").toInt() > 0);
        int errors = 0;
        for (const QByteArray &line : lines)
            errors += DiagEvent::fromJsonLine(line)->level() == DiagLevel::error;
        QCOMPARE(errors, 10);
    }

    void compactionOrder_data()
    {
        QTest::addColumn<QString>("levels");  // one letter per line: i, w, e, x (not an event)
        QTest::addColumn<QString>("kept");    // indices of the lines that must survive
        QTest::addColumn<QString>("dropped"); // e.g. "i2 w1"
        QTest::newRow("oldest info goes first") << "eiwiw" << "0,2,3,4" << "i1";
        QTest::newRow("all info before any warning") << "eiwiw" << "0,4" << "i2 w1";
        QTest::newRow("a line that is not an event counts as info") << "ixwe" << "2,3" << "i2";
        QTest::newRow("warnings before errors") << "wewe" << "1,3" << "w2";
        QTest::newRow("oldest errors last") << "eee" << "2" << "e2";
        QTest::newRow("fits already") << "iwe" << "0,1,2" << "";
        QTest::newRow("everything goes") << "iw" << "" << "i1 w1";
    }
    void compactionOrder()
    {
        QFETCH(QString, levels);
        QFETCH(QString, kept);
        QFETCH(QString, dropped);
        QList<QByteArray> lines;
        for (int i = 0; i < levels.size(); ++i)
            lines << indexedLine(i, levels.at(i).toLatin1());
        QList<QByteArray> expected;
        qint64 target = 0;
        for (const QString &index : kept.split(',', Qt::SkipEmptyParts)) {
            expected << lines.at(index.toInt());
            target += lines.at(index.toInt()).size() + 1;
        }
        const DiagCompactionResult result = DiagLogCompaction::compact(lines, target);
        QCOMPARE(result.kept, expected);
        QStringList counts;
        for (auto it = result.dropped.cbegin(); it != result.dropped.cend(); ++it)
            counts << diagLevelRawValue(it.key()).left(1) + QString::number(it.value());
        QCOMPARE(counts.join(' '), dropped);
    }

    void thousandInfoAndTenErrors()
    {
        QList<QByteArray> lines;
        for (int i = 0; i < 1010; ++i)
            lines << indexedLine(i, i % 101 == 100 ? 'e' : 'i');
        qint64 total = 0;
        for (const QByteArray &l : lines)
            total += l.size() + 1;
        const DiagCompactionResult result = DiagLogCompaction::compact(lines, total / 2);
        QVERIFY(!result.dropped.contains(DiagLevel::error));
        const int droppedInfo = result.dropped.value(DiagLevel::info);
        QVERIFY(droppedInfo > 400 && droppedInfo < 1000);
        // The survivors are the newest info lines and every error, in file order.
        int errors = 0;
        QList<QByteArray> infos;
        for (const QByteArray &l : result.kept) {
            if (DiagEvent::levelOfJsonLine(l) == DiagLevel::error)
                ++errors;
            else
                infos << l;
        }
        QCOMPARE(errors, 10);
        QList<QByteArray> newestInfos;
        for (const QByteArray &l : lines) {
            if (DiagEvent::levelOfJsonLine(l) == DiagLevel::info)
                newestInfos << l;
        }
        QCOMPARE(infos, newestInfos.mid(droppedInfo));
    }

    // A bridge process only appends: past the cap and with old files lying around.
    void nonMaintainingStoreNeverCompactsOrPrunes()
    {
        Diag::setProcess(Diag::Process::bridge);
        const QString dir = TestHome::makeDir("bridge");
        writeFile(dir + "/events-2024-01-01.jsonl", "old\n");
        DiagStore store(dir, 1000, std::nullopt);
        QVERIFY(!store.maintains());
        for (int i = 0; i < 20; ++i)
            store.append(makeEvent(at("2025-01-31T10:00:00.000Z"), DiagLevel::info, QString(100, 'b')));
        store.flush();
        QVERIFY(QFileInfo(dir + "/events-2025-01-31.jsonl").size() > 2000);
        QCOMPARE(linesOf(dir + "/events-2025-01-31.jsonl").size(), 20);
        QVERIFY(QFile::exists(dir + "/events-2024-01-01.jsonl"));
    }

    void prune()
    {
        const QString dir = TestHome::makeDir("prune");
        const QStringList doomed{"events-2025-01-16.jsonl", "events-2024-12-31.jsonl"};
        const QStringList kept{"events-2025-01-17.jsonl", "events-2025-01-30.jsonl", "events-.jsonl",
                               "events-notadate.jsonl", "events-2024-12-01.jsonl.tmp",
                               "pty-8C9A6B1E-0000-4000-8000-000000000000.log", "events-2025-02-30.jsonl"};
        for (const QString &name : doomed + kept)
            writeFile(dir + "/" + name, "x\n");
        QVERIFY(QDir().mkpath(dir + "/attachments"));
        writeFile(dir + "/attachments/old.json", "{}");
        writeFile(dir + "/attachments/fresh.json", "{}");
        auto setModified = [](const QString &path, const QDateTime &when) {
            QFile f(path);
            return f.open(QIODevice::ReadWrite) && f.setFileTime(when, QFileDevice::FileModificationTime);
        };
        QVERIFY(setModified(dir + "/attachments/old.json", at("2025-01-16T23:59:59.000Z")));
        QVERIFY(setModified(dir + "/attachments/fresh.json", at("2025-01-17T00:00:01.000Z")));
        QVERIFY(setModified(dir + "/pty-8C9A6B1E-0000-4000-8000-000000000000.log", at("2020-01-01T00:00:00.000Z")));

        DiagStore store(dir, DiagStore::defaultDailyCapBytes, true);
        store.append(makeEvent(at("2025-01-31T08:00:00.000Z")));
        store.flush();
        for (const QString &name : doomed)
            QVERIFY2(!QFile::exists(dir + "/" + name), qPrintable(name));
        for (const QString &name : kept)
            QVERIFY2(QFile::exists(dir + "/" + name), qPrintable(name));
        QVERIFY(!QFile::exists(dir + "/attachments/old.json"));
        QVERIFY(QFile::exists(dir + "/attachments/fresh.json"));

        // Once per day: a file that turns up later that day waits for the next day's write.
        writeFile(dir + "/events-2025-01-10.jsonl", "x\n");
        store.append(makeEvent(at("2025-01-31T09:00:00.000Z")));
        store.flush();
        QVERIFY(QFile::exists(dir + "/events-2025-01-10.jsonl"));
        store.append(makeEvent(at("2025-02-01T00:00:00.000Z")));
        store.flush();
        QVERIFY(!QFile::exists(dir + "/events-2025-01-10.jsonl"));
        QVERIFY(!QFile::exists(dir + "/events-2025-01-17.jsonl"));
    }

    void dayOfFileName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("day");
        QTest::newRow("day file") << "events-2025-01-31.jsonl" << "2025-01-31";
        QTest::newRow("no day") << "events-.jsonl" << "";
        QTest::newRow("not a date") << "events-yesterday.jsonl" << "";
        QTest::newRow("impossible date") << "events-2025-02-30.jsonl" << "";
        QTest::newRow("tmp") << "events-2025-01-31.jsonl.tmp" << "";
        QTest::newRow("other prefix") << "pty-x.log" << "";
    }
    void dayOfFileName()
    {
        QFETCH(QString, name);
        QFETCH(QString, day);
        QCOMPARE(DiagStore::dayOfFileName(name).value_or(QString()), day);
    }

    void saveAttachment_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("stored"); // empty: nothing stored
        QTest::newRow("slashes become underscores") << "crash/report/1" << "crash_report_1";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("cleans to nothing") << QString(QChar(0x1B)) + "[0m" << "";
        QTest::newRow("dot-dot cannot climb") << "../../escape" << ".._.._escape";
        QTest::newRow("plain") << "Quorvane-2025-01-31-101010.ips" << "Quorvane-2025-01-31-101010.ips";
    }
    void saveAttachment()
    {
        QFETCH(QString, name);
        QFETCH(QString, stored);
        const QString dir = TestHome::makeDir("attach");
        DiagStore store(dir, DiagStore::defaultDailyCapBytes, true);
        const std::optional<QString> result = store.saveAttachment(name, DiagAttachment::Kind::hang,
                                                                   "trace\r\nline /x token=abc");
        QCOMPARE(result.value_or(QString()), stored);
        const QStringList files = QDir(dir + "/attachments").entryList(QDir::Files | QDir::Hidden);
        if (stored.isEmpty()) {
            QVERIFY(files.isEmpty());
            return;
        }
        QCOMPARE(files, QStringList{stored + ".json"});
        const QString path = dir + "/attachments/" + stored + ".json";
        QCOMPARE(modeOf(path), 0600);
        QCOMPARE(modeOf(dir + "/attachments"), 0700);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray data = file.readAll();
        QVERIFY(!data.endsWith('\n'));
        const std::optional<DiagAttachment> back = DiagAttachment::fromJson(data);
        QVERIFY(back);
        QCOMPARE(back->name, stored);
        QCOMPARE(back->kind, DiagAttachment::Kind::hang);
        QCOMPARE(back->text, QStringLiteral("trace\nline /x token=<redacted>"));
    }

    void attachmentReadersAcceptEscapedSolidus()
    {
        const auto a = DiagAttachment::fromJson(R"({"name":"n","kind":"crash","text":"a\/b"})");
        QVERIFY(a);
        QCOMPARE(a->text, QStringLiteral("a/b"));
    }

    void truncate_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("budget");
        QTest::addColumn<QString>("expected"); // "*" = cut with a note
        const int budget = 262144;
        QTest::newRow("300000 bytes") << QString(300000, 'a') << budget << "*";
        QTest::newRow("multi-byte text never split") << QStringLiteral("é").repeated(150000) << budget << "*";
        QTest::newRow("three-byte text never split") << QStringLiteral("€").repeated(100000) << budget << "*";
        QTest::newRow("at the budget") << QString(budget, 'a') << budget << QString(budget, 'a');
        QTest::newRow("cleaned but not cut") << "a\r\nb \x1b[1mc" << budget << "a\nb c";
        QTest::newRow("budget smaller than the note") << QString(50, 'a') << 10 << "\n\u2026 [truncated, 50 bytes total]";
    }
    void truncate()
    {
        QFETCH(QString, text);
        QFETCH(int, budget);
        QFETCH(QString, expected);
        const QString result = DiagAttachments::truncate(text, budget);
        if (expected != "*") {
            QCOMPARE(result, expected);
            return;
        }
        const QByteArray utf8 = result.toUtf8();
        QVERIFY(utf8.size() <= budget);
        QVERIFY(utf8.size() > budget - 64);
        QVERIFY(result.endsWith(QStringLiteral("\n\u2026 [truncated, %1 bytes total]").arg(text.toUtf8().size())));
        QVERIFY(!result.contains(QChar(QChar::ReplacementCharacter)));
        QVERIFY(text.startsWith(result.left(result.indexOf('\n'))));
    }

    // Texts over twice the budget are cut before they are cleaned. A token split by that
    // cut is too short to look like one, and once the keys before it shrank to their marks
    // the cleaned head fits the budget whole, its piece of the token included.
    void truncateKeepsNoPieceOfASecretTheFirstCutSplit()
    {
        const int budget = 1000;
        QString text;
        for (int i = 0; i < 19; ++i)
            text += "sk-ant-" + QString(93, QChar('a' + i)) + "\n";
        text += QString(2 * budget - 40 - text.size(), ' ');
        const QString token = "f00dfeedcafe0123456789abcdef0123456789abcdef0123456789abcdef0123";
        text += token + "\nend of report\n" + QString(3000, 'z');
        QCOMPARE(text.indexOf(token), 2 * budget - 40);

        const QString result = DiagAttachments::truncate(text, budget);
        QVERIFY(result.toUtf8().size() <= budget);
        QVERIFY2(result.contains("<redacted>"), qPrintable(result));
        QVERIFY2(!result.contains(token.left(16)), qPrintable(result));
    }

    void eventsReadBack()
    {
        const QString dir = TestHome::makeDir("events");
        DiagStore store(dir, DiagStore::defaultDailyCapBytes, true);
        const QDateTime t0 = at("2025-01-30T23:00:00.000Z");
        const QDateTime t1 = at("2025-01-31T01:00:00.000Z");
        const QDateTime t2 = at("2025-01-31T02:00:00.000Z");
        const QDateTime t3 = at("2025-02-01T00:00:00.000Z");
        store.append(makeEvent(t2, DiagLevel::info, "t2"));
        store.append(makeEvent(t1, DiagLevel::info, "t1"));
        store.append(makeEvent(t1, DiagLevel::warning, "t1 second"));
        store.append(makeEvent(t0, DiagLevel::info, "t0"));
        store.append(makeEvent(t3, DiagLevel::info, "t3"));
        store.flush();
        {
            QFile f(dir + "/events-2025-01-31.jsonl");
            QVERIFY(f.open(QIODevice::Append));
            f.write("garbage line\n\n{\"ts\":\"half");
        }
        writeFile(dir + "/unrelated.jsonl", *makeEvent(t1).jsonLine());

        auto messages = [](const QList<DiagEvent> &events) {
            QStringList m;
            for (const DiagEvent &e : events)
                m << e.message();
            return m.join(',');
        };
        QCOMPARE(messages(store.events(std::nullopt, t3)), QStringLiteral("t0,t1,t1 second,t2,t3"));
        QCOMPARE(messages(store.events(t0, t2)), QStringLiteral("t1,t1 second,t2"));
        QCOMPARE(messages(store.events(t1, t3.addMSecs(-1))), QStringLiteral("t2"));
        QCOMPARE(messages(store.events(t3, t3.addDays(1))), QString());
    }

    void releasingTheStoreWritesWhatIsQueued()
    {
        const QString dir = TestHome::makeDir("release");
        {
            DiagStore store(dir, DiagStore::defaultDailyCapBytes, false);
            for (int i = 0; i < 1000; ++i)
                store.append(makeEvent(at("2025-01-31T10:00:00.000Z"), DiagLevel::info, QString::number(i)));
        }
        QCOMPARE(linesOf(dir + "/events-2025-01-31.jsonl").size(), 1000);
    }

    void eventsSeesAppendsMadeJustBefore()
    {
        const QString dir = TestHome::makeDir("flushread");
        DiagStore store(dir, DiagStore::defaultDailyCapBytes, false);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (int i = 0; i < 500; ++i)
            store.append(makeEvent(now, DiagLevel::info, QString::number(i)));
        QCOMPARE(store.events(std::nullopt, now).size(), 500);
    }
};

QRVN_TEST(DiagStoreTest)
} // namespace TestFile_DiagStoreTest

#include "DiagStoreTest.moc"
