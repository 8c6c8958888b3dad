#include "Agent/Catalog/ShortModelName.h"
#include "Agent/Limits/ClaudeLimitsService.h"
#include "Agent/Limits/ClaudeStatusLine.h"
#include "Agent/Limits/ClaudeStatusLineRegistry.h"
#include "Agent/Limits/ClaudeStatusLineWatcher.h"
#include "Diagnostics/Diag.h"
#include "Diagnostics/DiagEvent.h"
#include "Diagnostics/DiagStore.h"
#include "FifoWait.h"
#include "LimitsTestService.h"
#include "OrchestrationTestHosts.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QProcess>
#include <QtTest>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

namespace TestFile_ClaudeStatusLineWatcherTest {
namespace {
QByteArray documentWith(double fiveHour, const QString &transcript = QString())
{
    QJsonObject root{{"session_id", "conv-1"},
                     {"model", QJsonObject{{"id", "claude-sonnet-4-5"}}},
                     {"rate_limits", QJsonObject{{"five_hour", QJsonObject{{"used_percentage", fiveHour}}}}}};
    if (!transcript.isEmpty())
        root.insert("transcript_path", transcript);
    return QJsonDocument(root).toJson(QJsonDocument::Compact) + "\n";
}

// Writes the file with its modification time set to `mtime` exactly, the way the relay
// does: into a hidden temporary file, renamed into place (the watch sees entries, not
// writes).
bool writeAt(const QString &path, const QByteArray &data, LimitsTime mtime)
{
    const QString temporary = QFileInfo(path).absolutePath() + "/.writing-" + QFileInfo(path).fileName();
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size())
        return false;
    file.close();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
    const timespec times[2] = {{time_t(ns / 1000000000), long(ns % 1000000000)},
                               {time_t(ns / 1000000000), long(ns % 1000000000)}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(temporary).constData(), times, 0) == 0
           && ::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) == 0;
}

LimitsTime secondsBefore(LimitsTime t, double seconds)
{
    return t - std::chrono::duration_cast<LimitsTime::duration>(std::chrono::duration<double>(seconds));
}

const QUuid kOne = QUuid::fromString(QStringLiteral("11111111-1111-4111-8111-111111111111"));
const QUuid kTwo = QUuid::fromString(QStringLiteral("22222222-2222-4222-8222-222222222222"));
const QUuid kThree = QUuid::fromString(QStringLiteral("33333333-3333-4333-8333-333333333333"));

QString fileFor(const QString &dir, const QUuid &id)
{
    return dir + "/" + id.toString(QUuid::WithoutBraces).toUpper() + ".json";
}

// A watcher on a folder of its own, recording deliveries and seeds.
struct WatchRig
{
    QString dir;
    ManualLimitsClock clock{double(QDateTime::currentSecsSinceEpoch())};
    std::shared_ptr<ClaudeStatusLineRegistry> registry;
    QList<ClaudeStatusLineWatcher::Delivery> deliveries;
    QList<std::pair<QString, LimitsTime>> seeds;
    std::shared_ptr<ClaudeStatusLineWatcher> watcher;

    explicit WatchRig(const QString &name)
    {
        dir = TestHome::makeDir(name);
        registry = std::make_shared<ClaudeStatusLineRegistry>(clock.function(), 60,
                                                              [](double, std::function<void()>) {});
    }
    void start()
    {
        watcher = std::make_shared<ClaudeStatusLineWatcher>(
            dir, registry, [this](const ClaudeStatusLineWatcher::Delivery &d) { deliveries << d; },
            [this](const AgentLimits &limits, LimitsTime at) { seeds.append({describeLimits(limits), at}); },
            clock.function());
        watcher->start();
    }
};

