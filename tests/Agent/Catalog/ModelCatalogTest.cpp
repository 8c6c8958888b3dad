/*
 * Tests ModelCatalog with a refresher function handed to its constructor, so each test decides
 * what a refresh returns and no service or tool is involved. The tests follow the catalog from its
 * built-in answers, through loading a saved snapshot and the refresh that start sets off, to the
 * notification, the file written back and the repeating timer. A refresh ends after start has
 * returned, so the tests wait with QTRY macros, which run the event loop between checks. Values
 * the refresher writes for the test are atomic, because it need not run on the test's thread.
 */
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Catalog/ModelCatalog.h"
#include "CatalogTestProvider.h"
#include "FifoWait.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QtTest>

#include <atomic>
#include <sys/stat.h>

namespace TestFile_ModelCatalogTest {
namespace {
const QDateTime kNow = QDateTime::fromString("2025-06-01T12:00:00Z", Qt::ISODate);

// Counts "QRVNModelCatalogDidChange" posts and whether each came on the main thread.
struct ChangeCounter
{
    QObject context;
    int posts = 0;
    int offMain = 0;
    ChangeCounter()
    {
        NotificationCenter::defaultCenter().addObserver(
            ModelCatalog::didChangeNotification, nullptr, &context, [this](const Notification &) {
                ++posts;
                if (!MainQueue::isMainThread())
                    ++offMain;
            });
    }
};

// A file that cannot be opened reads as empty bytes, so callers cannot tell it from an empty file.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
}

// Works on its own copy of the snapshot and replaces the whole codex record, including any
// additive list or fetch time it had. The refresher in loadAnnouncesAndFeedsTheFirstRefresh uses
// it to turn gpt-9 into gpt-9 and gpt-10.
ModelCatalogSnapshot withCodexModels(ModelCatalogSnapshot s, const QStringList &ids)
{
    ModelCatalogSnapshot::LocalRecord record;
    record.authoritative = AgentModelList::fallback(ids, {});
    s.local.insert("codex", record);
    return s;
}
}

class ModelCatalogTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void beforeStartAnswersFromBuiltIns()
    {
        // No file exists at this path and start is not called, so the provider's own lists are all
        // the catalog has to answer from.
        ModelCatalog catalog(TestHome::makeDir("cat") + "/model-catalog.json",
                             [](const ModelCatalogSnapshot &p, const QDateTime &) { return p; });
        const CatalogTestProvider provider("x", {"Alpha", "", "alpha", "beta"}, {"low", "High"});
        // The blank entry is dropped, and alpha counts as a repeat of Alpha because case is
        // ignored. The first spelling and the order are kept.
        QCOMPARE(catalog.modelIDs(provider), (QStringList{"Alpha", "beta"}));
        QVERIFY(catalog.containsEffort("high", provider));
        QVERIFY(!catalog.containsEffort("max", provider));
        QVERIFY(catalog.containsModel("ALPHA", provider));
        const auto claude = AgentRegistry::provider("claude");
        // Holds only while the built-in claude list has no blank or repeated entries, since the
        // catalog would leave those out.
        QCOMPARE(catalog.modelIDs(*claude), claude->selectableModels());
    }

    void queries()
    {
        const QString path = TestHome::makeDir("cat") + "/model-catalog.json";
        ModelCatalogSnapshot s;
        // Opus has a display name and its own efforts, sonnet has neither; the name checks below
        // rely on that difference.
        ModelCatalogEntry opus{"opus", QString("Opus Max"), QStringList{"high"}, {}, false};
        ModelCatalogEntry sonnet{"sonnet", {}, {}, {}, false};
        s.manifest = ModelCatalogSnapshot::ManifestRecord{kNow, {{"x", AgentModelList{{opus, sonnet}, {}, {}}}}};
        ModelCatalogSnapshot::LocalRecord local;
        // Carries no models, only a configured default, so that default must come from the local
        // record and the model list from the manifest.
        local.additive = AgentModelList{{}, {}, QString("sonnet")};
        s.local.insert("x", local);
        writeFile(path, s.encode());
        ModelCatalog catalog(path, [](const ModelCatalogSnapshot &p, const QDateTime &) { return p; });
        // Loading directly, without start, sets off no refresh, so the answers below come from the
        // file alone.
        QVERIFY(catalog.loadFromDisk());

        const CatalogTestProvider provider("x", {"fallback-model"});
        // The manifest's list takes the place of the built-in fallback-model.
        QCOMPARE(catalog.modelIDs(provider), (QStringList{"opus", "sonnet"}));
        // Single models list efforts, the agent as a whole none.
        QVERIFY(!catalog.containsEffort("high", provider));
        // An empty identifier stands for the configured default. One that is given comes back
        // unchanged, even if no list contains it.
        QCOMPARE(catalog.displayModelID("", provider), QString("sonnet"));
        QCOMPARE(catalog.displayModelID("gpt-x", provider), QString("gpt-x"));
        // The long identifier is reduced to its family, opus, whose entry supplies the name Opus
        // Max. Sonnet has an entry without a name and haiku has no entry, so both show the family
        // name; an unknown family is only lower-cased.
        QCOMPARE(catalog.displayName("claude-opus-4-1-20250805", provider), QString("Opus Max"));
        QCOMPARE(catalog.displayName("claude-sonnet-4", provider), QString("sonnet"));
        QCOMPARE(catalog.displayName("Claude-Haiku-3", provider), QString("haiku"));
        QCOMPARE(catalog.displayName("GPT-5", provider), QString("gpt-5"));
        const CatalogTestProvider bare("y", {});
        QCOMPARE(catalog.displayModelID("", bare), QString());
    }

    // Two starts: one load, one refresh at start, one timer. A later explicit refresh is
    // then the second call of the refresher, and every refresh posts once on the main thread.
    void startOnce()
    {
        // Several missing levels, so saving works only if the catalog creates the whole path.
        const QString dir = TestHome::makeDir("cat") + "/not/yet/there";
        const QString path = dir + "/model-catalog.json";
        std::atomic<int> calls{0};
        std::atomic<qint64> givenAt{0};
        ModelCatalog catalog(
            path,
            [&](const ModelCatalogSnapshot &previous, const QDateTime &now) {
                ++calls;
                givenAt = now.toSecsSinceEpoch();
                return previous; // nothing changes, still announced
            },
            3600);
        // Created before start, because posts made before the observer exists would not be
        // counted.
        ChangeCounter counter;
        catalog.start();
        catalog.start();
        QTRY_COMPARE_WITH_TIMEOUT(counter.posts, 1, 20000);
        bool completed = false;
        catalog.refreshNow([&] { completed = true; });
        QTRY_VERIFY_WITH_TIMEOUT(completed, 20000);
        QCOMPARE(counter.posts, 2);
        QCOMPARE(counter.offMain, 0);
        // The interval of 3600 keeps the timer out of this count. A second refresh from the
        // repeated start would make it three.
        QCOMPARE(calls.load(), 2);

        // The directory was created; the file holds version 1 and a savedAt not before
        // the time the refresher was given.
        const auto onDisk = ModelCatalogSnapshot::decode(readFile(path));
        QVERIFY(onDisk);
        QCOMPARE(onDisk->version, 1);
        QVERIFY(onDisk->savedAt);
        // The refresher notes its time before the file is saved, so the saved stamp can be equal
        // or later, not earlier.
        QVERIFY(onDisk->savedAt->toSecsSinceEpoch() >= givenAt.load());
    }

    void loadAnnouncesAndFeedsTheFirstRefresh()
    {
        const QString path = TestHome::makeDir("cat") + "/model-catalog.json";
        writeFile(path, withCodexModels(ModelCatalogSnapshot::empty(), {"gpt-9"}).encode());
        // No list can have a size of -1, so the value also shows whether the refresher ran at all.
        std::atomic<int> previousModels{-1};
        ModelCatalog catalog(path, [&](const ModelCatalogSnapshot &previous, const QDateTime &) {
            // Relies on the load being finished before the first refresh: without the loaded codex
            // record there would be no list to dereference here.
            previousModels = previous.local.value("codex").authoritative->models.size();
            return withCodexModels(previous, {"gpt-9", "gpt-10"});
        });
        ChangeCounter counter;
        catalog.start();
        QCOMPARE(counter.posts, 1); // the load, on the calling thread, at once
        QTRY_COMPARE_WITH_TIMEOUT(counter.posts, 2, 20000);
        QCOMPARE(previousModels.load(), 1);
        const CatalogTestProvider codex("codex", {"builtin"});
        QCOMPARE(catalog.modelIDs(codex), (QStringList{"gpt-9", "gpt-10"}));
    }

    void otherVersionIsIgnored_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // The content is complete JSON with a codex model in it, so a catalog that overlooked the
        // version would show v2.
        QTest::newRow("version 2") << QByteArray(R"({"local":{"codex":{"authoritative":{"models":[{"id":"v2","isDefault":false}]}}},"transcriptScan":{"offsets":{},"seen":{}},"version":2})");
        QTest::newRow("undecodable") << QByteArray("{\"version\":1");
    }
    void otherVersionIsIgnored()
    {
        QFETCH(QByteArray, bytes);
        const QString path = TestHome::makeDir("cat") + "/model-catalog.json";
        writeFile(path, bytes);
        ModelCatalog catalog(path, [](const ModelCatalogSnapshot &p, const QDateTime &) { return p; });
        ChangeCounter counter;
        catalog.start();
        // A file that is ignored is not announced; the one post that follows belongs to the
        // refresh.
        QCOMPARE(counter.posts, 0);
        QTRY_COMPARE_WITH_TIMEOUT(counter.posts, 1, 20000);
        const auto onDisk = ModelCatalogSnapshot::decode(readFile(path));
        QVERIFY(onDisk);
        QCOMPARE(onDisk->version, 1);
        // The refresher returns what it was given, so an empty local part shows that nothing from
        // the ignored file reached it. The file itself has been overwritten as version 1.
        QVERIFY(onDisk->local.isEmpty());
    }

    void timerKeepsRefreshing()
    {
        std::atomic<int> calls{0};
        ModelCatalog catalog(TestHome::makeDir("cat") + "/model-catalog.json",
                             [&](const ModelCatalogSnapshot &p, const QDateTime &) {
                                 ++calls;
                                 return p;
                             },
                             0.05);
        catalog.start();
        // One call comes from start itself, so four need at least three from the timer, which a
        // timer firing only once could not give.
        QTRY_VERIFY_WITH_TIMEOUT(calls.load() >= 4, 30000);
    }

    // The load runs on the main thread at launch: a catalog file that is a pipe nobody
    // writes to would hold the application before its first window.
    void catalogFileThatIsAPipeIsNotWaitedFor()
    {
        const QString path = TestHome::makeDir("cat") + "/model-catalog.json";
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        ModelCatalog catalog(path, [](const ModelCatalogSnapshot &p, const QDateTime &) { return p; });
        // Starts as true, so that the false checked below can only come from loadFromDisk.
        bool loaded = true;
        QVERIFY(FifoWait::returnsWithin([&] { loaded = catalog.loadFromDisk(); }, {path}));
        QVERIFY(!loaded);
    }
};

QRVN_TEST(ModelCatalogTest)
} // namespace TestFile_ModelCatalogTest

#include "ModelCatalogTest.moc"
