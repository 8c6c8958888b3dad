/*
 * Checks how one refresh turns the previous catalog snapshot into the next: when the manifest is
 * requested over HTTP, what may replace the old one, and what becomes of the records read from
 * local files. A typical test fills a previous snapshot, points the sources at a loopback server
 * and a private home directory, calls ModelCatalogSources::refresh and compares the result with
 * what it started from. The present is passed in as an argument, so age limits can be checked to
 * the second without waiting.
 */
#include "Agent/Catalog/ModelCatalogSources.h"
#include "FifoWait.h"
#include "LoopbackHttpServer.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QtTest>

#include <sys/stat.h>

namespace TestFile_ModelCatalogSourcesTest {
namespace {
// The time given to refresh as the present. Stamps are written as offsets from it, so no result
// depends on the real clock.
const QDateTime kNow = QDateTime::fromString("2025-06-01T12:00:00Z", Qt::ISODate);

void writeFile(const QString &path, const QByteArray &bytes)
{
    // QFile creates a file but not the folders above it, and the tool folders do not exist yet in
    // a new home.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
}

// The two-day age is on fetchedAt alone. The rows of manifestGate that expect no request therefore
// also show that the gate follows the last attempt, not the age of the manifest.
ModelCatalogSnapshot::ManifestRecord oldManifest()
{
    return {kNow.addDays(-2), {{"claude", AgentModelList::fallback({"old"}, {})}}};
}
}

class ModelCatalogSourcesTest : public QObject
{
    Q_OBJECT
    ModelCatalogSources::Sources sources(const LoopbackHttpServer &server, const QString &home,
                                         std::function<std::optional<AgentModelList>()> grok = {})
    {
        ModelCatalogSources::Sources s;
        s.manifestURL = server.url("/api/agents/models.json");
        s.channel = "stable";
        s.homePath = home;
        // Given separately from homePath, so it has to match the .codex folder in which the tests
        // put models_cache.json.
        s.codexHomePath = home + "/.codex";
        // Calling an empty std::function would throw, so a missing listing becomes one that
        // returns nullopt, which refresh takes as a source that gave nothing.
        s.grokListing = grok ? grok : [] { return std::optional<AgentModelList>(); };
        return s;
    }

private Q_SLOTS:
    void manifestGate_data()
    {
        QTest::addColumn<std::optional<qint64>>("lastAttemptAgo"); // seconds before now
        QTest::addColumn<bool>("asks");
        QTest::newRow("never") << std::optional<qint64>() << true;
        QTest::newRow("30 minutes ago") << std::optional<qint64>(1800) << false;
        // This row and the next fix the edge of the gate: at 3599 seconds it is still shut, at
        // 3600 it is open.
        QTest::newRow("3599 s ago") << std::optional<qint64>(3599) << false;
        QTest::newRow("exactly an hour ago") << std::optional<qint64>(3600) << true;
        // The clock went back: waiting for the stamp could close the gate for days.
        QTest::newRow("in the future") << std::optional<qint64>(-86400) << true;
    }
    void manifestGate()
    {
        QFETCH(std::optional<qint64>, lastAttemptAgo);
        QFETCH(bool, asks);
        LoopbackHttpServer server;
        server.fallback.body = R"({"agents":{"claude":{"models":[{"id":"new"}]}}})";
        ModelCatalogSnapshot previous;
        previous.manifest = oldManifest();
        // The age is subtracted: 3600 gives a stamp of 11:00:00, and -86400 gives noon on the
        // following day. Without a value the stamp stays unset, as in a catalog that never asked.
        if (lastAttemptAgo)
            previous.manifestLastAttempt = kNow.addSecs(-*lastAttemptAgo);
        const ModelCatalogSnapshot next =
            ModelCatalogSources::refresh(previous, kNow, sources(server, TestHome::makeDir("home")));
        QCOMPARE(server.requests.size(), asks ? 1 : 0);
        if (asks) {
            QCOMPARE(next.manifestLastAttempt, std::optional<QDateTime>(kNow));
            QCOMPARE(next.manifest->fetchedAt, kNow);
            QCOMPARE(next.manifest->agents.value("claude").modelIDs(), QStringList{"new"});
        } else {
            // A refresh that sends nothing must leave the stamp alone. If it moved, refreshes
            // coming more often than once an hour would push the gate ahead of themselves and the
            // manifest would never be requested again.
            QCOMPARE(next.manifestLastAttempt, previous.manifestLastAttempt);
            QVERIFY(next.manifest == previous.manifest);
        }
    }

