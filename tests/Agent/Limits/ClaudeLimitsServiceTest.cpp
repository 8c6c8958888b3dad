/*
 * Drives the Claude limits service against a loopback HTTP server and checks when it sends a usage
 * request, which token the request carries, how the reply becomes limits and when the usage screen
 * takes over. ClaudeRig joins the service to scripted parts: credentials file, keychain answer,
 * manual clock, registry and gated probe. A typical case prepares credentials and server answers,
 * opens the legacy fetch through the registry, subscribes the recorder and then waits for the list
 * of broadcasts to match. Results arrive asynchronously and are awaited with timeouts, while
 * checks that nothing happened read the counters directly.
 */
#include "Agent/Limits/ClaudeCredentialsReader.h"
#include "Agent/Limits/ClaudeLimitsService.h"
#include "Agent/Limits/ClaudeStatusLineRegistry.h"
#include "Agent/Limits/ClaudeUsageCLIProbe.h"
#include "Agent/Providers/ClaudeProvider.h"
#include "LimitsTestService.h"
#include "LoopbackHttpServer.h"
#include "StderrCapture.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QtTest>

#include <atomic>
#include <condition_variable>

namespace TestFile_ClaudeLimitsServiceTest {
// A namespace-scope initializer runs before main, so the variable is set before any case starts.
// The cases that search the captured stderr for [ClaudeLimits] lines rely on it.
static const bool g_logToStderr = [] {
    qputenv("QRVN_LOG_STDERR", "1");
    return true;
}();

namespace {
// Replaces the whole content and reports a short write as false. The file is closed when the QFile
// leaves scope, so a new token is in place once the call returns.
bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// The token goes into the JSON text without escaping. The header rows use this: their \r\n is
// backslash and letter here and becomes real control characters only when the document is parsed.
QByteArray credentialsDocument(const QString &token)
{
    return QStringLiteral(R"({"claudeAiOauth":{"accessToken":"%1"}})").arg(token).toUtf8();
}

// A usage-screen probe whose runs the test can hold open and count.
struct GatedRun
{
    // Guards open, which the waiting probe run and the test thread share. The run counter is
    // atomic because it is raised before the lock is taken and read by the test without it.
    std::mutex mutex;
    std::condition_variable released;
    bool open = true;
    std::atomic<int> runs{0};
    // The default text is what shows up as "5h=77" in the broadcasts. Change it only while no run
    // is in progress, as oneProbeAtATime does after the first run's result has arrived.
    QString screen = QStringLiteral("Current session 77% used");

    void hold()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = false;
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        // Notifying after the lock is dropped lets a woken run take the mutex at once instead of
        // blocking on it again.
        released.notify_all();
    }
    // The callback keeps a pointer to this object, so the gate has to outlive each run of the
    // probe it hands out.
    std::shared_ptr<ClaudeUsageCLIProbe> probe()
    {
        return std::make_shared<ClaudeUsageCLIProbe>(
            0, 25, ClaudeUsageCLIProbe::Now(), [] { return std::optional<QString>("/x/claude"); },
            [this](const QString &, const QStringList &, const std::optional<QString> &, double) {
                // Counted before the wait, so a run that is held open is already visible to the
                // test.
                ++runs;
                std::unique_lock<std::mutex> lock(mutex);
                // The predicate covers both a gate that is already open, where the run passes
                // straight through, and a wake-up without a release.
                released.wait(lock, [this] { return open; });
                ProcessRunner::Result result;
                result.exitCode = 0;
                result.stdOut = screen;
                return result;
            });
    }
};

// A Claude service on a loopback endpoint with a credentials file, a scripted keychain,
// a registry on a manual clock and a gated usage-screen probe.
struct ClaudeRig
{
    LoopbackHttpServer server;
    ManualLimitsClock clock;
    QString credentialsPath;
    // With this default and no credentials file, the reader finds no credentials in either place.
    // Cases overwrite it to script another keychain answer.
    ClaudeKeychainProbe keychain{ClaudeKeychainProbe::Kind::notFound, {}};
    QList<std::function<void()>> graceChecks;
    std::shared_ptr<ClaudeStatusLineRegistry> registry;
    GatedRun gate;
    // Declared after the server, clock, registry and gate, so the rig gives up its reference to
    // the service before those parts are destroyed.
    std::shared_ptr<ClaudeLimitsService> service;
    BroadcastRecorder recorder;

