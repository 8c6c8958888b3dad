/*
 * Checks the envelope an uploader builds from events, upload state, an end time and the excerpts
 * in a store, down to the exact JSON bytes, and the parsing of build numbers. EnvelopeRig joins a
 * store to an uploader with a fixed clock, a fixed context and a transport that does nothing, so
 * the tests call buildEnvelope() without sending. An event refers to its excerpt by the name in
 * its "attachment" detail, so a test puts the excerpt into the rig's store before it builds.
 */
#include "Diagnostics/DiagEnvelope.h"
#include "Diagnostics/DiagStore.h"
#include "Diagnostics/DiagUploader.h"
#include "DiagUploadSupport.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_DiagEnvelopeTest {

namespace {
// The milliseconds are not zero, so the exact JSON shows that they are written out.
const QDateTime t0 = QDateTime(QDate(2026, 12, 13), QTime(2, 26, 8, 123), Qt::UTC);

using DiagUploadSupport::fixedContext;

// Subsystem and message are the same for every event; the path in the message lets the JSON test
// see that "/" is not escaped.
DiagEvent makeEvent(const QDateTime &ts, DiagLevel level, const QString &kind, const DiagDetails &details = {})
{
    return DiagEvent(ts, level, kind, QStringLiteral("CrashMonitor"), QStringLiteral("crash in /usr/bin/x"), details);
}

// The uploader's callback holds a plain pointer to the store. Members are destroyed in reverse
// order, so the uploader goes first and the pointer stays valid for its whole life; keep the store
// declared above it.
struct EnvelopeRig
{
    std::unique_ptr<DiagStore> store;
    std::unique_ptr<DiagUploader> uploader;
    explicit EnvelopeRig(const QString &name, DiagUploadContext context = fixedContext())
    {
        store = std::make_unique<DiagStore>(TestHome::makeDir(name) + QStringLiteral("/diag"),
                                            DiagStore::defaultDailyCapBytes, false);
        DiagStore *s = store.get();
        // The transport ignores the request and does not call back, and the address is empty,
        // since these tests need just the building step.
        uploader = std::make_unique<DiagUploader>(
            [s]() -> DiagStore & { return *s; }, [] { return QStringLiteral("app"); }, [] { return true; },
            [context] { return context; }, DiagUploader::Transport([](const DiagUploader::Request &, auto) {}),
            [] { return t0; }, QUrl());
    }
    DiagEnvelope build(const QList<DiagEvent> &events, const DiagUploadState &state, const QDateTime &end)
    {
        // The text "app" ends up as "mode" in the JSON.
        return uploader->buildEnvelope(events, state, QStringLiteral("app"), end, *store);
    }
};
}

