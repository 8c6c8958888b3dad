/*
 * Tests InstalledAgentsCache, which remembers which agents are installed and in what version, with
 * its probe, clock and stored flags replaced by functions from the test. ManualProbe holds a probe
 * back until the test supplies the answer, Clock turns the time into a field the test can set, and
 * Posts counts change notifications. A slot typically starts a probe, checks what the cache says,
 * and then waits with a QTRY macro, because results and notifications arrive asynchronously.
 */
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Providers/AgentProvider.h"
#include "Orchestration/InstalledAgentsCache.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "TestRegistry.h"

#include <QSemaphore>
#include <QtTest>

#include <atomic>
#include <mutex>

namespace TestFile_InstalledAgentsCacheTest {
namespace {
using Outcomes = AgentVersionProbe::Outcomes;
using Outcome = AgentVersionProbe::Outcome;

// A probe the test answers by hand: it blocks until the test releases it.
struct ManualProbe
{
    // Starts at zero, so a probe blocks on it. A release that comes before the probe gets here is
    // remembered, so the test need not care which side is first.
    QSemaphore gate;
    std::mutex lock;
    Outcomes answer;
    // Counted before the wait on the gate, so a test can see that a probe has started although it
    // has no answer yet.
    std::atomic<int> calls{0};
    InstalledAgentsCache::ProbeAll function()
    {
        // Captures this, so the ManualProbe has to outlive the cache that calls it; the slots
        // declare it before the cache for that reason.
        return [this](const InstalledAgentsCache::Agents &) {
            ++calls;
            gate.acquire();
            std::lock_guard<std::mutex> guard(lock);
            return answer;
        };
    }
    void release(const Outcomes &outcomes)
    {
        {
            // The answer is stored before the gate opens, so the probe that wakes up finds the new
            // outcomes. The lock is needed because the probe runs on another thread.
            std::lock_guard<std::mutex> guard(lock);
            answer = outcomes;
        }
        gate.release();
    }
};

struct Clock
{
    QDateTime now = QDateTime::fromString("2025-06-01T12:00:00Z", Qt::ISODate);
    InstalledAgentsCache::Clock function()
    {
        // Reads now at each call, so a cache that already holds this function sees later changes
        // to the field.
        return [this] { return now; };
    }
};

struct Posts
{
    QObject context;
    std::atomic<int> count{0};
    Posts()
    {
        NotificationCenter::defaultCenter().addObserver(InstalledAgentsCache::didChangeNotification, nullptr,
                                                        &context, [this](const Notification &) { ++count; });
    }
};

const InstalledAgentsCache::Agents &agents()
{
    return AgentRegistry::all();
}
// These three go by position in the registry, while the outcome maps go by id; reordering the
// registry would break the match between them.
const AgentProvider &claude() { return *AgentRegistry::all().at(0); }
const AgentProvider &codex() { return *AgentRegistry::all().at(1); }
const AgentProvider &grok() { return *AgentRegistry::all().at(2); }
}

class InstalledAgentsCacheTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void answersBeforeAnyProbe()
    {
        // No refresh is started here. An agent nobody has probed counts as installed, but has no
        // version.
        InstalledAgentsCache cache(15, [](const auto &) { return Outcomes{}; });
        QCOMPARE(cache.filter(agents()), agents());
        QVERIFY(cache.isInstalled(codex()));
        QVERIFY(!cache.version(codex()));
    }

    void answersComeAndGo()
    {
        ManualProbe probe;
        QMap<QString, bool> persisted;
        std::mutex persistedLock;
        std::atomic<int> cleared{0};
        // The arguments are the age in seconds at which answers go stale, the probe, a callback
        // run per agent, the clock, the reader of the last stored flag and its writer. This reader
        // has no flag for any agent, so what the checks see comes from the probe alone.
        InstalledAgentsCache cache(15, probe.function(), [&](const AgentProvider &) { ++cleared; }, {},
                                   [](const QString &) { return std::optional<bool>(); },
                                   [&](const QString &id, bool installed) {
                                       std::lock_guard<std::mutex> guard(persistedLock);
                                       persisted[id] = installed;
                                   });
        Posts posts;
        bool done = false;
        cache.refresh(agents(), [&] { done = true; });
        probe.release({{"codex", Outcome{false, {}}}, {"claude", Outcome{true, QString("2.1.3")}}});
        QTRY_VERIFY_WITH_TIMEOUT(done, 20000);
        QCOMPARE(posts.count.load(), 1);
        // Runs once for each of the three agents passed to refresh, including the one the outcomes
        // leave out.
        QCOMPARE(cleared.load(), 3);
        QCOMPARE(cache.filter(agents()).size(), 2);
        QVERIFY(!cache.isInstalled(codex()));
        QVERIFY(!cache.version(codex()));
        QCOMPARE(cache.version(claude()), std::optional<QString>("2.1.3"));
        QVERIFY(cache.isInstalled(grok())); // not mentioned: keeps counting as installed
        // Only agents with an outcome are written; the unmentioned one gets no stored flag.
        QCOMPARE(persisted, (QMap<QString, bool>{{"codex", false}, {"claude", true}}));

        done = false;
        cache.refresh(agents(), [&] { done = true; });
        // A partial answer is merged rather than replacing everything: one agent turns installed,
        // and the version learnt in the first round stays.
        probe.release({{"codex", Outcome{true, QString("0.1")}}});
        QTRY_VERIFY_WITH_TIMEOUT(done, 20000);
        QVERIFY(cache.isInstalled(codex()));
        QCOMPARE(cache.version(claude()), std::optional<QString>("2.1.3")); // kept
    }