    explicit ClaudeRig(const QString &name)
    {
        credentialsPath = TestHome::makeDir(name) + "/.credentials.json";
        // The delay is ignored and the work is only stored, so a test decides itself when a grace
        // check runs and can count how many were scheduled.
        registry = std::make_shared<ClaudeStatusLineRegistry>(
            clock.function(), 60, [this](double, std::function<void()> work) { graceChecks << work; });
        // The keychain callback returns the member's value at the time of the call, so a case may
        // still change rig.keychain after the rig has been built.
        auto reader = std::make_shared<ClaudeCredentialsReader>(
            credentialsPath, [this] { return keychain; }, clock.function(), 120, 3600);
        service = ClaudeLimitsService::create(reader, nullptr, gate.probe(), registry, clock.function(),
                                              server.origin());
    }
    // A session whose first reply lies past the grace: the endpoint may be asked.
    void allowLegacyFetch()
    {
        // A model reply from a session without a status line starts the grace, and 60 seconds on
        // the manual clock bring it to its end. A failed check here returns from this helper only;
        // the calling case is marked as failed but runs on.
        registry->noteModelReply(QUuid::createUuid());
        clock.advance(60);
        QVERIFY(registry->legacyFetchAllowed());
    }
};
}

class ClaudeLimitsServiceTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Two kinds of bad input are kept apart: a null utilization drops its window and a reset text
    // that is no date drops only the reset, while a value of the wrong JSON type makes the whole
    // body undecodable. In the reset column "none" means a window without a reset; the empty text
    // belongs to rows without a five-hour window, where it is not compared.
    void mapping_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("fiveHourReset");
        QTest::newRow("five-hour with a fractional reset, weekly without")
            << QByteArray(R"({"five_hour":{"utilization":42.5,"resets_at":"2026-01-01T00:00:00.500Z"},"seven_day":{"utilization":10}})")
            << "5h=42.5 week=10" << "2026-01-01T00:00:00.500Z";
        // 02:00 at offset +02:00 is midnight UTC, so this row covers the conversion to UTC as well
        // as a missing fraction, which is printed as .000.
        QTest::newRow("reset without fraction, per-model windows")
            << QByteArray(R"({"five_hour":{"utilization":1,"resets_at":"2026-01-01T02:00:00+02:00"},
                              "seven_day_opus":{"utilization":2},"seven_day_sonnet":{"utilization":3}})")
            << "5h=1 opus=2 sonnet=3" << "2026-01-01T00:00:00.000Z";
        QTest::newRow("null utilization: no window") << QByteArray(R"({"five_hour":{"utilization":null,"resets_at":"2026-01-01T00:00:00Z"}})")
                                                     << "empty" << "";
        QTest::newRow("a reset that is no date keeps the window")
            << QByteArray(R"({"five_hour":{"utilization":5,"resets_at":"tomorrow"}})") << "5h=5" << "none";
        QTest::newRow("empty object") << QByteArray("{}") << "empty" << "";
        QTest::newRow("utilization as a string: undecodable")
            << QByteArray(R"({"five_hour":{"utilization":"5"}})") << "undecodable" << "";
        QTest::newRow("reset as a number: undecodable")
            << QByteArray(R"({"five_hour":{"utilization":5,"resets_at":5}})") << "undecodable" << "";
        QTest::newRow("window not an object: undecodable") << QByteArray(R"({"seven_day":3})") << "undecodable" << "";
    }
    void mapping()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        QFETCH(QString, fiveHourReset);
        const auto limits = ClaudeLimitsService::decodeUsage(body);
        // No value at all means the body was rejected; a value without windows is described as
        // "empty". The two must not be mixed up.
        QCOMPARE(limits ? describeLimits(limits) : QString("undecodable"), expected);
        if (limits && limits->fiveHour) {
            QCOMPARE(limits->fiveHour->resetsAt ? limits->fiveHour->resetsAt->toString(Qt::ISODateWithMs)
                                                : QString("none"),
                     fiveHourReset);
        }
    }

    // Runs two phases on one rig: first the registry has no reason to allow a fetch and the
    // service asks for a rescan instead, then an expired grace lets exactly one request through.
    void asksOnlyWhenTheRegistryAllows()
    {
        StderrCapture capture;
        ClaudeRig rig("claude-arbiter");
        QVERIFY(writeFile(rig.credentialsPath, credentialsDocument("tok-1")));
        int rescans = 0;
        rig.registry->onRescanRequested = [&rescans] { ++rescans; };
        rig.service->subscribe(rig.recorder.observer());
        rig.service->refreshNow();
        // Works as a barrier: when it returns, the decision about the earlier calls has been
        // taken, so the two counts below are final. Subscribing, refreshing and this call together
        // cause one rescan.
        rig.service->currentLimits();
        QCOMPARE(rescans, 1);
        QCOMPARE(rig.server.requests.size(), 0);
        QVERIFY(capture.text().contains("[ClaudeLimits] fetch suppressed: another source is authoritative"));

        // The grace runs out without a status line: the check asks for the fetch.
        rig.server.fallback.body = R"({"five_hour":{"utilization":12}})";
        rig.registry->noteModelReply(QUuid::createUuid());
        rig.clock.advance(61);
        // Calling the stored work by hand takes the place of the timer. The clock stands at 61
        // seconds by then, past the end of the grace.
        QCOMPARE(rig.graceChecks.size(), 1);
        rig.graceChecks.first()();
        QTRY_COMPARE_WITH_TIMEOUT(rig.recorder.received, QStringList{"5h=12"}, 60000);
        // Still one rescan: the expired grace led to a fetch, not to another search for a status
        // line.
        QCOMPARE(rescans, 1);
        QCOMPARE(rig.server.requests.size(), 1);
        const LoopbackHttpServer::Request &request = rig.server.requests.first();
        QCOMPARE(request.path, QByteArray("/api/oauth/usage"));
        QStringList ours;
        // Only the listed fields are compared, because the HTTP layer adds others of its own.
        // Their order in the request counts too, since the result is compared as a list.
        for (const QByteArray &line : request.headerLines) {
            const QByteArray name = line.left(line.indexOf(':'));
            if (QList<QByteArray>{"Authorization", "Accept", "Content-Type", "anthropic-beta", "User-Agent"}.contains(name))
                ours << QString::fromUtf8(line);
        }
        QCOMPARE(ours, QStringList({"Authorization: Bearer tok-1", "Accept: application/json",
                                    "Content-Type: application/json", "anthropic-beta: oauth-2025-04-20",
                                    "User-Agent: claude-code/2.1.0"}));
        // The captured text spans both phases, so the token has to be absent from the suppression
        // message and from the messages around the successful fetch.
        const QString text = capture.text();
        capture.restore();
        QVERIFY(!text.contains("tok-1"));
    }

    // Whoever can write the agent's credentials (its sandboxed workers can reach its
    // folder) must not get header fields, or a request of their own, into ours.
    void tokenThatCannotBeAHeaderIsNeverSent_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("token"); // as JSON string text
        QTest::newRow("file, CR LF") << "file" << R"(tok\r\nX-Injected: 1)";
        QTest::newRow("file, bare LF") << "file" << R"(tok\nX-Injected: 1)";
        QTest::newRow("file, a whole second request")
            << "file" << R"(tok\r\n\r\nGET /x HTTP/1.1\r\nX-Injected: 1)";
        QTest::newRow("keychain, CR LF") << "keychain" << R"(tok\r\nX-Injected: 1)";
    }
    void tokenThatCannotBeAHeaderIsNeverSent()
    {
        QFETCH(QString, source);
        QFETCH(QString, token);
        // The row name becomes part of the folder name, so rows do not share a credentials file:
        // "file, CR LF" gives claude-header-file-CR-LF.
        ClaudeRig rig(QStringLiteral("claude-header-%1").arg(QTest::currentDataTag()).replace(' ', '-').remove(','));
        // A keychain row starts without a credentials file, so the bad token can come only from
        // the scripted keychain.
        if (source == "file")
            QVERIFY(writeFile(rig.credentialsPath, credentialsDocument(token)));
        else
            rig.keychain = {ClaudeKeychainProbe::Kind::blob, credentialsDocument(token)};
        rig.allowLegacyFetch();
        rig.server.fallback.body = R"({"five_hour":{"utilization":12}})";
        rig.service->subscribe(rig.recorder.observer());
        rig.service->currentLimits(); // the first fetch decision has been taken

        // The agent signs in again: its real token is the first thing sent.
        QVERIFY(writeFile(rig.credentialsPath, credentialsDocument("tok-2")));
        rig.clock.advance(10);
        rig.service->refreshNow();
        QTRY_VERIFY_WITH_TIMEOUT(!rig.server.requests.isEmpty(), 60000);
        // Being the first request of all, it shows that the earlier token did not cause one, not
        // even with a cleaned-up header.
        QCOMPARE(rig.server.requests.first().header("Authorization"), QByteArray("Bearer tok-2"));
        for (const LoopbackHttpServer::Request &request : rig.server.requests)
            QVERIFY2(!request.raw.contains("X-Injected"), request.raw.constData());
        QTRY_COMPARE_WITH_TIMEOUT(rig.recorder.received, QStringList{"5h=12"}, 60000);
        // A token that cannot be sent must not start the usage-screen probe either; the limits
        // came from the endpoint.
        QCOMPARE(rig.gate.runs.load(), 0);
    }

    // A good fetch comes first so that there is a value to mark as stale. The 401 then adds two
    // broadcasts: the old 12 marked stale, and 77 from the usage screen. Each of the two refreshes
    // costs one request.
    void rejectedTokenMarksStaleAndFallsBack()
    {
        ClaudeRig rig("claude-rejected");
        QVERIFY(writeFile(rig.credentialsPath, credentialsDocument("tok-1")));
        rig.allowLegacyFetch();
        rig.server.script << LoopbackHttpServer::Answer{200, R"({"five_hour":{"utilization":12}})"};
        rig.service->subscribe(rig.recorder.observer());
        QTRY_COMPARE_WITH_TIMEOUT(rig.recorder.received, QStringList{"5h=12"}, 60000);

        rig.server.script << LoopbackHttpServer::Answer{401, ""};
        rig.clock.advance(10);
        rig.service->refreshNow();
        // One request (the re-read gives the same token), stale, then the screen's numbers.
        QTRY_COMPARE_WITH_TIMEOUT(rig.recorder.received, QStringList({"5h=12", "5h=12 stale", "5h=77"}), 60000);
        QCOMPARE(rig.server.requests.size(), 2);
        QCOMPARE(rig.gate.runs.load(), 1);
    }

    void newTokenInTheFileIsRetried()
    {
        ClaudeRig rig("claude-retry");
        QVERIFY(writeFile(rig.credentialsPath, credentialsDocument("tok-1")));
        rig.allowLegacyFetch();
        // The 403 is held back while the agent renews its login: the re-read finds a new token.
        LoopbackHttpServer::Answer rejected{403, ""};
        // The delay leaves time to replace the file between the arrival of the first request and
        // its rejection. Waiting for one request below makes sure tok-1 was already sent when
        // tok-2 is written.
        rejected.delayMs = 3000;
        rig.server.script << rejected << LoopbackHttpServer::Answer{200, R"({"seven_day":{"utilization":3}})"};
        rig.service->subscribe(rig.recorder.observer());
        QTRY_COMPARE_WITH_TIMEOUT(rig.server.requests.size(), 1, 60000);
        QVERIFY(writeFile(rig.credentialsPath, credentialsDocument("tok-2")));
        QTRY_COMPARE_WITH_TIMEOUT(rig.recorder.received, QStringList{"week=3"}, 60000);
        QCOMPARE(rig.server.requests.size(), 2);
        QCOMPARE(rig.server.requests[1].header("Authorization"), QByteArray("Bearer tok-2"));
        // The retry succeeded, so the rejection must not have started the usage-screen fallback as
        // well.
        QCOMPARE(rig.gate.runs.load(), 0);
    }

    void oneProbeAtATime()
    {
        StderrCapture capture;
        ClaudeRig rig("claude-one-probe");
        QVERIFY(writeFile(rig.credentialsPath, credentialsDocument("tok-1")));
        rig.allowLegacyFetch();
        rig.server.fallback.status = 500;
        // The gate is closed before subscribing, because the first failed fetch starts a probe as
        // soon as it is handled.
        rig.gate.hold();
        rig.service->subscribe(rig.recorder.observer());
        QTRY_COMPARE_WITH_TIMEOUT(rig.gate.runs.load(), 1, 60000);
        rig.clock.advance(10);
        rig.service->refreshNow();
        // Once the second failure is handled, it has started no second probe.
        QTRY_COMPARE_WITH_TIMEOUT(capture.text().count("[ClaudeLimits] usage fetch HTTP 500; skipping"), 2, 60000);
        QCOMPARE(rig.gate.runs.load(), 1);
        rig.gate.release();
        QTRY_COMPARE_WITH_TIMEOUT(rig.recorder.received, QStringList{"5h=77"}, 60000);
        // Once it returned, the next failure starts one again.
        rig.gate.screen = "Current session 78% used";
        // The screen now says 78, so the second broadcast can only come from a new run and not
        // from a repeat of the first result.
        rig.clock.advance(10);
        rig.service->refreshNow();
        QTRY_COMPARE_WITH_TIMEOUT(rig.recorder.received, QStringList({"5h=77", "5h=78"}), 60000);
        QCOMPARE(rig.gate.runs.load(), 2);
        capture.restore();
    }

    // No credentials file is written, so the reader has to turn to the keychain. Its denial counts
    // as unreadable credentials, which start the usage screen without any request to the endpoint.
    void deniedKeychainFallsBackWithoutARequest()
    {
        StderrCapture capture;
        ClaudeRig rig("claude-denied");
        rig.keychain = {ClaudeKeychainProbe::Kind::denied, {}};
        rig.allowLegacyFetch();
        rig.service->subscribe(rig.recorder.observer());
        QTRY_COMPARE_WITH_TIMEOUT(rig.recorder.received, QStringList{"5h=77"}, 60000);
        QCOMPARE(rig.server.requests.size(), 0);
        const QString text = capture.text();
        capture.restore();
        QVERIFY(text.contains("[ClaudeLimits] credentials unreadable; falling back to the CLI"));
        QVERIFY(text.contains("[ClaudeLimits] limits recovered from the CLI"));
    }

    // The counterpart of the denied case: with the rig's default notFound answer there is neither
    // a request nor a probe. The call to currentLimits makes the zero counts meaningful, since the
    // fetch decision has been taken by then.
    void missingCredentialsStartNoFallback()
    {
        ClaudeRig rig("claude-missing");
        rig.allowLegacyFetch();
        rig.service->subscribe(rig.recorder.observer());
        rig.service->currentLimits();
        QCOMPARE(rig.server.requests.size(), 0);
        QCOMPARE(rig.gate.runs.load(), 0);
    }

    void providerGoesThroughTheSharedService()
    {
        ClaudeProvider provider;
        // Compares addresses: the provider must hand out the shared service itself, not one of its
        // own.
        QCOMPARE(provider.limitsService(), static_cast<AgentLimitsService *>(ClaudeLimitsService::shared().get()));
        const QUuid session = QUuid::createUuid();
        // This case works on the process-wide registry, hence the random session id. A noted
        // status line blocks the legacy fetch; after the scratch is discarded the session's
        // verdict is back at "transcript", which shows that the provider passed the call on to the
        // registry.
        ClaudeStatusLineRegistry::shared()->noteStatusLine(session);
        QVERIFY(!ClaudeStatusLineRegistry::shared()->legacyFetchAllowed());
        provider.discardSessionScratch(session);
        QCOMPARE(toString(ClaudeStatusLineRegistry::shared()->verdict(session).source), QString("transcript"));
    }
};

QRVN_TEST(ClaudeLimitsServiceTest)
} // namespace TestFile_ClaudeLimitsServiceTest

#include "ClaudeLimitsServiceTest.moc"