// Runs the real relay once for a session, as Claude Code does on a tick.
bool tick(const QString &statusDir, const QUuid &id, const QByteArray &payload)
{
    QProcess relay;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QRVN_STATUS_DIR", statusDir);
    env.insert("QRVN_SESSION_ID", id.toString(QUuid::WithoutBraces).toUpper());
    relay.setProcessEnvironment(env);
    relay.start("/bin/sh", {ClaudeStatusLine::relayPath()});
    relay.write(payload);
    relay.closeWriteChannel();
    return relay.waitForFinished(60000) && relay.exitCode() == 0;
}
}

class ClaudeStatusLineWatcherTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QVERIFY(ClaudeStatusLine::prepare()); }

    void startTakesStockWithoutDelivering()
    {
        WatchRig rig("watch-stock");
        const LimitsTime now = rig.clock.now();
        QVERIFY(writeAt(fileFor(rig.dir, kOne), documentWith(10), secondsBefore(now, 2592000)));
        QVERIFY(writeAt(fileFor(rig.dir, kTwo), documentWith(20), secondsBefore(now, 2592001)));
        QVERIFY(writeAt(fileFor(rig.dir, kThree), documentWith(30), secondsBefore(now, 100.25)));
        QVERIFY(writeAt(rig.dir + "/44444444-4444-4444-8444-444444444444.json", "{\"no\":\"limits\"}", secondsBefore(now, 5)));
        QVERIFY(writeAt(rig.dir + "/55555555-5555-4555-8555-555555555555.json", "not json", secondsBefore(now, 1)));
        rig.start();
        QVERIFY(rig.watcher->isWatching());
        QVERIFY(QFile::exists(fileFor(rig.dir, kOne)));   // exactly 30 days: kept
        QVERIFY(!QFile::exists(fileFor(rig.dir, kTwo)));  // one second more: deleted
        QCOMPARE(rig.seeds.size(), 1);
        QCOMPARE(rig.seeds.first().first, QString("5h=30"));
        QCOMPARE(rig.seeds.first().second, secondsBefore(now, 100.25)); // full precision
        // Documents on disk are evidence that the status line works: no legacy fetch,
        // even for a session whose reply is past the grace.
        rig.registry->noteModelReply(QUuid::createUuid());
        rig.clock.advance(61);
        QVERIFY(!rig.registry->legacyFetchAllowed());
        // Documents on disk wait for a change: the first delivery is the new document.
        QVERIFY(writeAt(rig.dir + "/66666666-6666-4666-8666-666666666666.json", documentWith(60), now));
        QTRY_COMPARE_WITH_TIMEOUT(rig.deliveries.size(), 1, 60000);
        drainMainQueue();
        QCOMPARE(rig.deliveries.size(), 1);
        QCOMPARE(describeLimits(rig.deliveries.first().snapshot.limits), QString("5h=60"));
    }

    // A FIFO named as a status document (or a link to one) held the stock-taking at start,
    // on the main thread, until some writer came. It is passed over, the others read.
    void fifoNamedAsADocumentIsPassedOver()
    {
        WatchRig rig("watch-fifo");
        const LimitsTime now = rig.clock.now();
        const QString fifo = fileFor(rig.dir, kOne), elsewhere = rig.dir + "/elsewhere";
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QCOMPARE(::mkfifo(QFile::encodeName(elsewhere).constData(), 0600), 0);
        QVERIFY(QFile::link(elsewhere, fileFor(rig.dir, kThree)));
        QVERIFY(writeAt(fileFor(rig.dir, kTwo), documentWith(20), secondsBefore(now, 5)));
        QVERIFY2(FifoWait::returnsHereWithin([&] { rig.start(); }, {fifo, elsewhere}), "the start read a FIFO");
        QCOMPARE(rig.seeds.size(), 1);
        QCOMPARE(rig.seeds.first().first, QString("5h=20"));
    }

    void relayTickBecomesADelivery()
    {
        WatchRig rig("watch-tick");
        rig.start();
        const QByteArray payload = documentWith(42, QDir::homePath() + "/.claude/projects/p/conv-1.jsonl");
        QVERIFY(tick(rig.dir, kOne, payload.trimmed()));
        QTRY_COMPARE_WITH_TIMEOUT(rig.deliveries.size(), 1, 60000);
        const ClaudeStatusLineWatcher::Delivery &d = rig.deliveries.first();
        QCOMPARE(d.sessionID, kOne);
        QCOMPARE(d.snapshot.modelID, std::optional<QString>("claude-sonnet-4-5"));
        QCOMPARE(describeLimits(d.snapshot.limits), QString("5h=42"));
        QCOMPARE(d.snapshot.transcriptPath, std::optional<QString>(QDir::homePath() + "/.claude/projects/p/conv-1.jsonl"));
        QCOMPARE(toString(rig.registry->verdict(kOne).source), QString("statusLine"));

        // A document naming a transcript outside Claude Code's projects folder loses it.
        QVERIFY(tick(rig.dir, kTwo, documentWith(43, QDir::homePath() + "/.claude/projects/../../x.jsonl").trimmed()));
        QTRY_COMPARE_WITH_TIMEOUT(rig.deliveries.size(), 2, 60000);
        QVERIFY(!rig.deliveries[1].snapshot.transcriptPath);
    }

    void namesThatAreNotStatusDocumentsAreIgnored()
    {
        WatchRig rig("watch-names");
        rig.start();
        const LimitsTime now = rig.clock.now();
        QVERIFY(writeAt(rig.dir + "/.11111111-1111-4111-8111-111111111111.1.tmp", documentWith(1), now));
        QVERIFY(writeAt(rig.dir + "/.22222222-2222-4222-8222-222222222222.json", documentWith(2), now));
        QVERIFY(writeAt(rig.dir + "/not-a-uuid.json", documentWith(3), now));
        QVERIFY(writeAt(rig.dir + "/33333333-3333-4333-8333-333333333333.txt", documentWith(4), now));
        QVERIFY(writeAt(rig.dir + "/33333333-3333-4333-8333-333333333333.json", documentWith(5), now));
        QTRY_COMPARE_WITH_TIMEOUT(rig.deliveries.size(), 1, 60000);
        QCOMPARE(rig.deliveries.first().sessionID, kThree); // lower- or upper-case stems alike
        QCOMPARE(describeLimits(rig.deliveries.first().snapshot.limits), QString("5h=5"));
    }

    // A worker's document is forwarded while the worker may still hold it open, and it can
    // go on writing through that descriptor: what has grown far past any status document
    // is passed over, not read whole.
    void overgrownDocumentIsPassedOver()
    {
        WatchRig rig("watch-overgrown");
        rig.start();
        const LimitsTime now = rig.clock.now();
        QByteArray overgrown = documentWith(7);
        overgrown.insert(1, QByteArray(2 << 20, ' ')); // still one valid document
        QVERIFY(writeAt(fileFor(rig.dir, kOne), overgrown, now));
        QVERIFY(writeAt(fileFor(rig.dir, kTwo), documentWith(8), now));
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(rig.deliveries.cbegin(), rig.deliveries.cend(),
                                             [](const auto &d) { return d.sessionID == kTwo; }),
                                 60000);
        rig.watcher->rescan();
        QVERIFY(writeAt(fileFor(rig.dir, kThree), documentWith(9), now));
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(rig.deliveries.cbegin(), rig.deliveries.cend(),
                                             [](const auto &d) { return d.sessionID == kThree; }),
                                 60000);
        drainMainQueue();
        for (const ClaudeStatusLineWatcher::Delivery &d : std::as_const(rig.deliveries))
            QVERIFY2(d.sessionID != kOne, "the overgrown document was read");
    }

    void olderModificationIsNotDeliveredAgainButRescanIs()
    {
        WatchRig rig("watch-rescan");
        rig.start();
        const LimitsTime now = rig.clock.now();
        QVERIFY(writeAt(rig.dir + "/" + kOne.toString(QUuid::WithoutBraces) + ".json", documentWith(7), now));
        QTRY_COMPARE_WITH_TIMEOUT(rig.deliveries.size(), 1, 60000);
        // Rewritten with an older time (through a rename, as the relay does).
        const QString tmp = rig.dir + "/.x.tmp";
        QVERIFY(writeAt(tmp, documentWith(8), secondsBefore(now, 10)));
        QVERIFY(::rename(QFile::encodeName(tmp).constData(),
                         QFile::encodeName(rig.dir + "/" + kOne.toString(QUuid::WithoutBraces) + ".json").constData()) == 0);
        QVERIFY(writeAt(rig.dir + "/" + kTwo.toString(QUuid::WithoutBraces).toUpper() + ".json", documentWith(9), now));
        QTRY_COMPARE_WITH_TIMEOUT(rig.deliveries.size(), 2, 60000);
        QCOMPARE(rig.deliveries[1].sessionID, kTwo);
        rig.watcher->rescan();
        QTRY_COMPARE_WITH_TIMEOUT(rig.deliveries.size(), 4, 60000);
        const QSet<QUuid> again{rig.deliveries[2].sessionID, rig.deliveries[3].sessionID};
        QCOMPARE(again, (QSet<QUuid>{kOne, kTwo}));
        // The registry's rescan callback is the watcher's.
        rig.registry->onRescanRequested();
        QTRY_COMPARE_WITH_TIMEOUT(rig.deliveries.size(), 6, 60000);
    }

    // A document found at start dated an hour ahead (written before the clock was set back):
    // the session's next write, dated now, is new; one dated at its recorded time is not.
    void documentRewrittenAfterTheClockWentBackIsDelivered()
    {
        WatchRig rig("watch-clock-back");
        const LimitsTime now = rig.clock.now();
        const QString path = fileFor(rig.dir, kOne);
        const LimitsTime ahead = now + std::chrono::hours(1);
        QVERIFY(writeAt(path, documentWith(7), ahead));
        rig.start();
        QCOMPARE(rig.seeds.size(), 1);
        QVERIFY(rig.seeds.first().second == ahead);
        QVERIFY(writeAt(path, documentWith(8), ahead));
        QVERIFY(writeAt(fileFor(rig.dir, kTwo), documentWith(9), now));
        QTRY_COMPARE_WITH_TIMEOUT(rig.deliveries.size(), 1, 60000);
        QCOMPARE(rig.deliveries[0].sessionID, kTwo);
        QVERIFY(writeAt(path, documentWith(10), now));
        QTRY_COMPARE_WITH_TIMEOUT(rig.deliveries.size(), 2, 60000);
        QCOMPARE(rig.deliveries[1].sessionID, kOne);
        QVERIFY(rig.deliveries[1].observedAt == now);
        QCOMPARE(describeLimits(rig.deliveries[1].snapshot.limits), QString("5h=10"));
    }

    void unwatchableFolderIsReported()
    {
        WatchRig rig("watch-blocked");
        const QString blocker = rig.dir + "/file";
        QVERIFY(writeAt(blocker, "x", rig.clock.now()));
        rig.dir = blocker + "/status"; // cannot be made: a file stands in the way
        const QDateTime since = QDateTime::currentDateTimeUtc().addMSecs(-1);
        rig.start();
        QVERIFY(!rig.watcher->isWatching());
        QVERIFY(!rig.registry->onRescanRequested);
        Diag::store().flush();
        int events = 0;
        for (const DiagEvent &e : Diag::store().events(since, QDateTime::currentDateTimeUtc().addSecs(5))) {
            // The diagnostics log writes the home folder as "~".
            if (e.kind() == "statusline_unwatched" && e.details().value("dir").endsWith("/file/status"))
                ++events;
        }
        QCOMPARE(events, 1);
    }

    void deliveryAdoptsWithTheDocumentTime()
    {
        // The newest observation wins; an older document delivered later does not override it.
        ManualLimitsClock clock;
        auto seen = fiveHourLimits(50);
        ClaudeStatusLineWatcher::Delivery newer{kOne, {}, clock.now()};
        newer.snapshot.limits = seen;
        ClaudeStatusLineWatcher::Delivery older{kTwo, {}, secondsBefore(clock.now(), 3600)};
        older.snapshot.limits = fiveHourLimits(99);
        ClaudeStatusLineWatcher::defaultDelivery(newer);
        ClaudeStatusLineWatcher::defaultDelivery(older);
        const auto service = ClaudeLimitsService::shared();
        QCOMPARE(describeLimits(service->currentLimits()), QString("5h=50"));
    }

    // A document reaches the tab it names, wherever that tab lives; one naming no open
    // tab reaches none.
    void deliveryReachesItsSession()
    {
        RecordingHost host;
        InstalledWindows windows({&host});
        Session *tab = host.manager.addSession(QStringLiteral("Lead"), kOne);
        Session *other = host.manager.addSession(QStringLiteral("Other"), kTwo);
        const QString otherModel = other->model();

        ClaudeStatusLineWatcher::Delivery delivery{kOne, {}, ManualLimitsClock().now()};
        delivery.snapshot.modelID = QStringLiteral("claude-opus-4-1-20250805");
        delivery.snapshot.contextUsedPercent = 42;
        ClaudeStatusLineWatcher::defaultDelivery(delivery);
        QCOMPARE(tab->model(), shortModelName(*delivery.snapshot.modelID));
        QCOMPARE(tab->contextPercent(), std::optional<double>(42));
        QCOMPARE(other->model(), otherModel);

        delivery.sessionID = QUuid::createUuid();
        delivery.snapshot.modelID = QStringLiteral("claude-haiku-4-5");
        ClaudeStatusLineWatcher::defaultDelivery(delivery);
        QCOMPARE(tab->model(), shortModelName(QStringLiteral("claude-opus-4-1-20250805")));
    }

    // A document speaks for the tab its name gives, and only of that tab's own
    // conversations: a transcript in another folder (another tab's) is not adopted.
    void deliveryTrustsOnlyItsOwnTranscriptFolder_data()
    {
        QTest::addColumn<QString>("transcript");
        QTest::addColumn<bool>("adopted");
        const QString projects = QDir::homePath() + "/.claude/projects/";
        QTest::newRow("own folder") << projects + "-work-lead/conv.jsonl" << true;
        QTest::newRow("another tab's folder") << projects + "-work-crown/conv.jsonl" << false;
        QTest::newRow("out of its folder by ..") << projects + "-work-lead/../-work-crown/conv.jsonl" << false;
        QTest::newRow("outside the projects folder") << QDir::homePath() + "/.bashrc" << false;
    }
    void deliveryTrustsOnlyItsOwnTranscriptFolder()
    {
        QFETCH(QString, transcript);
        QFETCH(bool, adopted);
        RecordingHost host;
        InstalledWindows windows({&host});
        host.manager.setProjectDir(QStringLiteral("/work/lead"));
        Session *tab = host.manager.addSession(QStringLiteral("Lead"), kOne);
        ClaudeStatusLineWatcher::Delivery delivery{kOne, {}, ManualLimitsClock().now()};
        delivery.snapshot.sessionID = QStringLiteral("conv-forged");
        delivery.snapshot.transcriptPath = transcript;
        ClaudeStatusLineWatcher::defaultDelivery(delivery);
        QCOMPARE(tab->agentTranscriptPath(), adopted ? std::optional<QString>(transcript) : std::nullopt);
    }
};

QRVN_TEST(ClaudeStatusLineWatcherTest)
} // namespace TestFile_ClaudeStatusLineWatcherTest

#include "ClaudeStatusLineWatcherTest.moc"
