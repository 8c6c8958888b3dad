/*
 * Checks what a host tells its clients about usage limits and login links, going from pure
 * functions on fixed input up to a running agent process. The later tests build a Host, change its
 * sessions through their manager and read back the events that the recording peer collected;
 * taking events by name removes them, so a count covers what came since the last take. Limits
 * reach the runtime by two ways: sessions that report a usage change, and the seedLimits callback,
 * which a test may replace. The stall test also needs a shared AuthStallCoordinator, installed
 * before its Host exists and withdrawn after that Host is gone.
 */
#include "FakeAgentProvider.h"
#include "FakeLimitsService.h"
#include "HostWire.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "../Agent/ManualScheduler.h"

#include "Agent/Limits/CodexLimitsCache.h"
#include "Agent/Limits/CodexLimitsService.h"
#include "Agent/Providers/ShellProvider.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "AuthStallCoordinator.h"
#include "Host/HostLimitsWire.h"
#include "Host/HostParityState.h"
#include "Host/HostProject.h"
#include "Orchestration/OrchestrationHosts.h"
#include "Session.h"
#include "SessionManager.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

namespace TestFile_HostParityTest {

namespace {
// The 250 ms are deliberate: the wire carries seconds as a number, so this becomes 1767225600.25.
// A quarter is exact in binary, which lets the expected objects be compared for equality.
const QDateTime kReset = QDateTime::fromMSecsSinceEpoch(1767225600250, Qt::UTC);

// Fills the five-hour window and leaves the weekly ones absent, so two results differ by
// percentage, reset time or stale flag alone.
AgentLimits limits(double fiveHour, std::optional<QDateTime> reset = std::nullopt, bool stale = false)
{
    AgentLimits value;
    value.fiveHour = LimitWindow{fiveHour, reset};
    value.stale = stale;
    return value;
}

// QJsonDocument parses an array or an object at the top level, not a bare value. The brackets make
// any value parseable: null becomes [null], and element 0 is the null itself.
QJsonValue json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray("[") + text + "]").array().at(0);
}

// A host runtime whose limit services know nothing unless a test says otherwise.
struct Host : HostTestRuntime
{
    explicit Host(const QString &name)
        : HostTestRuntime(name)
    {
        manager();
        // Replaced after the runtime exists, so limits.get has no service numbers to add.
        // limitsGet assigns this callback again with services of its own.
        runtime.parity().seedLimits = [] { return std::map<QString, AgentLimits>(); };
    }

    // A session of the agent with this id, without a process.
    Session *add(const QString &agentId)
    {
        // The agent id is also the account that limits are kept under, so two sessions added with
        // the same id share one set of limits.
        auto agent = std::make_shared<FakeAgentProvider>();
        agent->agentId = agentId;
        auto *session = new Session(agentId + "-tab", std::nullopt, agent);
        // The session is built by hand instead of by createSession, so its manager has to be set
        // here. The host ignores reports from a session whose manager is another one, as
        // limitsUpdated checks.
        session->setManager(manager());
        manager()->registerSession(session, false, false);
        return session;
    }
    // A session running this command in a terminal of 80 columns.
    Session *launch(const QString &command, AgentRegistry::ProviderRef agent = nullptr)
    {
        // Without a provider the command runs under the id "claude", so the host treats whatever
        // script it is as an agent. With a provider given, the command argument is not used.
        if (!agent) {
            auto fake = std::make_shared<FakeAgentProvider>();
            fake->agentId = "claude";
            fake->launchCommand = command;
            agent = fake;
        }
        SessionManager::CreateOptions options;
        options.activate = false;
        Session *session = manager()->createSession(agent, options);
        // The width decides where a long link wraps, and so how many rows the link finder has to
        // join. A missing session or view is passed on to the caller, which must check both.
        if (session && session->terminalView())
            session->terminalView()->resizeHeadless(80, 24);
        return session;
    }
};

// The real Codex service, seeded from its cache file, and a Claude service a test fills.
struct Services
{
    // Holds no limits until a test calls broadcast on it.
    std::shared_ptr<FakeLimitsService> claude = std::make_shared<FakeLimitsService>();
    std::shared_ptr<CodexLimitsService> codex;