// The envelope: its exact JSON and how a run fills it.
class DiagEnvelopeTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Key order, "/" plain and null for an absent build, byte for byte.
    void jsonDataIsExact()
    {
        EnvelopeRig rig(QStringLiteral("envelope-exact"));
        // Saving returns the name the excerpt was kept under, and that name is what the event must
        // carry. The dereference relies on the save having succeeded.
        const QString name = *rig.store->saveAttachment(QStringLiteral("Quorvane-1.ips"), DiagAttachment::Kind::crash,
                                                        QStringLiteral("Thread 0 \"main\"\n/usr/lib"));
        // The details are given as "proc", "attachment" but appear in the JSON in alphabetical
        // order.
        const QList<DiagEvent> events {
            makeEvent(t0, DiagLevel::error, QStringLiteral("crash_report_found"),
                  {{QStringLiteral("proc"), QStringLiteral("app")}, {QStringLiteral("attachment"), name}})};
        const QDateTime end = QDateTime(QDate(2026, 12, 13), QTime(3, 0), Qt::UTC);
        // The state has no watermark, so "period_start" is the stamp of the single event, while
        // "period_end" is the end passed in.
        QCOMPARE(QString::fromUtf8(rig.build(events, DiagUploadState(), end).jsonData()),
                 QStringLiteral(
                     "{\"schema\":1,\"install_id\":\"INSTALL-1\",\"app\":\"Quorvane\",\"channel\":\"stable\",\"app_version\":\"1.2.3\","
                     "\"build\":null,\"build_commit\":null,\"os_version\":\"6.1.0\",\"mode\":\"app\","
                     "\"period_start\":\"2026-12-13T02:26:08.123Z\",\"period_end\":\"2026-12-13T03:00:00.000Z\","
                     "\"summary\":{\"errors\":1,\"warnings\":0,\"crashes\":1,\"hangs\":0,\"by_kind\":{\"crash_report_found\":1},\"truncated\":false},"
                     "\"events\":[{\"ts\":\"2026-12-13T02:26:08.123Z\",\"level\":\"error\",\"kind\":\"crash_report_found\","
                     "\"subsystem\":\"CrashMonitor\",\"message\":\"crash in /usr/bin/x\",\"details\":{\"attachment\":\"Quorvane-1.ips\",\"proc\":\"app\"}}],"
                     "\"attachments\":[{\"name\":\"Quorvane-1.ips\",\"kind\":\"crash\",\"text\":\"Thread 0 \\\"main\\\"\\n/usr/lib\"}]}"));

        DiagUploadContext built = fixedContext();
        // The largest build number buildNumber() accepts; it must appear with all its digits and
        // not in exponent form.
        built.build = 2147483647;
        built.buildCommit = QStringLiteral("abc123");
        EnvelopeRig withBuild(QStringLiteral("envelope-build"), built);
        const QByteArray json = withBuild.build({}, DiagUploadState(), end).jsonData();
        // Looks just at the two fields that were null above, together with the key after them to
        // pin their place.
        QVERIFY2(json.contains("\"build\":2147483647,\"build_commit\":\"abc123\",\"os_version\""), json.constData());
    }

    void periodAndSummary()
    {
        EnvelopeRig rig(QStringLiteral("envelope-period"));
        const QDateTime end = t0.addSecs(3600);
        // With neither events nor a watermark there is nothing to start from, so the period is
        // empty: it starts at its own end.
        const DiagEnvelope empty = rig.build({}, DiagUploadState(), end);
        QCOMPARE(empty.periodStart, end);
        QCOMPARE(empty.summary, DiagSummary());
        QVERIFY(empty.jsonData().contains("\"by_kind\":{},\"truncated\":false},\"events\":[],\"attachments\":[]}"));

        // No watermark: the first event's stamp, even when a later one is older.
        const QList<DiagEvent> events {makeEvent(t0, DiagLevel::warning, QStringLiteral("a")),
                                       makeEvent(t0.addSecs(-60), DiagLevel::info, QStringLiteral("hang_report_found")),
                                       makeEvent(t0.addSecs(5), DiagLevel::error, QStringLiteral("crash_report_found")),
                                       makeEvent(t0.addSecs(6), DiagLevel::info, QStringLiteral("a"))};
        const DiagEnvelope some = rig.build(events, DiagUploadState(), end);
        QCOMPARE(some.periodStart, t0);
        // Levels and kinds are counted apart. The hang report has level info and still counts as a
        // hang, and the crash report counts both as an error and as a crash. Kind "a" occurs
        // twice, once as a warning and once as an info.
        DiagSummary counted;
        counted.errors = 1;
        counted.warnings = 1;
        counted.crashes = 1;
        counted.hangs = 1;
        counted.byKind = {{QStringLiteral("a"), 2}, {QStringLiteral("hang_report_found"), 1},
                          {QStringLiteral("crash_report_found"), 1}};
        QCOMPARE(some.summary, counted);

        DiagUploadState state;
        // A watermark wins over the events: the period starts an hour before t0 although no event
        // is that old.
        state.watermark = t0.addSecs(-3600);
        QCOMPARE(rig.build(events, state, end).periodStart, t0.addSecs(-3600));
    }

    // Each named excerpt once, in order of first mention; a missing or broken file drops
    // only the excerpt, never the event.
    void attachmentsFollowTheEvents()
    {
        EnvelopeRig rig(QStringLiteral("envelope-attachments"));
        // Stores a hang excerpt whose text contains its own name, so a mix-up between two excerpts
        // would show.
        const auto save = [&rig](const QString &name) {
            return *rig.store->saveAttachment(name, DiagAttachment::Kind::hang, QStringLiteral("text of ") + name);
        };
        const QString a = save(QStringLiteral("A.hang"));
        const QString b = save(QStringLiteral("B.hang"));
        const QString broken = QStringLiteral("broken");
        // Written past the store, under the file name it would look up for "broken", to stand for
        // a damaged excerpt.
        QFile file(rig.store->directory() + QStringLiteral("/attachments/broken.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{not json");
        file.close();
        const auto naming = [](const QString &name, int second) {
            return makeEvent(t0.addSecs(second), DiagLevel::error, QStringLiteral("hang_report_found"),
                         {{QStringLiteral("attachment"), name}});
        };
        // The names come in the order B, pruned, broken, A, B, A. "pruned" has no file and
        // "broken" can't be parsed, so B and A are left, with their repeats ignored.
        const QList<DiagEvent> events {naming(b, 0), naming(QStringLiteral("pruned"), 1), naming(broken, 2),
                                       naming(a, 3), naming(b, 4), naming(a, 5)};
        const DiagEnvelope first = rig.build(events, DiagUploadState(), t0.addSecs(10));
        QStringList names;
        for (const DiagAttachment &attachment : first.attachments)
            names << attachment.name;
        QCOMPARE(names, (QStringList {b, a}));
        // All six events stay, including the two whose excerpt is missing or broken.
        QCOMPARE(first.events.size(), 6);
        QCOMPARE(first.attachments.at(1).text, QStringLiteral("text of A.hang"));

    }

    // An excerpt kept by an earlier build, whose cleaning knew fewer secrets, goes up as
    // this build keeps one: the events beside it are cleaned again as they are read.
    void keptExcerptIsCleanedAgain()
    {
        EnvelopeRig rig(QStringLiteral("envelope-old-excerpt"));
        // Holds a token assignment and terminal colour codes, two things the cleaning has to deal
        // with.
        const QString raw = QStringLiteral("trace\nGITHUB_TOKEN=abc123secret next\n\x1b[31mred\x1b[0m");
        const QString today = *rig.store->saveAttachment(QStringLiteral("today.hang"), DiagAttachment::Kind::hang, raw);
        QFile file(rig.store->directory() + QStringLiteral("/attachments/earlier.hang.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Writing the JSON directly skips the cleaning that saveAttachment() does, so the raw
        // secret really is on disk.
        file.write(DiagAttachment {QStringLiteral("earlier.hang"), DiagAttachment::Kind::hang, raw}.toJson());
        file.close();
        const DiagEnvelope envelope = rig.build(
            {makeEvent(t0, DiagLevel::error, QStringLiteral("hang_report_found"),
                       {{QStringLiteral("attachment"), QStringLiteral("earlier.hang")}}),
             makeEvent(t0.addSecs(1), DiagLevel::error, QStringLiteral("hang_report_found"),
                       {{QStringLiteral("attachment"), today}})},
            DiagUploadState(), t0.addSecs(10));
        QCOMPARE(envelope.attachments.size(), 2);
        // On failure the text is printed, which shows what was left in it.
        QVERIFY2(!envelope.attachments.at(0).text.contains(QStringLiteral("abc123secret")),
                 qPrintable(envelope.attachments.at(0).text));
        // Both excerpts come from the same raw text, so equality shows that cleaning while
        // building gives the same result as cleaning while saving.
        QCOMPARE(envelope.attachments.at(0).text, envelope.attachments.at(1).text);
        QCOMPARE(envelope.attachments.at(0).name, QStringLiteral("earlier.hang"));
    }

    // Accepted are digits with an optional plus sign, up to 2147483647. Anything else gives no
    // number rather than zero or a partial value.
    void buildNumber_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<qint64>>("number");
        QTest::newRow("plain") << "1234" << std::optional<qint64>(1234);
        QTest::newRow("plus sign") << "+7" << std::optional<qint64>(7);
        QTest::newRow("largest") << "2147483647" << std::optional<qint64>(2147483647);
        // One above the largest signed 32-bit value, so it is refused although it would fit the
        // 64-bit result.
        QTest::newRow("one past") << "2147483648" << std::optional<qint64>();
        QTest::newRow("negative") << "-3" << std::optional<qint64>();
        QTest::newRow("minus one") << "-1" << std::optional<qint64>();
        QTest::newRow("dotted") << "1.2" << std::optional<qint64>();
        // Digits followed by a letter are refused as a whole; the 12 is not taken from the front.
        QTest::newRow("letter") << "12a" << std::optional<qint64>();
        QTest::newRow("leading blank") << " 12" << std::optional<qint64>();
        QTest::newRow("lone sign") << "+" << std::optional<qint64>();
        QTest::newRow("empty") << "" << std::optional<qint64>();
        // Too large even for the result type; it must give no number and not one that wrapped
        // around.
        QTest::newRow("beyond 64 bits") << "99999999999999999999" << std::optional<qint64>();
    }
    void buildNumber()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<qint64>, number);
        QCOMPARE(DiagUploadContext::buildNumber(text), number);
    }
};

QRVN_TEST(DiagEnvelopeTest)
} // namespace TestFile_DiagEnvelopeTest

#include "DiagEnvelopeTest.moc"
