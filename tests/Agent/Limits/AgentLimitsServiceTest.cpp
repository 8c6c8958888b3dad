/*
 * Runs the limits service against loopback HTTP servers, a hand-moved clock and recorders that
 * turn broadcasts into text such as "5h=40 stale". The main test is a table of small scripts: each
 * row lists steps and expected results, run() carries out one step on a Rig, and scripts()
 * compares requests, hook calls, broadcasts, log lines and diagnostics events. Broadcasts travel
 * from the service's own queue to the main queue, so a check first waits on the service through
 * currentLimits and only then drains the main queue. Further tests cover fetch times, transport
 * failures, release during a fetch and a subclass that does not fetch.
 */
#include "Agent/Limits/AgentLimitsService.h"
#include "Diagnostics/Diag.h"
#include "Diagnostics/DiagEvent.h"
#include "Diagnostics/DiagStore.h"
#include "FloodHttpServer.h"
#include "LimitsTestService.h"
#include "LoopbackHttpServer.h"
#include "StderrCapture.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_AgentLimitsServiceTest {
// The services' system-log lines are mirrored to stderr with this set.
static const bool g_logToStderr = [] {
    // The constant exists for its initialiser, which sets the environment during static
    // initialisation, ahead of the test code that builds a service. The log-line expectations
    // depend on it.
    qputenv("QRVN_LOG_STDERR", "1");
    return true;
}();

namespace {
int failureEventsFor(const QString &label)
{
    int count = 0;
    // The store is shared between rows, so the label is what separates one rig's failures from
    // another's. The upper bound follows the real clock, not the rig's manual one, and lies 5 s
    // ahead so that an event stamped just now still falls inside.
    for (const DiagEvent &e : Diag::store().events(std::nullopt, QDateTime::currentDateTimeUtc().addSecs(5))) {
        if (e.kind() == QLatin1String("limits_fetch_failed") && e.details().value("source") == label)
            ++count;
    }
    return count;
}

// The lines of `text` written for one service, without the bracketed label.
QStringList linesOf(const QString &text, const QString &label)
{
    QStringList lines;
    // The closing bracket and space belong to the match: "[HostLimits row1] " does not pick up
    // lines of "[HostLimits row10] ".
    const QString prefix = "[" + label + "] ";
    for (const QString &line : text.split('\n')) {
        if (line.startsWith(prefix))
            lines << line.mid(prefix.size());
    }
    return lines;
}

// One row's world: a loopback endpoint, a clock, the service and its first subscriber.
struct Rig
{
    // Declaration order matters: members are destroyed in reverse, so the rig lets go of the
    // service before the recorders, clock and server that it was given.
    LoopbackHttpServer server;
    ManualLimitsClock clock;
    BroadcastRecorder main;
    BroadcastRecorder second;
    QUuid mainToken;
    QUuid secondToken;
    std::shared_ptr<ScriptedLimitsService> service;