    Services(const QString &dir, const std::optional<AgentLimits> &cached)
    {
        // The cache is written before the service is created, because the service takes its first
        // numbers from this file. Without a cached value no file is written and the service has
        // nothing to list.
        const CodexLimitsCache cache(dir + "/codex_limits.json");
        if (cached)
            cache.save(*cached, LimitsClock::systemNow());
        codex = CodexLimitsService::create(CodexCredentialsReader(dir + "/auth.json"), nullptr, cache);
    }
    HostParityState::Seed seed() const
    {
        // The callback holds its own shared pointers, so both services outlive this struct for as
        // long as the host keeps the seed. Capturing this instead would dangle once a Services
        // object in an inner scope ends.
        return [claude = claude, codex = codex] { return HostParityState::seedFrom(claude.get(), codex.get()); };
    }
};
} // namespace

class HostParityTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The wire form read back: windows need a numeric percentage, a reset time needs to be
    // a usable number, and anything but an object is no limits at all.
    void decode_data()
    {
        QTest::addColumn<QJsonValue>("value");
        // Two kinds of nothing are kept apart here: no value at all when the input is not an
        // object, and a default AgentLimits when it is an object without a usable window.
        QTest::addColumn<std::optional<AgentLimits>>("expected");
        AgentLimits only42;
        only42.fiveHour = LimitWindow{42, std::nullopt};
        QTest::newRow("five hours only") << json(R"({"five_hour": {"used_percent": 42}})")
                                         << std::optional<AgentLimits>(only42);
        // Percentages are taken as they come: 0 is a real window and 250 is not cut to 100. The
        // text "soon" costs the Opus window its reset time but not the window.
        AgentLimits all;
        all.fiveHour = LimitWindow{1.5, kReset};
        all.weekly = LimitWindow{0, std::nullopt};
        all.weeklyOpus = LimitWindow{100, std::nullopt};
        all.weeklySonnet = LimitWindow{250, kReset};
        all.stale = true;
        QTest::newRow("every window")
            << json(R"({"five_hour": {"used_percent": 1.5, "resets_at": 1767225600.25}, "weekly": {"used_percent": 0},
                        "weekly_opus": {"used_percent": 100, "resets_at": "soon"},
                        "weekly_sonnet": {"used_percent": 250, "resets_at": 1767225600.25}, "stale": true})")
            << std::optional<AgentLimits>(all);
        // Both windows fail for want of a numeric percentage, one because it is text and the other
        // because the key is missing. The result is still an object's result, with no window in
        // it.
        QTest::newRow("percentage as text drops the window")
            << json(R"({"weekly": {"used_percent": "5"}, "five_hour": {}})") << std::optional<AgentLimits>(AgentLimits());
        // A stale flag that is not a boolean reads as false, so this equals the default value.
        QTest::newRow("window not an object") << json(R"({"weekly": 5, "stale": "yes"})")
                                              << std::optional<AgentLimits>(AgentLimits());
        // 1e300 is a valid JSON number, but as milliseconds it is far beyond a 64-bit integer. The
        // reset time is dropped and the 3 percent stay.
        QTest::newRow("reset time past any date")
            << json(R"({"five_hour": {"used_percent": 3, "resets_at": 1e300}})")
            << std::optional<AgentLimits>(limits(3));
        QTest::newRow("empty object") << json("{}") << std::optional<AgentLimits>(AgentLimits());
        QTest::newRow("array") << json("[1]") << std::optional<AgentLimits>();
        QTest::newRow("text") << json(R"("five_hour")") << std::optional<AgentLimits>();
        QTest::newRow("null") << json("null") << std::optional<AgentLimits>();
        // Undefined is what QJsonObject::value returns for a missing key, so a lookup can be
        // handed to decode without a check first.
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << std::optional<AgentLimits>();
    }
    void decode()
    {
        QFETCH(QJsonValue, value);
        QFETCH(std::optional<AgentLimits>, expected);
        QVERIFY(HostLimitsWire::decode(value) == expected);
    }

    // Encoding leaves absent windows out and reads back as the same value.
    void encodeRoundTrip()
    {
        AgentLimits full;
        full.fiveHour = LimitWindow{12.345, kReset};
        // The odd times travel as 0.001 and 4102444800.999 seconds. Neither fraction is exact in a
        // double, so decoding has to land on the same millisecond again for the values to be
        // equal. The -1 shows that a negative percentage passes unchanged as well.
        full.weekly = LimitWindow{-1, QDateTime::fromMSecsSinceEpoch(1, Qt::UTC)};
        full.weeklyOpus = LimitWindow{0, std::nullopt};
        full.weeklySonnet = LimitWindow{99.999, QDateTime::fromMSecsSinceEpoch(4102444800999, Qt::UTC)};
        full.stale = true;
        AgentLimits none;
        for (const AgentLimits &value : {full, none, limits(50, kReset), limits(7, std::nullopt, true)})
            QVERIFY(HostLimitsWire::decode(HostLimitsWire::encode(value)) == value);
        // The stale key is written even when false, whereas missing windows and reset times leave
        // no key. That is why the empty value below still encodes to an object with one entry.
        QCOMPARE(HostLimitsWire::encode(limits(42, kReset)),
                 (QJsonObject{{"stale", false}, {"five_hour", QJsonObject{{"used_percent", 42}, {"resets_at", 1767225600.25}}}}));
        QCOMPARE(HostLimitsWire::encode(none), (QJsonObject{{"stale", false}}));
    }

    // "limits.updated" goes out exactly when an account's limits change: a window, its
    // reset time or the stale flag; never for a repeat or for limits without a window.
    void limitsUpdated()
    {
        Host host("parity-updates");
        Session *claude = host.add("claude");
        Session *claude2 = host.add("claude");
        Session *codex = host.add("codex");
        // Stores the value first and posts the change second: the notice carries no numbers, so a
        // listener has to read them from the session at that moment.
        const auto report = [](Session *session, const std::optional<AgentLimits> &value) {
            session->setLimits(value);
            session->postChange(Session::sessionUsageDidChange);
        };
        // Drops whatever adding the three sessions sent, so that the counts below come from the
        // reports alone.
        host.peer->sent.clear();

        report(claude, AgentLimits());
        QCOMPARE(host.peer->take("limits.updated").size(), 0);
        report(claude, limits(10));
        QList<QJsonObject> sent = host.peer->take("limits.updated");
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().value("agent"), QJsonValue("claude"));
        QCOMPARE(sent.first().value("limits").toObject(), HostLimitsWire::encode(limits(10)));
        // The time is in seconds since the epoch, like the reset times. Five seconds of slack
        // cover a slow machine.
        QVERIFY(qAbs(sent.first().value("observed_at").toDouble() - QDateTime::currentMSecsSinceEpoch() / 1000.0) < 5);

        report(claude2, limits(10)); // another session, same account, same numbers
        QCOMPARE(host.peer->take("limits.updated").size(), 0);
        // The percentage stays at 10 in this report and the next. First the reset time is new,
        // then the stale flag, and each is enough for one event.
        report(claude, limits(10, kReset));
        QCOMPARE(host.peer->take("limits.updated").size(), 1);
        report(claude, limits(10, kReset, true));
        QCOMPARE(host.peer->take("limits.updated").size(), 1);
        // This report and the codex one are read by a single take. One event in total, and that
        // for codex, proves that missing limits sent nothing.
        report(claude, std::nullopt); // gone limits clear nothing
        report(codex, limits(70));
        sent = host.peer->take("limits.updated");
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().value("agent"), QJsonValue("codex"));

        // The session record carries the parity keys.
        claude->setLimits(limits(10, kReset, true));
        claude->setContextTokens(1200);
        claude->setContextWindowSize(200000);
        const QJsonObject record = HostRuntime::sessionInfo(*claude, host.project);
        QCOMPARE(record.value("limits").toObject(), HostLimitsWire::encode(limits(10, kReset, true)));
        QCOMPARE(record.value("context_tokens"), QJsonValue(1200));
        QCOMPARE(record.value("context_window"), QJsonValue(200000));
        QVERIFY(!record.contains("login_url"));
        // The record follows the session itself, not what the host remembers for the account: the
        // key goes as soon as no window is left, while limitsList below still has an entry for
        // claude.
        claude->setLimits(AgentLimits());
        QVERIFY(!HostRuntime::sessionInfo(*claude, host.project).contains("limits"));

        // A manager that is not the host's names no session.
        SessionManager other;
        auto *stranger = new Session("s", std::nullopt, std::make_shared<FakeAgentProvider>());
        stranger->setManager(&other);
        other.registerSession(stranger, false, false);
        report(stranger, limits(1));
        QCOMPARE(host.peer->take("limits.updated").size(), 0);

        // Three sessions of this host reported for two accounts, and the stranger's report left no
        // entry, so two are listed, claude before codex.
        const QJsonArray listed = host.runtime.parity().limitsList();
        QCOMPARE(listed.size(), 2);
        QCOMPARE(listed.at(0).toObject().value("agent"), QJsonValue("claude"));
        QCOMPARE(listed.at(1).toObject().value("limits").toObject(), HostLimitsWire::encode(limits(70)));
    }

    // "limits.get" lists what the host's own limit services know, seeded afresh on every
    // call, in agent order; an account a session reported wins over the service's.
    void limitsGet()
    {
        const QString dir = TestHome::makeDir("parity-get");
        Host host("parity-get-host");
        // Goes through the same handle call as a client's request. std::get throws if the answer
        // holds anything but a result object, so a refused request cannot pass for an empty list.
        const auto get = [&host] {
            const HostAnswer answer = host.runtime.handle("limits.get", {{"op", "limits.get"}}, host.peer);
            return std::get<QJsonObject>(answer).value("limits").toArray();
        };
        {
            // These services go out of scope before the seed is replaced below; the callback's own
            // pointers keep them alive until then.
            Services none(dir + "/none", std::nullopt);
            host.runtime.parity().seedLimits = none.seed();
            QCOMPARE(get(), QJsonArray());
        }
        Services services(dir, limits(33));
        services.claude->broadcast(limits(5, kReset));
        host.runtime.parity().seedLimits = services.seed();
        // Taken after both services were filled and before the request, so it separates the time
        // of the numbers from the time of the question.
        const double before = QDateTime::currentMSecsSinceEpoch() / 1000.0;
        QJsonArray listed = get();
        QCOMPARE(listed.size(), 2);
        QCOMPARE(listed.at(0).toObject().value("agent"), QJsonValue("claude"));
        QCOMPARE(listed.at(0).toObject().value("limits").toObject(), HostLimitsWire::encode(limits(5, kReset)));
        QCOMPARE(listed.at(1).toObject().value("agent"), QJsonValue("codex"));
        // The cache's numbers come back stale, as the service holds them.
        QCOMPARE(listed.at(1).toObject().value("limits").toObject(), HostLimitsWire::encode(limits(33, std::nullopt, true)));
        // The codex numbers were cached before this mark, so the listed time is that of the call
        // and not of the cache. The 0.001 allows for a millisecond lost in converting.
        QVERIFY(listed.at(1).toObject().value("observed_at").toDouble() >= before - 0.001);
        // Seeded numbers are used for the answer and not stored. If they were kept here, they
        // would count as session reports and hide later service values.
        QVERIFY(host.runtime.parity().accountLimits.empty());

        Session *codex = host.add("codex");
        // The service still says 33 for codex. The session's 80 replaces it within the same entry,
        // so the list stays at two.
        codex->setLimits(limits(80));
        codex->postChange(Session::sessionUsageDidChange);
        listed = get();
        QCOMPARE(listed.size(), 2);
        QCOMPARE(listed.at(1).toObject().value("limits").toObject(), HostLimitsWire::encode(limits(80)));
    }

    // The link finder on screens as agents print them.
    void loginLink_data()
    {
        QTest::addColumn<QStringList>("screen");
        QTest::addColumn<int>("cols");
        // Tells the finder that the session is already known to wait for a login, which stands in
        // for a sign-in phrase on the screen.
        QTest::addColumn<bool>("stalled");
        QTest::addColumn<QString>("expected");
        const QString oauth = "https://auth.example.test/oauth/authorize?x=1";
        QTest::newRow("link without a phrase") << QStringList{"Open " + oauth + "."} << 80 << false << "";
        QTest::newRow("phrase in any case") << QStringList{"Open " + oauth + ".", "PASTE CODE here"} << 80 << false
                                            << oauth;
        QTest::newRow("stalled needs no phrase") << QStringList{"(" + oauth + ")"} << 80 << true << oauth;
        // The link has 90 characters. After the 9 of "sign in: ", 21 fill the first row of 30
        // columns, then come 30, 30 and a last 9. A row filled to its edge is what lets the next
        // one continue the link.
        const QString wrapped = "https://x.test/oauth/authorize?client_id=abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklm";
        QTest::newRow("three full-width lines")
            << QStringList{"sign in: " + wrapped.left(21), wrapped.mid(21, 30), wrapped.mid(51, 30), wrapped.mid(81),
                           ""}
            << 30 << false << wrapped;
        QTest::newRow("continuation with a space ends it")
            << QStringList{"sign in: " + wrapped.left(21), wrapped.mid(21, 20) + " and more", "x"} << 30 << false
            << wrapped.left(21);
        // The rest of the link stands right below the blank row and must not be reached across it.
        QTest::newRow("blank continuation ends it")
            << QStringList{"sign in: " + wrapped.left(21), "   ", wrapped.mid(21)} << 30 << false << wrapped.left(21);
        // The phrase "log in" is there and the session is stalled, yet nothing is found: the link
        // itself has to look like a login.
        QTest::newRow("documentation link never counts")
            << QStringList{"log in at https://docs.example.test/getting-started"} << 80 << true << "";
        QTest::newRow("eleven characters never count") << QStringList{"https://abc"} << 80 << true << "";
        // Scheme and login word alone, 13 characters, are enough; no path is needed.
        QTest::newRow("shortest login link") << QStringList{"https://oauth"} << 80 << true << "https://oauth";
        // Both links would do on their own, so this row fixes the choice between them: the search
        // prefers the later row.
        QTest::newRow("the lower of two")
            << QStringList{"sign in", "https://a.example.test/login/one", "https://b.example.test/device/two"} << 80
            << false << "https://b.example.test/device/two";
        // Three links, each ended by another character: the box line, the double quote and the
        // angle bracket. Two stand on the same lower row, and there the one further right wins.
        QTest::newRow("box, quote and angle cut the link")
            << QStringList{QString::fromUtf8("\u2502 https://a.example.test/signin?x=1\u2502 log in"),
                           "\"https://b.example.test/auth/x\" > https://c.example.test/sign-in>'", ""}
            << 80 << false << "https://c.example.test/sign-in";
        // The whole run of closing marks after the x is stripped, not just the last one. The
        // hyphenated "sign-in" serves as the phrase, since the session is not stalled.
        QTest::newRow("trailing punctuation") << QStringList{"sign-in: https://a.example.test/oauth/x]);:,.'"} << 80
                                              << false << "https://a.example.test/oauth/x";
    }
    void loginLink()
    {
        QFETCH(QStringList, screen);
        QFETCH(int, cols);
        QFETCH(bool, stalled);
        QFETCH(QString, expected);
        const std::optional<QString> found = HostLoginURL::extract(screen, cols, stalled);
        // No link and an empty text are folded together here, so "" in the table means that
        // nothing was found.
        QCOMPARE(found.value_or(QString()), expected);
        // This check decides whether new output is worth a scan. It matches lower case anywhere in
        // the text, without needing a colon or slashes after it.
        QCOMPARE(HostParityState::containsHTTP("xx http"), true);
        QCOMPARE(HostParityState::containsHTTP("HTTP"), false);
    }

    // Output is looked at only while a link shows, the session is stalled or the output
    // mentions http, and a burst of it queues one scan.
    void outputWatch()
    {
        Host host("parity-output");
        HostParityState &parity = host.runtime.parity();
        const QUuid id = host.add("claude")->id();
        // None of the three reasons to look applies yet: no link is known, the session is not
        // stalled and the text has no http.
        parity.noteOutput(id, "plain text");
        QVERIFY(parity.scanScheduled.isEmpty());
        // The three calls run without a return to the event loop, so the first scan is still
        // pending when the others arrive. The set keeps one entry for the session.
        for (int i = 0; i < 3; ++i)
            parity.noteOutput(id, "see http");
        QCOMPARE(parity.scanScheduled, QSet<QUuid>{id});
        // Waiting runs the event loop, which lets the scan happen and clear its entry. The session
        // has no process, so the scan must cope with having nothing to show.
        QTRY_VERIFY(parity.scanScheduled.isEmpty());
        // Set directly, without a coordinator, so that the stall is the sole difference from the
        // first call with the same text.
        parity.lastStalled.insert(id, true);
        parity.noteOutput(id, "plain text");
        QCOMPARE(parity.scanScheduled, QSet<QUuid>{id});
        QTRY_VERIFY(parity.scanScheduled.isEmpty());
    }

    // An agent stalled on its login through the coordinator: clients hear the stall and
    // the link from its screen, its record carries the link, and the link goes when it
    // scrolls away or the screen shows only documentation. A shell is never scanned.
    void loginStall()
    {
        // The coordinator's timers go to this scheduler. The test never advances it, so what the
        // coordinator does comes from the explicit calls below.
        ManualScheduler timers;
        AuthStallCoordinator::Dependencies deps;
        deps.now = [] { return QDateTime::currentDateTimeUtc(); };
        deps.scheduler = timers.scheduler();
        deps.notify = [](const QString &, const QString &, const QString &) {};
        deps.sessions = &OrchestrationHosts::allSessions;
        AuthStallCoordinator coordinator(deps);
        // Installed before the Host is built. Locals are destroyed in reverse order: the Host goes
        // first, then the guard clears the shared pointer, and the coordinator itself goes last,
        // so the pointer never outlasts its object.
        AuthStallCoordinator::setShared(&coordinator);
        auto restore = qScopeGuard([] { AuthStallCoordinator::setShared(nullptr); });

        Host host("parity-login");
        Session *agent = host.launch(QStringLiteral(QRVN_TEST_FIXTURES "/fake-login-agent.py"));
        QVERIFY(agent && agent->terminalView());
        const QString id = HostRuntime::idText(agent->id());
        // Well over 80 characters, so the terminal shows it on several rows and the scan has to
        // put it together again, percent escapes included.
        const QString url = "https://claude.example.test/oauth/authorize?code=true&client_id=9d1c250a-e61b-44d9-88ed-"
                            "5944d1962f5e&response_type=code&redirect_uri=https%3A%2F%2Fconsole.example.test%2Foauth%2F"
                            "code%2Fcallback&scope=org%3Acreate_api_key+user%3Aprofile&state=Xq3vT9";
        QList<QJsonObject> auth;
        // Moves waiting events from the peer into auth and returns how many have gathered since
        // auth was last cleared. Clearing auth does not touch events still waiting at the peer;
        // the next call picks those up.
        const auto collect = [&] {
            for (const QJsonObject &m : host.peer->take("session.auth"))
                auth << m;
            return auth.size();
        };
        // The sign-in screen (phrase and link) is found without a stall.
        QTRY_VERIFY_WITH_TIMEOUT(collect() >= 1, 15000);
        // The whole event is compared, so a missing or an additional key fails the test as much as
        // a wrong value.
        QCOMPARE(auth.last(), (QJsonObject{{"event", "session.auth"}, {"session", id}, {"project", host.project},
                                           {"name", agent->name()}, {"agent", "claude"}, {"auth_stalled", false},
                                           {"login_url", url}}));
        // Asked of the class, not of this host's state: the links are shared by the whole process
        // and keyed by session id.
        QCOMPARE(HostParityState::loginURLs().value(agent->id()), url);
        QCOMPARE(HostRuntime::sessionInfo(*agent, host.project).value("login_url"), QJsonValue(url));

        // A first look at the session unstalled is only recorded.
        auth.clear();
        agent->postChange(Session::sessionStateDidChange);
        QCOMPARE(collect(), 0);

        AgentStallDetector::Stall stall;
        stall.uuid = "stall-1";
        stall.timestamp = QDateTime::currentDateTimeUtc();
        coordinator.report(stall, agent);
        QVERIFY(agent->isAuthStalled());
        // Read at once, without waiting: the stall is announced during the report call. The link
        // comes along although the screen was not scanned anew.
        QCOMPARE(collect(), 1);
        QCOMPARE(auth.last().value("auth_stalled"), QJsonValue(true));
        QCOMPARE(auth.last().value("login_url"), QJsonValue(url));

        // Scrolled away: the next scan drops the link and says so.
        auth.clear();
        // The fixture script takes its orders as typed lines: "away", "again" and "docs" choose
        // what it shows next.
        agent->terminalView()->sendViewInput("away\n");
        QTRY_VERIFY_WITH_TIMEOUT(collect() >= 1, 15000);
        QVERIFY(!auth.last().contains("login_url"));
        // Link and stall are independent. Losing the link from the screen does not end the stall.
        QCOMPARE(auth.last().value("auth_stalled"), QJsonValue(true));
        QVERIFY(!HostParityState::loginURLs().contains(agent->id()));

        // Back on the sign-in screen, then revived: the stall's end is announced.
        auth.clear();
        agent->terminalView()->sendViewInput("again\n");
        // collect runs first in the condition, so auth.last() is not reached while the list is
        // empty.
        QTRY_VERIFY_WITH_TIMEOUT(collect() >= 1 && auth.last().contains("login_url"), 15000);
        // Like the report of a stall, its end is announced during the call, so one collect is
        // enough to see it.
        coordinator.reportAlive(agent);
        collect();
        QCOMPARE(auth.last().value("auth_stalled"), QJsonValue(false));

        // A documentation link is no login link, phrase or not.
        auth.clear();
        // The session is no longer stalled here. The link found before is what keeps its output
        // watched, so the change of screen still leads to a scan and an event.
        agent->terminalView()->sendViewInput("docs\n");
        QTRY_VERIFY_WITH_TIMEOUT(collect() >= 1, 15000);
        QVERIFY(!auth.last().contains("login_url"));

        // A shell printing the same is never scanned.
        Session *shell = host.launch({}, std::make_shared<ShellProvider>());
        QVERIFY(shell && shell->terminalView());
        shell->terminalView()->sendViewInput("printf 'sign in\\nhttps://a.example.test/oauth/authorize?x=1\\n'\n");
        // The shell also echoes the typed command, where x=1 is followed by a backslash and an n.
        // A real line end after it exists in the printed output alone, so this waits until printf
        // has run.
        QTRY_VERIFY_WITH_TIMEOUT(shell->terminalView()->currentScreenText().contains("oauth/authorize?x=1\n"), 15000);
        // That nothing happens cannot be polled for. Two scan delays give a scan queued by the
        // output time to run and show itself.
        QTest::qWait(HostParityState::scanDelayMs * 2);
        // The agent is still alive and may send events of its own, so these are filtered by
        // session instead of counted.
        for (const QJsonObject &m : host.peer->take("session.auth"))
            QVERIFY(m.value("session") != QJsonValue(HostRuntime::idText(shell->id())));
        QVERIFY(!HostParityState::loginURLs().contains(shell->id()));

        // A session that leaves takes its link and stall state with it.
        agent->terminalView()->sendViewInput("again\n");
        // The link has to be back before the close; otherwise its absence afterwards would prove
        // nothing.
        QTRY_VERIFY_WITH_TIMEOUT(HostParityState::loginURLs().contains(agent->id()), 15000);
        // Copied beforehand, because the session must not be used once it has been closed.
        const QUuid gone = agent->id();
        host.manager()->closeSession(host.manager()->sessions().indexOf(agent));
        QTRY_VERIFY(!HostParityState::loginURLs().contains(gone));
        // Checked without a wait of its own: the stall state has to be gone by the time the link
        // is.
        QVERIFY(!host.runtime.parity().lastStalled.contains(gone));
    }
};

QRVN_TEST(HostParityTest)
} // namespace TestFile_HostParityTest

#include "HostParityTest.moc"
