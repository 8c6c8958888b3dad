/*
 * Follows Codex limits from the sign-in file to the observer: credentials are read, a local HTTP
 * server answers the usage request, the body is decoded and mapped to two windows, and the result
 * is broadcast and cached. The mapping and the cache format are also checked alone, as pure
 * functions. The service tests write auth.json or the cache before creating the service, since it
 * may seed itself and fetch from then on. Most give it a folder of their own; the last goes
 * through the shared instance and the standard cache, whose state outlives a single test.
 */
#include "Agent/Limits/CodexLimitsService.h"
#include "Agent/Limits/CodexUsageResponse.h"
#include "Agent/Providers/CodexProvider.h"
#include "LimitsTestService.h"
#include "LoopbackHttpServer.h"
#include "Platform/BuildConstants.h"
#include "ProductIdentity.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_CodexLimitsServiceTest {
namespace {
constexpr double kNow = 1.7e9;

// Windows with their reset as whole seconds after kNow: "5h=12@600 week=40@100000000".
QString describeWithResets(const std::optional<AgentLimits> &limits)
{
    // Keeps two outcomes apart: a body that could not be decoded, and one that decoded but held no
    // window, which ends as "empty" below.
    if (!limits)
        return QStringLiteral("undecodable");
    QStringList parts;
    const std::pair<const char *, const std::optional<LimitWindow> *> windows[] = {
        {"5h", &limits->fiveHour}, {"week", &limits->weekly}};
    // The pointers lead to the optionals inside limits, so *window is the optional itself and
    // nothing is copied. The array's order fixes the order of the text.
    for (const auto &[name, window] : windows) {
        if (!*window)
            continue;
        QString part = QStringLiteral("%1=%2").arg(QLatin1String(name)).arg((*window)->usedPercent);
        // Shown relative to kNow: a reset at 1700000100 becomes @100. Rounding hides fractions of
        // a second, so cacheFormat() compares the window itself.
        if ((*window)->resetsAt)
            part += QStringLiteral("@%1").arg(qRound64((*window)->resetsAt->toMSecsSinceEpoch() / 1000.0 - kNow));
        parts << part;
    }
    // This service fills only the five-hour and weekly windows; a per-model one would appear in
    // the text and break the comparison.
    if (limits->weeklyOpus || limits->weeklySonnet)
        parts << QStringLiteral("per-model?");
    if (limits->stale)
        parts << QStringLiteral("stale");
    return parts.isEmpty() ? QStringLiteral("empty") : parts.join(' ');
}

bool writeFile(const QString &path, const QByteArray &data)
{
    // QFile doesn't create missing folders, so the parent path is made first. The result is true
    // only when the whole of data was accepted.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A missing file and an empty one look alike here, so a caller comparing two reads should
    // first check that the earlier one isn't empty.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Gives a reset both ways: 600 seconds after the time of the fetch, and as the absolute
// 1800000000, which is 100000000 after kNow. The lengths are 5 hours and 7 days in seconds.
const QByteArray kGoodBody = R"({"rate_limit":{"primary_window":{"used_percent":12,"limit_window_seconds":18000,"reset_after_seconds":600},
 "secondary_window":{"used_percent":40,"limit_window_seconds":604800,"reset_at":1800000000}}})";
}

class CodexLimitsServiceTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void mapping_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");
        QTest::newRow("five-hour by length, weekly by length, relative and absolute resets")
            << kGoodBody << "5h=12@600 week=40@100000000";
        // Without a length the position decides which window is meant.
        QTest::newRow("no lengths: primary five-hour, secondary weekly")
            << QByteArray(R"({"rate_limit":{"primary_window":{"used_percent":1},"secondary_window":{"used_percent":2}}})")
            << "5h=1 week=2";
        // Length goes before position, and a kind already taken isn't overwritten. The secondary
        // window is dropped, not moved to the free five-hour place.
        QTest::newRow("two weekly windows: the primary wins, five-hour stays empty")
            << QByteArray(R"({"rate_limit":{"primary_window":{"used_percent":1,"limit_window_seconds":604800},
                              "secondary_window":{"used_percent":2,"limit_window_seconds":604800}}})")
            << "week=1";
        // One day divides the kinds, with the limit itself on the weekly side. The primary window
        // comes out as weekly here, so the positions are swapped.
        QTest::newRow("86400 s is weekly, 86399 s is five-hour")
            << QByteArray(R"({"rate_limit":{"primary_window":{"used_percent":1,"limit_window_seconds":86400},
                              "secondary_window":{"used_percent":2,"limit_window_seconds":86399}}})")
            << "5h=2 week=1";
        QTest::newRow("reset_at wins over reset_after_seconds")
            << QByteArray(R"({"rate_limit":{"primary_window":{"used_percent":5,"reset_at":1700000100,"reset_after_seconds":7}}})")
            << "5h=5@100";
        // The clock's own time type ends in 2262; a reset after that is still ahead.
        QTest::newRow("reset far ahead stays ahead")
            << QByteArray(R"({"rate_limit":{"primary_window":{"used_percent":5,"reset_at":1e10}}})")
            << "5h=5@8300000000";
        // A reset that no date can hold costs only the reset; the percentage next to it is still
        // good and the window stays.
        QTest::newRow("reset beyond any date: none")
            << QByteArray(R"({"rate_limit":{"primary_window":{"used_percent":5,"reset_at":1e300},
                              "secondary_window":{"used_percent":6,"reset_after_seconds":1e300}}})")
            << "5h=5 week=6";
        // The secondary window stays weekly when the primary is skipped; it doesn't move up. 150
        // passes through unclamped.
        QTest::newRow("a window without used_percent is skipped")
            << QByteArray(R"({"rate_limit":{"primary_window":{"reset_at":1700000100},"secondary_window":{"used_percent":150}}})")
            << "week=150";
        QTest::newRow("nulls are absent")
            << QByteArray(R"({"rate_limit":{"primary_window":{"used_percent":3,"reset_at":null},"secondary_window":null}})")
            << "5h=3";
        // A valid object without limits is an answer with no windows, not a decoding failure.
        QTest::newRow("no rate_limit: no window") << QByteArray(R"({"plan_type":"plus"})") << "empty";
        // A wrong type fails the whole body, whereas a null or missing value costs only its own
        // window or field.
        QTest::newRow("a number as a string: undecodable")
            << QByteArray(R"({"rate_limit":{"primary_window":{"used_percent":"12"}}})") << "undecodable";
        QTest::newRow("window not an object: undecodable")
            << QByteArray(R"({"rate_limit":{"primary_window":[]}})") << "undecodable";
        QTest::newRow("not an object: undecodable") << QByteArray("[1]") << "undecodable";
    }
    void mapping()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        const std::optional<CodexUsageResponse> response = CodexUsageResponse::decode(body);
        // Decoding can fail, mapping cannot: mapToAgentLimits() always returns limits, perhaps
        // without windows. The fetch time is passed in because reset_after_seconds counts from it.
        const std::optional<AgentLimits> limits =
            response ? std::optional<AgentLimits>(CodexLimitsService::mapToAgentLimits(
                           *response, LimitsClock::fromSecondsSinceEpoch(kNow)))
                     : std::nullopt;
        QCOMPARE(describeWithResets(limits), expected);
    }

    void requestHeaders_data()
    {
        QTest::addColumn<QByteArray>("auth");
        QTest::addColumn<QStringList>("expectedHeaders");
        const QString agent = QStringLiteral("User-Agent: quorvane/") + BuildConstants::version;
        QTest::newRow("with account id")
            << QByteArray(R"({"tokens":{"access_token":"tok-1","account_id":"acc-9"}})")
            << QStringList{"Authorization: Bearer tok-1", "Accept: application/json", "ChatGPT-Account-Id: acc-9", agent};
        // An empty id counts as none; the header is left out, not sent without a value.
        QTest::newRow("empty account id sends none")
            << QByteArray(R"({"tokens":{"access_token":"tok-1","account_id":""}})")
            << QStringList{"Authorization: Bearer tok-1", "Accept: application/json", agent};
        QTest::newRow("no account id")
            << QByteArray(R"({"tokens":{"access_token":"tok-1"}})")
            << QStringList{"Authorization: Bearer tok-1", "Accept: application/json", agent};
    }
    void requestHeaders()
    {
        QFETCH(QByteArray, auth);
        QFETCH(QStringList, expectedHeaders);
        // The data tag goes into the folder name, so each row has its own auth.json and cache and
        // isn't seeded with limits stored by another row.
        const QString dir = TestHome::makeDir(QStringLiteral("codex-headers-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
        QVERIFY(writeFile(dir + "/auth.json", auth));
        LoopbackHttpServer server;
        server.fallback.body = kGoodBody;
        ManualLimitsClock clock(kNow);
        auto service = CodexLimitsService::create(CodexCredentialsReader(dir + "/auth.json"), nullptr,
                                                  CodexLimitsCache(dir + "/codex_limits.json"),
                                                  clock.function(), server.origin());
        BroadcastRecorder recorder;
        service->subscribe(recorder.observer());
        // Nothing calls refreshNow() here, so creating the service and subscribing must be enough
        // to start the fetch. Once the result has been broadcast, the request is sure to be in the
        // server's list.
        QTRY_COMPARE_WITH_TIMEOUT(recorder.received, QStringList{"5h=12 week=40"}, 60000);
        QCOMPARE(server.requests.size(), 1);
        const LoopbackHttpServer::Request &request = server.requests.first();
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.path, QByteArray("/backend-api/wham/usage"));
        // Ours in the order set; Qt's own (Host, Connection, ...) may stand between.
        QStringList ours;
        for (const QByteArray &line : request.headerLines) {
            const QByteArray name = line.left(line.indexOf(':'));
            // Names are compared with their exact case, so a header spelled differently would drop
            // out of the list and fail the comparison.
            if (name == "Authorization" || name == "Accept" || name == "ChatGPT-Account-Id" || name == "User-Agent")
                ours << QString::fromUtf8(line);
        }
        QCOMPARE(ours, expectedHeaders);
    }

    // Whoever can write the agent's auth.json (its sandboxed workers can reach its folder)
    // must not get header fields, or a request of their own, into ours.
    void valueThatCannotBeAHeaderIsNeverSent_data()
    {
        QTest::addColumn<QByteArray>("auth");
        // In the raw string \r\n is a JSON escape, so the token holds a real carriage return and
        // line feed only after decoding.
        QTest::newRow("token with CR LF")
            << QByteArray(R"({"tokens":{"access_token":"tok\r\nX-Injected: 1","account_id":"acc-9"}})");
        QTest::newRow("token with a bare LF") << QByteArray(R"({"tokens":{"access_token":"tok\nX-Injected: 1"}})");
        // The token is usable in this row, yet the request must still be held back: a bad account
        // id isn't simply left out as an empty one is.
        QTest::newRow("account id with CR LF")
            << QByteArray(R"({"tokens":{"access_token":"tok-1","account_id":"acc\r\nX-Injected: 1"}})");
        QTest::newRow("account id with a whole second request")
            << QByteArray(R"({"tokens":{"access_token":"tok-1","account_id":"acc\r\n\r\nGET /x HTTP/1.1\r\nX-Injected: 1"}})");
    }
    void valueThatCannotBeAHeaderIsNeverSent()
    {
        QFETCH(QByteArray, auth);
        const QString dir = TestHome::makeDir(QStringLiteral("codex-header-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
        QVERIFY(writeFile(dir + "/auth.json", auth));
        LoopbackHttpServer server;
        server.fallback.body = kGoodBody;
        ManualLimitsClock clock(kNow);
        auto service = CodexLimitsService::create(CodexCredentialsReader(dir + "/auth.json"), nullptr,
                                                  CodexLimitsCache(dir + "/codex_limits.json"),
                                                  clock.function(), server.origin());
        BroadcastRecorder recorder;
        service->subscribe(recorder.observer());
        service->currentLimits(); // the first fetch decision has been taken

        // The agent signs in again: its real token is the first thing sent.
        QVERIFY(writeFile(dir + "/auth.json", R"({"tokens":{"access_token":"tok-2","account_id":"acc-2"}})"));
        clock.advance(10);
        // The credentials must be read again for each fetch; a service that kept the first ones
        // would go on refusing and the wait below would run out.
        service->refreshNow();
        QTRY_VERIFY_WITH_TIMEOUT(!server.requests.isEmpty(), 60000);
        // Any request made with the first sign-in, even one without the bad field, would stand
        // first in the list and not carry tok-2.
        QCOMPARE(server.requests.first().header("Authorization"), QByteArray("Bearer tok-2"));
        QCOMPARE(server.requests.first().header("ChatGPT-Account-Id"), QByteArray("acc-2"));
        for (const LoopbackHttpServer::Request &request : server.requests)
            QVERIFY2(!request.raw.contains("X-Injected"), request.raw.constData());
        QTRY_COMPARE_WITH_TIMEOUT(recorder.received, QStringList{"5h=12 week=40"}, 60000);
    }

    void noCredentialsNoRequest()
    {
        const QString dir = TestHome::makeDir(QStringLiteral("codex-none"));
        LoopbackHttpServer server;
        // No auth.json and no cache file are written in this folder, so there is neither anything
        // to ask with nor anything to seed from.
        auto service = CodexLimitsService::create(CodexCredentialsReader(dir + "/auth.json"), nullptr,
                                                  CodexLimitsCache(dir + "/codex_limits.json"), {}, server.origin());
        service->refreshNow();
        QVERIFY(!service->currentLimits());
        QCOMPARE(server.requests.size(), 0);
    }

    void fetchWritesTheCacheOnlyWithWindows()
    {
        const QString dir = TestHome::makeDir(QStringLiteral("codex-fetch-cache"));
        QVERIFY(writeFile(dir + "/auth.json", R"({"tokens":{"access_token":"tok"}})"));
        const QString cachePath = dir + "/codex_limits.json";
        LoopbackHttpServer server;
        // The answers are used in order: the first has windows, and the second is a success that
        // holds none.
        server.script << LoopbackHttpServer::Answer{200, kGoodBody}
                      << LoopbackHttpServer::Answer{200, R"({"rate_limit":null})"};
        ManualLimitsClock clock(kNow);
        auto service = CodexLimitsService::create(CodexCredentialsReader(dir + "/auth.json"), nullptr,
                                                  CodexLimitsCache(cachePath), clock.function(), server.origin());
        BroadcastRecorder recorder;
        service->subscribe(recorder.observer());
        QTRY_COMPARE_WITH_TIMEOUT(recorder.received.size(), 1, 60000);
        // Read right after the broadcast is seen, so the file has to be written by then, not at
        // some later time.
        const QByteArray written = readFile(cachePath);
        const auto entry = CodexLimitsCache::decode(written);
        QVERIFY(entry);
        // The fetched limits were broadcast as fresh; "stale" comes from decode(), which marks
        // whatever it reads from a file.
        QCOMPARE(describeWithResets(entry->limits), QString("5h=12@600 week=40@100000000 stale"));
        // The manual clock hasn't been advanced yet, so the stored fetch time must be kNow.
        // QCOMPARE allows doubles a relative difference of about 1e-12, here some 2 milliseconds.
        QCOMPARE(LimitsClock::secondsSinceEpoch(entry->fetchedAt), kNow);

        clock.advance(10);
        service->refreshNow();
        QTRY_COMPARE_WITH_TIMEOUT(recorder.received.size(), 2, 60000);
        // Observers are told that there are no windows, but the last useful reading stays on disk,
        // byte for byte, for the next start.
        QCOMPARE(recorder.received.last(), QString("empty"));
        QCOMPARE(readFile(cachePath), written);
    }

    void cacheFormat()
    {
        AgentLimits limits;
        // A quarter of a second is exact in binary and in whole milliseconds (1700003600250), so
        // the trip through QDateTime and JSON loses nothing.
        const double reset = 1700003600.25;
        limits.fiveHour = LimitWindow{12.5, QDateTime::fromMSecsSinceEpoch(qint64(reset * 1000), Qt::UTC)};
        limits.weeklySonnet = LimitWindow{3, std::nullopt}; // not stored
        const auto bytes = CodexLimitsCache::encode(limits, LimitsClock::fromSecondsSinceEpoch(1700000000.5));
        QVERIFY(bytes);
        const QJsonObject object = QJsonDocument::fromJson(*bytes).object();
        // weeklySonnet is set but must not appear, and the absent weekly window leaves no key, not
        // even a null.
        QCOMPARE(object.keys(), QStringList({"fetched_at", "five_hour"}));
        QCOMPARE(object.value("fetched_at").toDouble(), 1700000000.5);
        QCOMPARE(object.value("five_hour").toObject().value("resets_at").toDouble(), reset);
        QCOMPARE(object.value("five_hour").toObject().value("used_percent").toDouble(), 12.5);
        QVERIFY(bytes->contains("\n    \"fetched_at\"")); // pretty-printed, sorted
        QVERIFY(bytes->indexOf("fetched_at") < bytes->indexOf("five_hour"));
        const auto back = CodexLimitsCache::decode(*bytes);
        QVERIFY(back);
        QVERIFY(back->limits.stale);
        // Compares percentage and reset together, so the fraction of a second must survive as
        // well.
        QCOMPARE(back->limits.fiveHour, limits.fiveHour);
        QVERIFY(!back->limits.weeklySonnet);

        // Per-model windows alone are written with the fetch time only.
        AgentLimits perModel;
        perModel.weeklyOpus = LimitWindow{1, std::nullopt};
        // A file with the fetch time alone can be written but not read back: decode() refuses it,
        // as the first row of cacheDecodeRefuses_data() shows.
        QCOMPARE(QJsonDocument::fromJson(*CodexLimitsCache::encode(perModel, {})).object().keys(),
                 QStringList{"fetched_at"});
        // With no window at all there is nothing to write, and encode() returns no bytes.
        // fetchWritesTheCacheOnlyWithWindows() and emptyLimitsKeepThePreviousFile() rely on this.
        QVERIFY(!CodexLimitsCache::encode(AgentLimits{}, {}));
    }

    void cacheDecodeRefuses_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("only fetched_at") << QByteArray(R"({"fetched_at":1})");
        // Stricter than the server's answer, where a window without used_percent is just skipped:
        // here one bad window refuses the file, although five_hour is good.
        QTest::newRow("weekly without used_percent")
            << QByteArray(R"({"fetched_at":1,"five_hour":{"used_percent":1},"weekly":{"resets_at":2}})");
        QTest::newRow("no fetched_at") << QByteArray(R"({"five_hour":{"used_percent":1}})");
        QTest::newRow("wrong type") << QByteArray(R"({"fetched_at":"1","five_hour":{"used_percent":1}})");
        QTest::newRow("not json") << QByteArray("{\"fetched_at\":");
    }
    void cacheDecodeRefuses()
    {
        QFETCH(QByteArray, data);
        QVERIFY(!CodexLimitsCache::decode(data));
    }

    // The fetch time is kept in the clock's own type, which ends in 2262: a time past
    // either end stays at that end rather than coming back from the other one.
    void cacheFetchTime_data()
    {
        QTest::addColumn<double>("fetchedAt");
        QTest::addColumn<int>("expected"); // -1 the clock's first time, 0 the time itself, 1 its last
        QTest::newRow("an ordinary time") << 1700000000.5 << 0;
        // The clock's 64-bit count of nanoseconds ends near 9.2e9 seconds, so 1e12 can't be
        // converted and has to be limited first.
        QTest::newRow("past the clock's end") << 1e12 << 1;
        QTest::newRow("before the clock's start") << -1e12 << -1;
    }
    void cacheFetchTime()
    {
        QFETCH(double, fetchedAt);
        QFETCH(int, expected);
        // Seventeen significant digits are enough to bring any double back unchanged from its
        // text, so a difference below can't come from writing the number.
        const QByteArray data = R"({"fetched_at":)" + QByteArray::number(fetchedAt, 'g', 17)
                                + R"(,"five_hour":{"used_percent":1}})";
        const auto entry = CodexLimitsCache::decode(data);
        QVERIFY(entry);
        if (expected == 0)
            QCOMPARE(LimitsClock::secondsSinceEpoch(entry->fetchedAt), fetchedAt);
        else
            QVERIFY(entry->fetchedAt == (expected > 0 ? LimitsTime::max() : LimitsTime::min()));
    }

    void emptyLimitsKeepThePreviousFile()
    {
        // The folder sub isn't made here, so save() has to create it before it can write.
        const QString path = TestHome::makeDir("codex-cache-keep") + "/sub/codex_limits.json";
        const CodexLimitsCache cache(path);
        cache.save(fiveHourLimits(7), LimitsClock::fromSecondsSinceEpoch(kNow));
        const QByteArray first = readFile(path);
        QVERIFY(!first.isEmpty());
        // The fetch time differs by 5 seconds, so a rewrite with the old windows and the new time
        // would show up in the bytes too.
        cache.save(AgentLimits{}, LimitsClock::fromSecondsSinceEpoch(kNow + 5));
        QCOMPARE(readFile(path), first);
    }

    void seededStaleFromTheCache()
    {
        const QString dir = TestHome::makeDir(QStringLiteral("codex-seed"));
        const CodexLimitsCache cache(dir + "/codex_limits.json");
        // Half a second is exact as a double, so the time read back from the file can be compared
        // with == below.
        const LimitsTime fetchedAt = LimitsClock::fromSecondsSinceEpoch(kNow - 100.5);
        cache.save(fiveHourLimits(33), fetchedAt);
        LoopbackHttpServer server;
        auto service = CodexLimitsService::create(CodexCredentialsReader(dir + "/auth.json"), nullptr, cache,
                                                  {}, server.origin());
        // Without auth.json no fetch can replace the seed, so the value is the cached one, still
        // marked stale.
        QCOMPARE(describeLimits(service->currentLimits()), QString("5h=33 stale"));
        QCOMPARE(service->lastSuccessfulFetch(), std::optional<LimitsTime>(fetchedAt));
        // A rollout reading from before the cached fetch is older news.
        service->adoptExternalLimits(fiveHourLimits(1), fetchedAt - std::chrono::seconds(1), false);
        QCOMPARE(describeLimits(service->currentLimits()), QString("5h=33 stale"));
    }

    // The shared service may have been made by a test before this one, so its limits come
    // both through the cache it seeds from and as an outside reading.
    void providerGoesThroughTheSharedService()
    {
        // Saved before shared() is first used in this test: if the service is only created now, it
        // seeds itself from this file.
        CodexLimitsCache::standard().save(fiveHourLimits(21), LimitsClock::systemNow());
        QFile::remove(QDir::homePath() + "/.codex/auth.json");
        CodexProvider provider;
        // QCOMPARE needs both sides to have the same type, so the shared service is cast to the
        // base class. Equal pointers mean that the provider made no service of its own.
        QCOMPARE(provider.limitsService(), static_cast<AgentLimitsService *>(CodexLimitsService::shared().get()));
        CodexLimitsService::shared()->adoptExternalLimits(fiveHourLimits(21), LimitsClock::systemNow(), true);
        // The adopted reading may take effect only after the event loop has run, hence the wait.
        // Both routes carry 21, so it doesn't matter which one supplied the value.
        QTRY_COMPARE(describeLimits(CodexLimitsService::shared()->currentLimits()), QString("5h=21 stale"));
        QVERIFY(provider.isLoggedIn()); // from those limits, without auth.json
        QCOMPARE(describeLimits(CodexLimitsService::shared()->currentLimits()), QString("5h=21 stale"));
        provider.refreshLimits(); // no credentials: nothing is asked, nothing changes
        QCOMPARE(describeLimits(CodexLimitsService::shared()->currentLimits()), QString("5h=21 stale"));
    }
};

QRVN_TEST(CodexLimitsServiceTest)
} // namespace TestFile_CodexLimitsServiceTest

#include "CodexLimitsServiceTest.moc"