    void firstRenderAnsweredInTime()
    {
        std::atomic<int> loads{0};
        InstalledAgentsCache cache(
            15, [](const auto &) { return Outcomes{{"grok", Outcome{false, {}}}}; }, [](const AgentProvider &) {}, {},
            [&](const QString &) {
                // This would report every agent as missing. That claude() still counts as
                // installed, with loads at 0, shows that stored flags are not read when the probe
                // answers in time.
                ++loads;
                return std::optional<bool>(false);
            },
            [](const QString &, bool) {});
        Posts posts;
        cache.probeBeforeFirstRender(agents(), 30);
        QVERIFY(!cache.isInstalled(grok()));
        QVERIFY(cache.isInstalled(claude()));
        QCOMPARE(loads.load(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(posts.count.load(), 1, 20000);
    }

    // The launch wait runs out: agents without an answer take their last observed flag
    // (installed when none); the late answer replaces them and is announced.
    void firstRenderWaitRunsOut()
    {
        ManualProbe probe;
        InstalledAgentsCache cache(15, probe.function(), [](const AgentProvider &) {}, {},
                                   [](const QString &id) {
                                       return id == "codex" ? std::optional<bool>(false) : std::nullopt;
                                   },
                                   [](const QString &, bool) {});
        Posts posts;
        QElapsedTimer clock;
        clock.start();
        cache.probeBeforeFirstRender(agents(), 0.3);
        // The caller (the main thread at launch) got control back although the probe
        // has not answered at all.
        QCOMPARE(probe.calls.load(), 1);
        QVERIFY(!cache.isInstalled(codex()));
        QVERIFY(cache.isInstalled(claude()));
        QVERIFY(cache.isInstalled(grok()));
        // Falling back to stored flags is not announced; only the probe's answer posts a
        // notification.
        QCOMPARE(posts.count.load(), 0);
        probe.release({{"codex", Outcome{true, QString("0.171.0")}}});
        QTRY_COMPARE_WITH_TIMEOUT(posts.count.load(), 1, 20000);
        QVERIFY(cache.isInstalled(codex()));
        QCOMPARE(cache.version(codex()), std::optional<QString>("0.171.0"));
    }

    void staleness_data()
    {
        QTest::addColumn<qint64>("secondsLater");
        QTest::addColumn<int>("probes");
        // The first refresh is stamped 12:00:00. At 12:00:14 the age is 14, below 15, so the total
        // stays at 1; at 12:00:15 the limit is reached and a second probe runs.
        QTest::newRow("14 s later") << qint64(14) << 1;
        QTest::newRow("15 s later") << qint64(15) << 2;
        // The clock went back a day: the old stamp lies ahead and must not block refreshes.
        QTest::newRow("clock set back") << qint64(-86400) << 2;
    }
    void staleness()
    {
        QFETCH(qint64, secondsLater);
        QFETCH(int, probes);
        Clock clock;
        std::atomic<int> calls{0};
        InstalledAgentsCache cache(15, [&](const auto &) { ++calls; return Outcomes{}; }, [](const AgentProvider &) {},
                                   clock.function(), [](const QString &) { return std::nullopt; },
                                   [](const QString &, bool) {});
        Posts posts;
        cache.refreshIfStale(agents()); // never started: refreshes
        // Even a probe that returns no outcomes posts a notification, so posts can stand for
        // finished probes here.
        QTRY_COMPARE_WITH_TIMEOUT(posts.count.load(), 1, 20000);
        clock.now = clock.now.addSecs(secondsLater);
        cache.refreshIfStale(agents());
        QTRY_COMPARE_WITH_TIMEOUT(posts.count.load(), probes, 20000);
        QCOMPARE(calls.load(), probes);
    }

    void lastObservedInUserDefaults()
    {
        UserDefaults &defaults = UserDefaults::standard();
        defaults.setValue(InstalledAgentsCache::lastObservedKey("codex"), QString("no"));
        defaults.setValue(InstalledAgentsCache::lastObservedKey("grok"), false);
        ManualProbe probe;
        // With only two arguments the cache uses its own reader and writer, which work on
        // UserDefaults under lastObservedKey.
        InstalledAgentsCache cache(15, probe.function());
        Posts posts;
        cache.probeBeforeFirstRender(agents(), 0.2);
        QVERIFY(cache.isInstalled(codex())); // a string is no stored flag
        QVERIFY(!cache.isInstalled(grok()));
        probe.release({{"grok", Outcome{true, QString("1.0")}}, {"codex", Outcome{false, {}}}});
        QTRY_COMPARE_WITH_TIMEOUT(posts.count.load(), 1, 20000);
        // The late answer overwrites both entries, and the string stored for codex gives way to a
        // real boolean.
        QCOMPARE(defaults.boolValue(InstalledAgentsCache::lastObservedKey("grok")), std::optional<bool>(true));
        QCOMPARE(defaults.boolValue(InstalledAgentsCache::lastObservedKey("codex")), std::optional<bool>(false));
    }
};

QRVN_TEST(InstalledAgentsCacheTest)
} // namespace TestFile_InstalledAgentsCacheTest

#include "InstalledAgentsCacheTest.moc"