    explicit Rig(const QString &label)
    {
        service = std::make_shared<ScriptedLimitsService>(label, server.url("/usage"), clock.function());
        // No tokens are set yet, so the fetch this subscription asks for is skipped. That is the
        // source of the "no credentials" line which opens the expected log of every scripted row.
        // Waiting for the decision on the next line keeps a script's "tokens A" from reaching this
        // first attempt and turning it into a request.
        mainToken = service->subscribe(main.observer());
        service->currentLimits(); // the first subscriber's fetch decision has run
    }
};

LoopbackHttpServer::Answer answerFrom(const QStringList &words)
{
    // Word 0 is the verb. value() yields an empty string for a missing word, so "answer 500"
    // becomes status 500 with an empty body.
    LoopbackHttpServer::Answer answer;
    answer.status = words.value(1).toInt();
    answer.body = words.value(2).toUtf8();
    return answer;
}

// "empty" or a five-hour percentage.
AgentLimits limitsFrom(const QString &word)
{
    // A word that is no number becomes 0 percent rather than an error, so a typing slip in a
    // script shows up only in the compared broadcasts.
    return word == "empty" ? AgentLimits{} : fiveHourLimits(word.toDouble());
}

// Runs one script line against the rig; false (with a message) when it cannot.
bool run(Rig &rig, const QString &line)
{
    const QStringList words = line.split(' ');
    const QString verb = words.first();
    if (verb == "answer") {
        // Answers are queued ahead of the step that triggers the request and are used up in order,
        // one per request.
        rig.server.script << answerFrom(words);
    } else if (verb == "tokens") {
        // The list is what successive credential reads return: "tokens A B" gives A first and B on
        // the re-read after a rejection, while a lone A keeps being returned.
        rig.service->setTokens(words.mid(1));
    } else if (verb == "stale-plan") {
        rig.service->setStalePlan();
    } else if (verb == "refresh") {
        rig.service->refreshNow();
    } else if (verb == "advance") {
        rig.clock.advance(words.value(1).toDouble());
    } else if (verb == "publish") {
        rig.service->publish(limitsFrom(words.value(1)));
    } else if (verb == "adopt") {
        // adopt <percent> [at <seconds from the clock>|unobserved] [stale|fresh]
        std::optional<LimitsTime> observed;
        // With "unobserved" in this place the time stays empty, which the service treats
        // differently from any dated observation. The offset is relative to the manual clock at
        // this step, so "at -1" after "advance -3600" means 3601 s before the start.
        if (words.value(2) == "at") {
            observed = rig.clock.now()
                       + std::chrono::duration_cast<LimitsTime::duration>(
                           std::chrono::duration<double>(words.value(3).toDouble()));
        }
        rig.service->adoptExternalLimits(limitsFrom(words.value(1)), observed,
                                         words.last() == "stale");
    } else if (verb == "subscribe-second") {
        rig.secondToken = rig.service->subscribe(rig.second.observer());
    } else if (verb == "unsubscribe-second") {
        rig.service->unsubscribe(rig.secondToken);
    } else if (verb == "unsubscribe-main") {
        rig.service->unsubscribe(rig.mainToken);
    } else if (verb == "wait-events") {
        const int n = words.value(1).toInt();
        // The number is the total since the rig was built, not the count since the last wait. More
        // events than asked for also end the wait; the comparison of the full event list catches
        // those.
        if (!QTest::qWaitFor([&] { return rig.service->events().size() >= n; }, 60000))
            return false;
    } else if (verb == "settle") {
        // The order matters: work on the service's queue posts broadcasts to the main queue, so
        // draining the main queue first could miss the last of them.
        rig.service->currentLimits(); // waits for the queue
        drainMainQueue();
    } else {
        qWarning("unknown script line: %s", qPrintable(line));
        return false;
    }
    // A check that fails in a helper only returns from that helper, so the script is stopped here
    // instead of running on with a failed test.
    return !QTest::currentTestFailed();
}
}

class AgentLimitsServiceTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void scripts_data()
    {
        // The events column lists the service's hook calls in order: "decode" for a body handed to
        // the decoder, "failed" for a fetch given up, "rejected(1)" or "rejected(0)" for a refused
        // token. The received columns join each subscriber's broadcasts with commas, and the log
        // lines come without their label.
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<int>("requests");
        QTest::addColumn<QStringList>("authorizations");
        QTest::addColumn<QString>("events");
        QTest::addColumn<QString>("mainReceived");
        QTest::addColumn<QString>("secondReceived");
        QTest::addColumn<QStringList>("logLines");
        QTest::addColumn<int>("diagEvents");

        const QStringList none;
        // The first refresh goes out although the clock has not moved since the rig's skipped
        // attempt, so an attempt without credentials does not start the throttle. The second comes
        // 3 s after a real request and is dropped. At 10 s, in the next row, it is due again.
        QTest::newRow("throttle: second refresh 3 s later asks nothing")
            << QStringList{"tokens A", "answer 200 12", "refresh", "wait-events 1", "advance 3", "refresh", "settle"}
            << 1 << QStringList{"Bearer A"} << "decode" << "5h=12" << "" << QStringList{"no credentials; skipping usage fetch"} << 0;
        QTest::newRow("throttle: 10 s later asks again")
            << QStringList{"tokens A", "answer 200 12", "refresh", "wait-events 1", "advance 10",
                           "answer 200 14", "refresh", "wait-events 2", "settle"}
            << 2 << QStringList{"Bearer A", "Bearer A"} << "decode,decode" << "5h=12,5h=14" << "" << QStringList{"no credentials; skipping usage fetch"} << 0;
        // The last start now lies 5 s ahead of the clock, so the elapsed time is -5 s. A plain
        // "less than 10 s" test would block fetches until the clock caught up; a negative age has
        // to count as due.
        QTest::newRow("clock went back: a start in the future is due")
            << QStringList{"tokens A", "answer 200 12", "refresh", "wait-events 1", "advance -5",
                           "answer 200 14", "refresh", "wait-events 2", "settle"}
            << 2 << QStringList{"Bearer A", "Bearer A"} << "decode,decode" << "5h=12,5h=14" << "" << QStringList{"no credentials; skipping usage fetch"} << 0;
        // Both failures reach the hook and the log, but only one diagnostics event is stored. The
        // 40 percent is not broadcast again as stale, because a server error says nothing against
        // the cached value.
        QTest::newRow("500: skipped, limits kept fresh, one diagnostics event an hour")
            << QStringList{"publish 40", "tokens A", "answer 500", "refresh", "wait-events 1", "advance 10",
                           "answer 500", "refresh", "wait-events 2", "settle"}
            << 2 << QStringList{"Bearer A", "Bearer A"} << "failed,failed" << "5h=40" << ""
            << QStringList{"no credentials; skipping usage fetch", "usage fetch HTTP 500; skipping",
                           "usage fetch HTTP 500; skipping"} << 1;
        // One answer causes two hook calls, hence the wait for two events. The first call comes
        // before credentials are re-read; the re-read gives A again, so a retry would be pointless
        // and the second call reports the final refusal. Only then is the cached 40 marked stale.
        QTest::newRow("401 with the same token: no retry, stale, hook true then false")
            << QStringList{"publish 40", "tokens A", "answer 401", "refresh", "wait-events 2", "settle"}
            << 1 << QStringList{"Bearer A"} << "rejected(1),rejected(0)" << "5h=40,5h=40 stale" << ""
            << QStringList{"no credentials; skipping usage fetch", "usage fetch HTTP 401; marking cached limits stale"} << 1;
        // The re-read gives B, so the same fetch goes out again at once, without waiting for the
        // throttle and without marking 40 stale. A refusal cured this way leaves no diagnostics
        // event.
        QTest::newRow("403 with a new token, then 200")
            << QStringList{"publish 40", "tokens A B", "answer 403", "answer 200 12", "refresh", "wait-events 2", "settle"}
            << 2 << QStringList{"Bearer A", "Bearer B"} << "rejected(1),decode" << "5h=40,5h=12" << ""
            << QStringList{"no credentials; skipping usage fetch", "usage fetch HTTP 403; retrying with re-read credentials"} << 0;
        // The fetch allows itself one retry. The refresh 1 s later is still inside the throttle
        // window, so the count stays at two requests.
        QTest::newRow("401 on the retry: no third request")
            << QStringList{"publish 40", "tokens A B", "answer 401", "answer 401", "refresh", "wait-events 2", "advance 1", "refresh", "settle"}
            << 2 << QStringList{"Bearer A", "Bearer B"} << "rejected(1),rejected(0)" << "5h=40,5h=40 stale" << ""
            << QStringList{"no credentials; skipping usage fetch", "usage fetch HTTP 401; retrying with re-read credentials",
                           "usage fetch HTTP 401; marking cached limits stale"} << 1;
        // The body reaches the decoder before the fetch is counted as failed, so this single
        // answer produces two events.
        QTest::newRow("undecodable body")
            << QStringList{"tokens A", "answer 200 {", "refresh", "wait-events 2", "settle"}
            << 1 << QStringList{"Bearer A"} << "decode,failed" << "" << ""
            << QStringList{"no credentials; skipping usage fetch", "failed to decode usage response"} << 1;
        // The stale flag is part of the comparison. The first fetch brings the same 12 percent but
        // clears the flag, so it is broadcast; the second changes nothing and is not.
        QTest::newRow("equal limits from a fetch are not broadcast; fresh after stale are")
            << QStringList{"adopt 12 unobserved stale", "tokens A", "answer 200 12", "refresh", "wait-events 1",
                           "advance 10", "answer 200 12", "refresh", "wait-events 2", "settle"}
            << 2 << QStringList{"Bearer A", "Bearer A"} << "decode,decode" << "5h=12 stale,5h=12" << ""
            << QStringList{"no credentials; skipping usage fetch"} << 0;
        QTest::newRow("a 200 without windows is applied")
            << QStringList{"publish 40", "tokens A", "answer 200 empty", "refresh", "wait-events 1", "settle"}
            << 1 << QStringList{"Bearer A"} << "decode" << "5h=40,empty" << "" << QStringList{"no credentials; skipping usage fetch"} << 0;
        // An expired token is noticed before a request is made, so the server sees none. The
        // second pass logs again but finds the limits already stale, so nothing changes and
        // nothing is broadcast.
        QTest::newRow("staleCredentials twice: marked and broadcast once, logged twice")
            << QStringList{"publish 40", "stale-plan", "refresh", "advance 10", "refresh", "settle"}
            << 0 << none << "" << "5h=40,5h=40 stale" << ""
            << QStringList{"no credentials; skipping usage fetch", "access token expired; marking cached limits stale",
                           "access token expired; marking cached limits stale"} << 0;
        // An observation must be strictly newer than what is held: 50 carries the same time as the
        // publish and loses, and 60, a microsecond later, wins. An undated 51 cannot prove it is
        // newer, so it loses too; undated limits are accepted only while nothing is held, as in
        // the rows that begin with one.
        QTest::newRow("adoption at T ignored, just after T accepted")
            << QStringList{"publish 40", "adopt 50 at 0 fresh", "adopt 51 unobserved fresh", "adopt 60 at 0.000001 fresh", "settle"}
            << 0 << none << "" << "5h=40,5h=60" << "" << QStringList{"no credentials; skipping usage fetch"} << 0;
        // The held stamp is T+3600 and the offered one T-1, so a plain comparison would refuse it
        // for an hour. A held stamp ahead of the clock cannot be right and does not count.
        QTest::newRow("clock went back: a seed dated ahead of the clock does not hold off a later observation")
            << QStringList{"adopt 50 at 3600 stale", "adopt 60 at -1 fresh", "settle"}
            << 0 << none << "" << "5h=50 stale,5h=60" << "" << QStringList{"no credentials; skipping usage fetch"} << 0;
        // The first settle makes sure the publish was handled at T before the clock moves. At
        // T-3600 the held stamp T is in the future, so 60 is accepted and its own stamp takes
        // over. The stamp is then sound again, and 70, dated T-3601, is refused as older.
        QTest::newRow("clock went back: a fetch stamped ahead of the clock does not hold off a later observation")
            << QStringList{"publish 40", "settle", "advance -3600", "adopt 60 at 0 fresh", "adopt 70 at -1 fresh", "settle"}
            << 0 << none << "" << "5h=40,5h=60" << "" << QStringList{"no credentials; skipping usage fetch"} << 0;
        // Empty limits are refused when adopted but applied when published, which is why the last
        // broadcast is "empty" although the adopted one left no trace.
        QTest::newRow("adoption replaces the stale flag; empty limits are ignored")
            << QStringList{"adopt 50 unobserved stale", "adopt 50 at 1 fresh", "adopt empty at 2 fresh",
                           "publish empty", "settle"}
            << 0 << none << "" << "5h=50 stale,5h=50,empty" << "" << QStringList{"no credentials; skipping usage fetch"} << 0;
        // Tokens are set, so a fetch would be possible; the request count of 0 shows that only the
        // first subscriber sets one off.
        QTest::newRow("a second subscriber gets the replay before later broadcasts, and no fetch")
            << QStringList{"publish 40", "tokens A", "subscribe-second", "publish 50", "settle"}
            << 0 << none << "" << "5h=40,5h=50" << "5h=40,5h=50" << QStringList{"no credentials; skipping usage fetch"} << 0;
        // With nobody left, the next subscriber counts as the first again and brings its own
        // fetch. The main recorder stays empty because it left before any limits existed.
        QTest::newRow("after every subscriber left, the next one fetches")
            << QStringList{"unsubscribe-main", "tokens A", "answer 200 12", "subscribe-second", "wait-events 1", "settle"}
            << 1 << QStringList{"Bearer A"} << "decode" << "" << "5h=12" << QStringList{"no credentials; skipping usage fetch"} << 0;
        // The broadcast of 40 is already on its way to the main queue when the second subscriber
        // leaves, and nothing calls it back. Owners must expect one late call after unsubscribing.
        QTest::newRow("unsubscribe after a queued broadcast: that one still arrives, nothing after")
            << QStringList{"subscribe-second", "publish 40", "unsubscribe-second", "publish 50", "settle"}
            << 0 << none << "" << "5h=40,5h=50" << "5h=40" << QStringList{"no credentials; skipping usage fetch"} << 0;
    }
    void scripts()
    {
        QFETCH(QStringList, script);
        QFETCH(int, requests);
        QFETCH(QStringList, authorizations);
        QFETCH(QString, events);
        QFETCH(QString, mainReceived);
        QFETCH(QString, secondReceived);
        QFETCH(QStringList, logLines);
        QFETCH(int, diagEvents);

        // The counter gives each row its own label. Log lines and diagnostics events are picked
        // out by label, so a reused one would mix in the results of earlier rows.
        static int rowNumber = 0;
        const QString label = QStringLiteral("HostLimits row%1").arg(++rowNumber);
        // The capture starts before the rig is built, because the rig's constructor already causes
        // the first expected log line.
        StderrCapture capture;
        Rig rig(label);
        for (const QString &line : script)
            QVERIFY2(run(rig, line), qPrintable(line));

        QCOMPARE(rig.server.requests.size(), requests);
        QStringList sent;
        for (const auto &request : rig.server.requests)
            sent << QString::fromUtf8(request.header("Authorization"));
        QCOMPARE(sent, authorizations);
        QCOMPARE(rig.service->events().join(','), events);
        QCOMPARE(rig.main.received.join(','), mainReceived);
        QCOMPARE(rig.second.received.join(','), secondReceived);
        const QString text = capture.text();
        capture.restore();
        QCOMPARE(linesOf(text, label), logLines);
        // The bearer tokens never reach a log line.
        QVERIFY(!text.contains("Bearer"));
        Diag::store().flush();
        QCOMPARE(failureEventsFor(label), diagEvents);
    }

    void lastSuccessfulFetchFollowsSuccessesAndObservations()
    {
        Rig rig(QStringLiteral("HostLimits times"));
        QVERIFY(!rig.service->lastSuccessfulFetch());
        rig.service->publish(fiveHourLimits(10));
        QCOMPARE(rig.service->lastSuccessfulFetch(), std::optional<LimitsTime>(rig.clock.now()));
        // The extra 1500 ns would not survive rounding to whole microseconds, so the comparison
        // below fails if the service keeps its times more coarsely.
        const LimitsTime later = rig.clock.now() + std::chrono::nanoseconds(1500);
        rig.service->adoptExternalLimits(fiveHourLimits(20), later, false);
        QCOMPARE(rig.service->lastSuccessfulFetch(), std::optional<LimitsTime>(later)); // full precision kept
        rig.clock.advance(30);
        rig.service->setTokens({"A"});
        // The body repeats the 20 percent just adopted, so this fetch differs from the held limits
        // in nothing but its time.
        rig.server.script << LoopbackHttpServer::Answer{200, "20"};
        rig.service->refreshNow();
        QTRY_COMPARE_WITH_TIMEOUT(rig.service->events().size(), 1, 60000);
        // Equal limits: no broadcast, but the success time moves on.
        QCOMPARE(rig.service->lastSuccessfulFetch(), std::optional<LimitsTime>(rig.clock.now()));
        drainMainQueue();
        QCOMPARE(rig.main.received.join(','), QString("5h=10,5h=20"));
    }

    void transportFailures_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("line");
        QTest::newRow("redirect to another origin") << "redirect" << "usage fetch HTTP 302; skipping";
        QTest::newRow("dropped connection") << "drop" << "usage fetch failed: ";
        QTest::newRow("stalled answer past the time-out") << "stall" << "usage fetch failed: ";
        // A byte now and then keeps a transfer alive; the fetch still ends at its time-out
        // instead of holding every later fetch back for as long as the trickle lasts.
        QTest::newRow("answer trickling past the time-out") << "trickle" << "usage fetch failed: ";
    }
    void transportFailures()
    {
        QFETCH(QString, kind);
        QFETCH(QString, line);
        const QString label = "HostLimits transport " + kind;
        StderrCapture capture;
        Rig rig(label);
        LoopbackHttpServer elsewhere;
        LoopbackHttpServer::Answer answer;
        if (kind == "redirect") {
            answer.status = 302;
            // The target is a second server with its own request list, so a client that followed
            // the redirect would show up there.
            answer.location = elsewhere.url("/usage").toEncoded();
        }
        answer.drop = kind == "drop";
        answer.stall = kind == "stall";
        if (kind == "trickle") {
            // At a byte every 100 ms the 2002 bytes would take about 200 s, longer than the 60 s
            // wait below, so only the 500 ms time-out can end the fetch in time. The padding is
            // blank, so the body would still read as 31 if it ever completed.
            answer.body = "31" + QByteArray(2000, ' ');
            answer.trickleMs = 100;
        }
        rig.server.fallback = answer; // the client may retry a dropped connection once
        rig.service->setTransferTimeout(500);
        rig.service->setTokens({"A"});
        // With limits already held, the check on the recorder below can show that a transport
        // failure neither clears them nor marks them stale.
        rig.service->publish(fiveHourLimits(30));
        rig.service->refreshNow();
        QTRY_COMPARE_WITH_TIMEOUT(rig.service->events(), QStringList{"failed"}, 60000);
        rig.service->currentLimits();
        drainMainQueue();
        QCOMPARE(rig.main.received, QStringList{"5h=30"});
        QCOMPARE(elsewhere.requests.size(), 0); // the token never reached the other origin
        const QStringList lines = linesOf(capture.text(), label);
        capture.restore();
        // One line is the rig's skipped first fetch, the other the failure. Only the start is
        // compared, since the error text after the colon differs from case to case.
        QVERIFY2(lines.size() == 2 && lines.last().startsWith(line), qPrintable(lines.join('|')));
        // A failure ends the attempt: the next due refresh asks again.
        rig.clock.advance(10);
        // A whole new Answer replaces the old one, so its drop, stall or trickle setting goes with
        // it.
        rig.server.fallback = LoopbackHttpServer::Answer{200, "31"};
        rig.service->refreshNow();
        QTRY_COMPARE_WITH_TIMEOUT(rig.main.received.join(','), QString("5h=30,5h=31"), 60000);
    }

    // A usage answer is a few hundred bytes. One that never ends is cut off early and
    // counts as a failed fetch, not held in memory while it lasts.
    void floodedAnswerIsCutOff_data()
    {
        // The rows, and the "announce" column fetched below, come from the shared helper.
        FloodHttpServer::addRows();
    }
    void floodedAnswerIsCutOff()
    {
        QFETCH(bool, announce);
        FloodHttpServer server(announce);
        QVERIFY(server.isListening());
        ManualLimitsClock clock;
        auto service = std::make_shared<ScriptedLimitsService>(QStringLiteral("HostLimits flood"),
                                                               server.url(QStringLiteral("/usage")), clock.function());
        service->setTokens({"A"});
        // Nobody has subscribed here: refreshNow starts a fetch without any subscriber.
        service->refreshNow();
        QTRY_VERIFY_WITH_TIMEOUT(service->events().contains(QStringLiteral("failed")), 120000);
        QVERIFY2(server.wasCutOffEarly(), qPrintable(QString::number(server.sent())));
        // Nothing of the partial body may end up as cached limits.
        QVERIFY(!service->currentLimits());
    }

    void releasedServiceDropsItsResponse()
    {
        LoopbackHttpServer server;
        ManualLimitsClock clock;
        BroadcastRecorder recorder;
        auto service = std::make_shared<ScriptedLimitsService>("HostLimits released", server.url("/usage"), clock.function());
        service->setTokens({"A"});
        LoopbackHttpServer::Answer slow{200, "12"};
        // The delay leaves time to release the service while its request is still open.
        slow.delayMs = 300;
        server.script << slow;
        // Tokens were set beforehand, so this first subscription sends the request by itself,
        // without refreshNow.
        service->subscribe(recorder.observer());
        QTRY_COMPARE_WITH_TIMEOUT(server.requests.size(), 1, 60000);
        std::weak_ptr<ScriptedLimitsService> weak = service;
        // This is the test's only owning pointer. If the pending request shared ownership, the
        // service would live on until the answer came and the weak pointer would not have expired.
        service.reset();
        QVERIFY(weak.expired());
        // A second request on the shared session proves the first one completed first.
        auto probe = std::make_shared<ScriptedLimitsService>("HostLimits after release", server.url("/usage"), clock.function());
        probe->setTokens({"B"});
        server.script << LoopbackHttpServer::Answer{200, "13"};
        BroadcastRecorder probeRecorder;
        probe->subscribe(probeRecorder.observer());
        QTRY_COMPARE_WITH_TIMEOUT(probeRecorder.received, QStringList{"5h=13"}, 60000);
        drainMainQueue();
        QCOMPARE(recorder.received, QStringList());
    }

    // The host mirror's shape: it never fetches and its refresh runs its owner's callback.
    void mirrorShapedSubclassWorksOnTheBase()
    {
        // The smallest subclass the base accepts. It relies on the base for subscribing, adopting
        // and broadcasting, and replaces only the parts that concern fetching.
        class Mirror : public AgentLimitsService
        {
        public:
            std::function<void()> onRefresh;
            explicit Mirror(LimitsClock::Now now)
                : AgentLimitsService("HostLimits mirror", "quorvane.host-limits", nullptr, 10, std::move(now))
            {
            }
            // The callback is posted rather than called, so it runs only once the event loop
            // turns; that is why the count is awaited below.
            void refreshNow() override { MainQueue::async(onRefresh); }

        protected:
            LimitsFetchPlan buildRequest() override { return LimitsFetchPlan::unavailable(); }
            std::optional<AgentLimits> decodeLimits(const QByteArray &) override { return std::nullopt; }
            // This answer stops the fetch that the first subscriber would set off. It is asked
            // once here, which gives the single "fetch suppressed" line expected at the end; the
            // overridden refreshNow adds none.
            bool mayFetch() override { return false; }
        };
        ManualLimitsClock clock;
        auto mirror = std::make_shared<Mirror>(clock.function());
        int refreshes = 0;
        mirror->onRefresh = [&refreshes] { ++refreshes; };
        StderrCapture capture;
        BroadcastRecorder recorder;
        mirror->subscribe(recorder.observer());
        mirror->adoptExternalLimits(fiveHourLimits(70), clock.now(), true);
        // Dated one second after the stale 70, so it counts as newer and its fresh flag replaces
        // the stale one.
        mirror->adoptExternalLimits(fiveHourLimits(71), clock.now() + std::chrono::seconds(1), false);
        mirror->refreshNow();
        QTRY_COMPARE_WITH_TIMEOUT(refreshes, 1, 30000);
        mirror->currentLimits();
        drainMainQueue();
        QCOMPARE(recorder.received.join(','), QString("5h=70 stale,5h=71"));
        QCOMPARE(describeLimits(mirror->currentLimits()), QString("5h=71"));
        QCOMPARE(linesOf(capture.text(), "HostLimits mirror"),
                 QStringList{"fetch suppressed: another source is authoritative"});
    }
};

QRVN_TEST(AgentLimitsServiceTest)
} // namespace TestFile_AgentLimitsServiceTest

#include "AgentLimitsServiceTest.moc"
