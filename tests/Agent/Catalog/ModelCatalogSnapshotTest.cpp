/*
 * Checks the JSON form in which a model catalog snapshot is stored. Snapshots are encoded to
 * compact bytes and decoded again, and both values and bytes have to survive. Decoding is strict
 * about required keys, value types and date forms: one violation makes the whole snapshot
 * unreadable. Nulls in optional places and unknown keys are accepted.
 */
#include "Agent/Catalog/ModelCatalogSnapshot.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_ModelCatalogSnapshotTest {
namespace {
// Parses an ISO date and returns it in UTC, the zone in which the snapshot writes its dates.
QDateTime at(const char *iso)
{
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate).toUTC();
}
}

class ModelCatalogSnapshotTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void emptySnapshotBytes()
    {
        // The bytes are fixed as a whole: keys are in alphabetical order, empty maps are written,
        // and unset optional fields such as savedAt and manifest are left out.
        QCOMPARE(ModelCatalogSnapshot::empty().encode(),
                 QByteArray(R"({"local":{},"transcriptScan":{"offsets":{},"seen":{}},"version":1})"));
    }

    void roundTrip()
    {
        ModelCatalogSnapshot s;
        // The times in this test are whole seconds, because a fraction is lost on writing and the
        // comparison with the decoded copy would fail.
        s.savedAt = at("2025-03-01T09:30:00Z");
        s.manifestLastAttempt = at("2025-03-01T09:00:00Z");
        ModelCatalogEntry opus;
        opus.id = "opus";
        opus.displayName = "Opus/Max";
        opus.efforts = QStringList{"low", "high"};
        opus.defaultEffort = "high";
        opus.isDefault = true;
        s.manifest = ModelCatalogSnapshot::ManifestRecord{at("2025-03-01T09:00:00Z"),
                                                          {{"claude", AgentModelList{{opus}, QStringList{"low"}, {}}},
                                                           {"codex", AgentModelList{}}}};
        ModelCatalogSnapshot::LocalRecord codex;
        codex.authoritative = AgentModelList{{ModelCatalogEntry{"gpt-5", {}, {}, {}, false}}, {}, {}};
        codex.fetchedAt = at("2025-02-28T10:00:00Z");
        // codex goes in before claude, yet the encoded text must start with claude.
        s.local.insert("codex", codex);
        ModelCatalogSnapshot::LocalRecord claude;
        // This list has no models, only a configured default, which must survive on its own.
        claude.additive = AgentModelList{{}, {}, QString("opus")};
        s.local.insert("claude", claude);
        s.transcriptScan.offsets.insert("/home/u/.claude/projects/p/a.jsonl", 10485760);
        s.transcriptScan.seen.insert("claude-opus-4", at("2025-02-27T08:00:00Z"));

        const QByteArray bytes = s.encode();
        // No value set above contains a space or a line break, so one found here could only come
        // from the JSON layout.
        QVERIFY(!bytes.contains('\n'));
        QVERIFY(!bytes.contains(' '));
        QVERIFY(bytes.contains(R"("Opus/Max")")); // slashes are not escaped
        QVERIFY(bytes.startsWith(R"({"local":{"claude":)"));
        QVERIFY(bytes.contains(R"("manifestLastAttempt":"2025-03-01T09:00:00Z","savedAt":"2025-03-01T09:30:00Z")"));
        const std::optional<ModelCatalogSnapshot> back = ModelCatalogSnapshot::decode(bytes);
        QVERIFY(back);
        QVERIFY(*back == s);
        // Encoding the decoded copy gives the same bytes, so an unchanged snapshot is written
        // identically.
        QCOMPARE(back->encode(), bytes);
    }

    void millisecondsAreCutOnWrite()
    {
        ModelCatalogSnapshot s;
        // The 999 milliseconds are cut, not rounded: the second stays 30 and does not become 31.
        s.savedAt = at("2025-03-01T09:30:00Z").addMSecs(999);
        QVERIFY(s.encode().contains(R"("savedAt":"2025-03-01T09:30:00Z")"));
    }

    void unreadable_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // Apart from the fraction this text is valid, so the fraction alone causes the refusal.
        QTest::newRow("fractional seconds")
            << QByteArray(R"({"local":{},"savedAt":"2025-03-01T09:30:00.5Z","transcriptScan":{"offsets":{},"seen":{}},"version":1})");
        // The scan record and the local map are required even when they would be empty.
        QTest::newRow("no transcriptScan") << QByteArray(R"({"local":{},"version":1})");
        QTest::newRow("no local") << QByteArray(R"({"transcriptScan":{"offsets":{},"seen":{}},"version":1})");
        QTest::newRow("version a string")
            << QByteArray(R"({"local":{},"transcriptScan":{"offsets":{},"seen":{}},"version":"1"})");
        QTest::newRow("offset fractional")
            << QByteArray(R"({"local":{},"transcriptScan":{"offsets":{"/a":1.5},"seen":{}},"version":1})");
        // Without a zone the instant would depend on the local time of the machine.
        QTest::newRow("seen date without zone")
            << QByteArray(R"({"local":{},"transcriptScan":{"offsets":{},"seen":{"m":"2025-03-01T09:30:00"}},"version":1})");
        // isDefault has to be written out; its absence is not read as false.
        QTest::newRow("entry without isDefault")
            << QByteArray(R"({"local":{"codex":{"authoritative":{"models":[{"id":"x"}]}}},"transcriptScan":{"offsets":{},"seen":{}},"version":1})");
        // One wrong element deep inside the codex record refuses the whole snapshot, not just that
        // list.
        QTest::newRow("efforts holding a number")
            << QByteArray(R"({"local":{"codex":{"authoritative":{"models":[],"efforts":["a",1]}}},"transcriptScan":{"offsets":{},"seen":{}},"version":1})");
        QTest::newRow("not json") << QByteArray("{\"local\":");
    }
    void unreadable()
    {
        QFETCH(QByteArray, bytes);
        QVERIFY(!ModelCatalogSnapshot::decode(bytes));
    }

    void nullsAndUnknownKeysAreTolerated()
    {
        // Null is read like a missing key for manifest, savedAt and additive, and the unknown keys
        // extra and more are skipped.
        const QByteArray bytes = R"({"extra":[1,2],"local":{"grok":{"additive":null,"fetchedAt":"2025-03-01T10:30:00+01:00"}},"manifest":null,"savedAt":null,"transcriptScan":{"offsets":{},"seen":{},"more":1},"version":2})";
        const std::optional<ModelCatalogSnapshot> s = ModelCatalogSnapshot::decode(bytes);
        QVERIFY(s);
        // A version other than 1 is not refused here; the number is passed on as read.
        QCOMPARE(s->version, 2);
        QVERIFY(!s->manifest);
        // 10:30 at one hour ahead of UTC is 09:30 UTC, so a date may carry a numeric offset
        // instead of Z.
        QCOMPARE(s->local.value("grok").fetchedAt, std::optional<QDateTime>(at("2025-03-01T09:30:00Z")));
    }
};

QRVN_TEST(ModelCatalogSnapshotTest)
} // namespace TestFile_ModelCatalogSnapshotTest

#include "ModelCatalogSnapshotTest.moc"