    void failedFetchKeepsTheOldManifest_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // The body would be accepted with status 200, so the status alone has to cause the
        // refusal. The next row is the reverse: a good status with JSON that has no agents.
        QTest::newRow("500") << 500 << QByteArray(R"({"agents":{}})");
        QTest::newRow("no agents") << 200 << QByteArray(R"({"x":1})");
    }
    void failedFetchKeepsTheOldManifest()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        LoopbackHttpServer server;
        server.fallback.status = status;
        server.fallback.body = body;
        ModelCatalogSnapshot previous;
        previous.manifest = oldManifest();
        const ModelCatalogSnapshot next =
            ModelCatalogSources::refresh(previous, kNow, sources(server, TestHome::makeDir("home")));
        // A failed fetch counts as an attempt too, so a service in trouble is asked again only
        // after the hour has passed.
        QCOMPARE(next.manifestLastAttempt, std::optional<QDateTime>(kNow));
        QVERIFY(next.manifest == previous.manifest);
    }

    void emptyAgentsReplacesTheManifest()
    {
        LoopbackHttpServer server;
        server.fallback.body = R"({"agents":{}})";
        ModelCatalogSnapshot previous;
        previous.manifest = oldManifest();
        const ModelCatalogSnapshot next =
            ModelCatalogSources::refresh(previous, kNow, sources(server, TestHome::makeDir("home")));
        QVERIFY(next.manifest);
        // An empty agents object is a valid answer, unlike a missing one: it takes the place of
        // the old list and gets a new fetchedAt.
        QVERIFY(next.manifest->agents.isEmpty());
        QCOMPARE(next.manifest->fetchedAt, kNow);
    }

    // Local sources: a source that gives nothing leaves its old record exactly as it was;
    // Claude's record is rewritten every time, also with nothing found.
    void localRecords()
    {
        LoopbackHttpServer server;
        // The server's failure keeps the manifest out of this test, so differences come from the
        // local sources alone.
        server.fallback.status = 500;
        const QString home = TestHome::makeDir("home");
        ModelCatalogSnapshot previous;
        ModelCatalogSnapshot::LocalRecord oldCodex;
        oldCodex.authoritative = AgentModelList::fallback({"gpt-old"}, {});
        oldCodex.fetchedAt = kNow.addDays(-3);
        previous.local.insert("codex", oldCodex);
        previous.local.insert("grok", oldCodex);
        ModelCatalogSnapshot::LocalRecord other;
        other.additive = AgentModelList::fallback({"z"}, {});
        // None of the sources set here supplies gemini; its record has to be carried over and not
        // dropped.
        previous.local.insert("gemini", other);
        previous.savedAt = kNow.addDays(-1);

        ModelCatalogSnapshot next = ModelCatalogSources::refresh(previous, kNow, sources(server, home));
        QVERIFY(next.local.value("codex") == oldCodex);
        QVERIFY(next.local.value("grok") == oldCodex);
        QVERIFY(next.local.value("gemini") == other);
        // Refresh leaves savedAt as it was, although the claude record was rewritten.
        QCOMPARE(next.savedAt, previous.savedAt);
        const auto claude = next.local.value("claude");
        QVERIFY(!claude.authoritative);
        QVERIFY(claude.additive);
        // Finding nothing gives an additive list that is present but empty, with no default, and
        // not an absent list.
        QVERIFY(claude.additive->models.isEmpty());
        QVERIFY(!claude.additive->configuredDefault);
        QCOMPARE(claude.fetchedAt, std::optional<QDateTime>(kNow));

        writeFile(home + "/.codex/models_cache.json", R"({"models":[{"slug":"gpt-5","priority":1}]})");
        writeFile(home + "/.claude/settings.json", R"({"model":"claude-opus-4-1[1m]"})");
        // A raw string would keep \n as two characters, so the line end comes from an ordinary
        // literal joined to it.
        writeFile(home + "/.claude/projects/-w/s.jsonl", R"({"message":{"model":"claude-sonnet-4-5"}})" "\n");
        // Starts again from previous, not from the last result, so the old gpt-old records are
        // there to be replaced.
        next = ModelCatalogSources::refresh(previous, kNow, sources(server, home, [] {
            return std::optional<AgentModelList>(AgentModelList::fallback({"grok-4.6"}, {}));
        }));
        // The new list replaces the old one and is not merged with it: gpt-old is gone.
        QCOMPARE(next.local.value("codex").authoritative->modelIDs(), QStringList{"gpt-5"});
        QCOMPARE(next.local.value("codex").fetchedAt, std::optional<QDateTime>(kNow));
        QVERIFY(!next.local.value("codex").additive);
        QCOMPARE(next.local.value("grok").authoritative->modelIDs(), QStringList{"grok-4.6"});
        const auto found = next.local.value("claude").additive;
        // Full identifiers are stored by family: claude-sonnet-4-5 from the transcript becomes
        // sonnet, and claude-opus-4-1[1m] from the settings becomes the default opus. The default
        // is not added to the models.
        QCOMPARE(found->modelIDs(), QStringList{"sonnet"});
        QCOMPARE(found->configuredDefault, std::optional<QString>("opus"));
        // Scan offsets are keyed by the full path of the transcript.
        QVERIFY(next.transcriptScan.offsets.contains(home + "/.claude/projects/-w/s.jsonl"));
    }

    // A tool's file that turned into a pipe (or some other file that is no plain file)
    // must not hold the refresh: the catalog's queue would wait on it for as long as the
    // application runs, and no refresh after it would ever come.
    void localFileThatIsNoPlainFile_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("codex cache is a pipe") << ".codex/models_cache.json";
        QTest::newRow("claude settings are a pipe") << ".claude/settings.json";
    }
    void localFileThatIsNoPlainFile()
    {
        QFETCH(QString, file);
        LoopbackHttpServer server;
        server.fallback.status = 500;
        const QString home = TestHome::makeDir("home");
        const QString path = home + "/" + file;
        QDir().mkpath(QFileInfo(path).absolutePath());
        // Opening a pipe for reading normally blocks until a writer appears, and none does here.
        // The result is checked because a pipe that was not created would be just a missing file,
        // and the test would pass without trying anything.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        ModelCatalogSnapshot previous;
        // The manifest was just asked for: the refresh makes no request of the server,
        // whose replies need this thread's event loop.
        previous.manifestLastAttempt = kNow;
        ModelCatalogSnapshot::LocalRecord oldCodex;
        oldCodex.authoritative = AgentModelList::fallback({"gpt-old"}, {});
        previous.local.insert("codex", oldCodex);

        // Built before the wait, so that the waited-for function does nothing but refresh.
        const ModelCatalogSources::Sources given = sources(server, home);
        ModelCatalogSnapshot next;
        QVERIFY(FifoWait::returnsWithin([&] { next = ModelCatalogSources::refresh(previous, kNow, given); }, {path}));
        // An unreadable source counts as one that gave nothing: codex keeps its old record, while
        // claude still gets a new one without a default.
        QVERIFY(next.local.value("codex") == oldCodex);
        QVERIFY(next.local.value("claude").additive);
        QVERIFY(!next.local.value("claude").additive->configuredDefault);
    }
};

QRVN_TEST(ModelCatalogSourcesTest)
} // namespace TestFile_ModelCatalogSourcesTest

#include "ModelCatalogSourcesTest.moc"
