/*
 * Checks what TelemetryPing sends and when, with a loopback HTTP server standing where the service
 * would be. The network tests build a Rig, drive its ping, move its clock by hand and read back
 * the request bodies the server kept. The on/off setting is not part of the rig: it lives in the
 * process-wide UserDefaults::standard(), so init turns it on again before each run. Requests
 * arrive asynchronously, so the tests wait for a number of requests or for a marker before
 * comparing. The counting of sessions is checked without the network, on SessionManagers filled by
 * addSession.
 */
#include "Telemetry/TelemetryPing.h"

#include "FakeAgentProvider.h"
#include "LoopbackHttpServer.h"
#include "Platform/OsVersion.h"
#include "Platform/UserDefaults.h"
#include "Session.h"
#include "SessionManager.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "Updates/QRVNUpdater.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUuid>
#include <QtTest>

namespace TestFile_TelemetryPingTest {
namespace {
// Has to equal the key TelemetryPing reads, or the "off" steps would change nothing and their rows
// would see extra pings.
const QString kEnabled = QStringLiteral("quorvane.telemetry.enabled");

void setTelemetry(bool on)
{
    UserDefaults::standard().setValue(kEnabled, on);
}

// A ping instance aimed at a loopback server, with its own defaults file and a clock the
// test moves.
struct Rig
{
    // Declaration order matters: ping is built last from the server's address, the defaults and
    // the two lambdas, and being last it is destroyed first, while what it points at still exists.
    LoopbackHttpServer server;
    // Holds the install id, apart from the standard defaults where the on/off setting is kept.
    UserDefaults defaults{TestHome::makeDir(QStringLiteral("ping-defaults")) + QStringLiteral("/d.json")};
    // A fixed start that moves only when a test moves it, so uptimes are exact: "+42" after a
    // start gives 42, however slowly the test runs.
    QDateTime clock = QDateTime(QDate(2026, 12, 1), QTime(9, 0), Qt::UTC);
    // Read through the lambda when the ping asks, so fields changed by a test show up in later
    // pings.
    TelemetryPing::Snapshot snapshot;
    // Both lambdas capture this, so a Rig must stay where it was built: a copy's ping would go on
    // reading the first rig's clock and snapshot.
    TelemetryPing ping{server.url(QStringLiteral("/api/telemetry/ping/")), QStringLiteral("v1"), &defaults,
                       [this] { return snapshot; }, [this] { return clock; }};

    // A body that is not a JSON object becomes an empty one, which received() would list as ":0"
    // and so fail the comparison.
    QList<QJsonObject> bodies() const
    {
        QList<QJsonObject> out;
        for (const LoopbackHttpServer::Request &request : server.requests)
            out << QJsonDocument::fromJson(request.body).object();
        return out;
    }
    // "event:uptime" of every ping received, sorted: pings travel on parallel connections.
    QStringList received()
    {
        // A marker ping goes last; once it is in, every earlier request was answered too
        // or is on its way, and a short grace takes the stragglers.
        setTelemetry(true);
        // The setting has to be on first, as a ping sent while it is off is dropped and the wait
        // below would run its full ten seconds. send() is used because rows end both started and
        // stopped.
        ping.send(QStringLiteral("marker"));
        const auto hasMarker = [this] {
            for (const QJsonObject &body : bodies())
                if (body.value("event") == QLatin1String("marker"))
                    return true;
            return false;
        };
        // Runs the event loop while waiting, which the server and the client need to get anything
        // done in this thread.
        QTest::qWaitFor(hasMarker, 10000);
        QTest::qWait(100);
        QStringList events;
        for (const QJsonObject &body : bodies()) {
            if (body.value("event") != QLatin1String("marker"))
                events << body.value("event").toString() + ':' + QString::number(body.value("uptime_seconds").toInteger());
        }
        // Sorted as text, so the expected lists must be in that order too: "launch:0" before
        // "quit:42".
        events.sort();
        return events;
    }
};

// The id is what the counts in Snapshot::agents are keyed by.
std::shared_ptr<FakeAgentProvider> agentNamed(const QString &id)
{
    auto agent = std::make_shared<FakeAgentProvider>();
    agent->agentId = id;
    return agent;
}

// Builds a session completely before registering it, so the manager never holds a half-configured
// one. The name is the agent plus the number of sessions so far, "claude0" and then "codex1",
// which keeps names apart within a manager.
Session *addSession(SessionManager &m, const QString &agent, SessionRole role = SessionRole::plain,
                    bool hasCrown = false, bool hidden = false, SessionState state = SessionState::idle)
{
    auto *s = new Session(agent + QString::number(m.sessions().size()), std::nullopt, agentNamed(agent));
    s->setManager(&m);
    s->setRole(role);
    s->setState(state);
    // A random parent id will do, since the counts depend on there being one and not on which
    // session it names.
    if (hasCrown)
        s->setParentOrchestratorId(QUuid::createUuid());
    m.registerSession(s, false, hidden);
    return s;
}
}

class TelemetryPingTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Runs before each data row as well, so a row that ends with pings off does not affect the
    // next.
    void init() { setTelemetry(true); }
    // Removes the key instead of setting a value, so later readers of the standard defaults find
    // it unset.
    void cleanupTestCase() { UserDefaults::standard().remove(kEnabled); }

    // Fourteen keys in their documented order, "agents" with its three ids in order.
    void pingOnTheWire()
    {
        Rig rig;
        // Counting no windows gives a snapshot that already has the three agent ids at 0; the test
        // then changes just "codex".
        rig.snapshot = TelemetryPing::count({});
        rig.snapshot.windows = 2;
        rig.snapshot.sessions = 3;
        rig.snapshot.agents[QStringLiteral("codex")] = 1;
        // start() sends the launch ping at uptime 0. With the clock 301 seconds on, the heartbeat
        // must say 301, and the server must have two requests in all.
        rig.ping.start();
        rig.clock = rig.clock.addSecs(301);
        rig.ping.send(QStringLiteral("heartbeat"));
        QTRY_COMPARE(rig.server.requests.size(), 2);
        // Looked up by content, because the two pings may arrive in either order. The pointer goes
        // into the server's list, so nothing may be sent while it is in use.
        const LoopbackHttpServer::Request *heartbeat = nullptr;
        for (const LoopbackHttpServer::Request &request : rig.server.requests)
            if (request.body.contains("\"heartbeat\""))
                heartbeat = &request;
        QVERIFY(heartbeat);
        QCOMPARE(heartbeat->method, QByteArray("POST"));
        QCOMPARE(heartbeat->path, QByteArray("/api/telemetry/ping/"));
        QCOMPARE(heartbeat->header("Content-Type"), QByteArray("application/json"));

        // Keys are read from the raw bytes because QJsonObject sorts them and would hide the order
        // sent. The pattern takes a name after "{" or ",", so it also finds the three ids inside
        // "agents": 14 keys plus 3 make the 17 names below. It also relies on the JSON having no
        // spaces.
        static const QRegularExpression topLevelKey(QStringLiteral("[{,]\"([a-z_]+)\":"));
        QStringList keys;
        for (auto it = topLevelKey.globalMatch(QString::fromUtf8(heartbeat->body)); it.hasNext();)
            keys << it.next().captured(1);
        QCOMPARE(keys, QStringList({"install_id", "app_version", "build", "os_version", "event", "channel",
                                    "uptime_seconds", "windows", "sessions", "crowns", "workers", "duty", "agents",
                                    "claude", "codex", "grok", "merges"}));

        const QJsonObject body = QJsonDocument::fromJson(heartbeat->body).object();
        // The "?" fallback makes a missing stored id fail here; an empty fallback would match an
        // empty id in the body.
        QCOMPARE(body.value("install_id").toString(), rig.defaults.stringValue(TelemetryPing::installIdKey).value_or("?"));
        QCOMPARE(body.value("app_version").toString(), QRVNUpdater::currentVersion());
        // Must be a JSON number; the same digits sent as a string would not pass.
        QVERIFY(body.value("build").isDouble());
        QCOMPARE(body.value("os_version").toString(), OsVersion::current().shortText());
        QVERIFY(body.value("os_version").toString().startsWith(QStringLiteral("Linux ")));
        QCOMPARE(body.value("channel").toString(), QStringLiteral("v1"));
        QCOMPARE(body.value("uptime_seconds").toInteger(), 301);
        QCOMPARE(body.value("windows").toInteger(), 2);
        QCOMPARE(body.value("sessions").toInteger(), 3);
        QCOMPARE(body.value("agents").toObject(), QJsonObject({{"claude", 0}, {"codex", 1}, {"grok", 0}}));
        rig.ping.stop();
    }

    // Sequences of what the application and the settings window do, and the pings that
    // reach the service ("event:uptime").
    void runsOfPings_data()
    {
        // Steps are small commands: "+N" moves the clock N seconds, "on" and "off" flip the
        // setting, the others call the ping. "running" is the state after the last step.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("pings");
        QTest::addColumn<bool>("running");
        QTest::newRow("launch then quit") << QStringList{"start", "+42", "stop"} << QStringList{"launch:0", "quit:42"} << false;
        // The second start comes while the ping is running and must send nothing, or a "launch:5"
        // or a second "launch:0" would appear.
        QTest::newRow("start twice: one launch") << QStringList{"start", "+5", "start"} << QStringList{"launch:0"} << true;
        QTest::newRow("stop without start") << QStringList{"stop"} << QStringList{} << false;
        QTest::newRow("off at launch: nothing") << QStringList{"off", "start", "stop"} << QStringList{} << false;
        // stop() must still end the run although it may send nothing while the setting is off,
        // hence running is false.
        QTest::newRow("turned off: no quit") << QStringList{"start", "+10", "off", "stop"} << QStringList{"launch:0"} << false;
        // Uptime counts from the latest start: the clock stands at 60 seconds by then, yet the
        // second launch says 0.
        QTest::newRow("turned on again: launch from 0")
            << QStringList{"start", "+10", "off", "stop", "+50", "on", "start"} << QStringList{"launch:0", "launch:0"} << true;
        // Turning the setting off does not stop the ping by itself, it just keeps pings from going
        // out, so running stays true.
        QTest::newRow("heartbeat while off is dropped") << QStringList{"start", "off", "heartbeat"} << QStringList{"launch:0"} << true;
    }
    void runsOfPings()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, pings);
        QFETCH(bool, running);
        Rig rig;
        // A step that matches no command is taken as seconds. toInt accepts the leading plus, so
        // "+42" gives 42.
        for (const QString &step : steps) {
            if (step == QLatin1String("start"))
                rig.ping.start();
            else if (step == QLatin1String("stop"))
                rig.ping.stop();
            else if (step == QLatin1String("on") || step == QLatin1String("off"))
                setTelemetry(step == QLatin1String("on"));
            else if (step == QLatin1String("heartbeat"))
                rig.ping.send(step);
            else
                rig.clock = rig.clock.addSecs(step.toInt());
        }
        // Checked before received(), which turns the setting on and sends a ping of its own.
        QCOMPARE(rig.ping.isRunning(), running);
        QCOMPARE(rig.received(), pings);
        rig.ping.stop();
    }

    // Merges are reported once: the count goes with the next ping and starts again at 0.
    void mergesResetPerPing()
    {
        // start() is not called, so no launch ping gets in between and takes the merge count with
        // it.
        Rig rig;
        for (int i = 0; i < 3; ++i)
            rig.ping.recordMerge();
        rig.ping.send(QStringLiteral("heartbeat"));
        // Waiting for the first request before reading the count and sending again keeps the two
        // pings apart.
        QTRY_COMPARE(rig.server.requests.size(), 1);
        QCOMPARE(rig.ping.mergeCount(), 0);
        rig.ping.send(QStringLiteral("heartbeat"));
        QTRY_COMPARE(rig.server.requests.size(), 2);
        QList<qint64> merges;
        for (const QJsonObject &body : rig.bodies())
            merges << body.value("merges").toInteger();
        // One body must carry 3 and the other 0. Sorted, that is {0, 3} whatever order the server
        // kept them in.
        std::sort(merges.begin(), merges.end());
        QCOMPARE(merges, QList<qint64>({0, 3}));
    }

    // A service that takes pings and never answers, answers an error page or a flood holds
    // nothing up: the pings that follow still reach it once it answers again, and nothing
    // is sent twice.
    void aMisbehavingServiceHoldsNoLaterPing_data()
    {
        QTest::addColumn<QString>("misbehaviour");
        QTest::newRow("never answers") << "stall";
        QTest::newRow("answers an error page") << "error";
        QTest::newRow("answers a flood") << "flood";
    }
    void aMisbehavingServiceHoldsNoLaterPing()
    {
        QFETCH(QString, misbehaviour);
        Rig rig;
        // One answer covers the three kinds: stall gives no answer at all, the error page is a
        // 503, and the flood is a 200 with a body of 4 << 20 bytes, 4 MiB.
        LoopbackHttpServer::Answer bad;
        bad.stall = misbehaviour == QLatin1String("stall");
        bad.status = misbehaviour == QLatin1String("error") ? 503 : 200;
        if (misbehaviour == QLatin1String("flood"))
            bad.body = QByteArray(4 << 20, 'x');
        // More pings than the connections kept open to one host.
        for (int i = 0; i < 8; ++i)
            rig.server.script << bad;
        for (int i = 0; i < 8; ++i)
            rig.ping.send(QStringLiteral("heartbeat"));
        // Waits for six and not for eight: while the service stalls, the last pings can still be
        // queued for a free connection and would not show up here.
        QTRY_VERIFY_WITH_TIMEOUT(rig.server.requests.size() >= 6, 30000);
        // The service answers again; pings go on every so often, as heartbeats do, until
        // one of them is in.
        rig.server.script.clear();
        // Sends a new ping on each call, and the QTRY macro below calls it again until it returns
        // true. Several "later" pings may therefore arrive, which is why they have their own name
        // and are left out of the count after it.
        const auto answeredAgain = [&rig] {
            rig.ping.send(QStringLiteral("later"));
            QTest::qWait(500);
            for (const QJsonObject &body : rig.bodies())
                if (body.value("event") == QLatin1String("later"))
                    return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(answeredAgain(), 60000);
        // Fewer than eight is fine, because a ping given up on is not made good. More than eight
        // would mean that one was sent again.
        int heartbeats = 0;
        for (const QJsonObject &body : rig.bodies())
            heartbeats += body.value("event") == QLatin1String("heartbeat");
        QVERIFY2(heartbeats <= 8, qPrintable(QString::number(heartbeats) + QStringLiteral(" pings arrived for 8 sent")));
    }

    void installId_data()
    {
        // Undefined means nothing is written to the defaults, which differs from the row that
        // stores an empty string.
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<bool>("kept");
        QTest::newRow("none yet") << QJsonValue(QJsonValue::Undefined) << false;
        QTest::newRow("empty is replaced") << QJsonValue(QString()) << false;
        QTest::newRow("existing is reused") << QJsonValue(QStringLiteral("0E2C6A55-5B7A-4D3C-9F54-1C1D2F3A4B5C")) << true;
    }
    void installId()
    {
        QFETCH(QJsonValue, stored);
        QFETCH(bool, kept);
        Rig rig;
        // Written before the first installID() call, so that call already finds it.
        if (!stored.isUndefined())
            rig.defaults.setValue(TelemetryPing::installIdKey, stored);
        setTelemetry(false); // made even while pings are off: the diagnostics upload needs it
        const QString id = rig.ping.installID();
        if (kept)
            QCOMPARE(id, stored.toString());
        // Upper case, in groups of 8-4-4-4-12 and without braces. QUuid::toString() gives lower
        // case in braces by default, so its plain output would fail here.
        static const QRegularExpression canonical(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
        QVERIFY2(canonical.match(id).hasMatch(), qPrintable(id));
        // The id must have been saved, not just returned. The second call below then has to give
        // the same one and not make another.
        QCOMPARE(rig.defaults.stringValue(TelemetryPing::installIdKey), std::optional<QString>(id));
        QCOMPARE(rig.ping.installID(), id);
    }

    // Two project windows: hidden, exited and shell tabs are in no count; a worker is any
    // session with a crown, whatever its role.
    void countsWhatIsOpen()
    {
        // Three of these four count: the orchestrator, the codex tab with a crown, which is the
        // one worker, and the duty tab. The second claude tab has a crown too but is hidden, so
        // workers stays 1 and claude 2.
        SessionManager first;
        addSession(first, QStringLiteral("claude"), SessionRole::orchestrator);
        addSession(first, QStringLiteral("codex"), SessionRole::plain, true);
        addSession(first, QStringLiteral("claude"), SessionRole::plain, true, true);
        addSession(first, QStringLiteral("claude"), SessionRole::duty);
        // An exited codex tab and a shell add no session, yet the window itself still counts,
        // hence windows is 2 and codex stays 1.
        SessionManager second;
        addSession(second, QStringLiteral("codex"), SessionRole::plain, false, false, SessionState::exited);
        addSession(second, QStringLiteral("shell"));
        const TelemetryPing::Snapshot snapshot = TelemetryPing::count({&first, &second});
        QCOMPARE(snapshot.windows, 2);
        QCOMPARE(snapshot.sessions, 3);
        QCOMPARE(snapshot.crowns, 1);
        QCOMPARE(snapshot.workers, 1);
        QCOMPARE(snapshot.duty, 1);
        QCOMPARE(snapshot.agents, (QMap<QString, int>{{"claude", 2}, {"codex", 1}, {"grok", 0}}));

        // Host mode and tests have no application delegate: nothing is open.
        const TelemetryPing::Snapshot none = TelemetryPing::liveSnapshot();
        // Even with nothing open the three ids are present at 0, so the "agents" object keeps its
        // shape in every ping.
        QCOMPARE(none.windows, 0);
        QCOMPARE(none.agents, (QMap<QString, int>{{"claude", 0}, {"codex", 0}, {"grok", 0}}));
    }
};

QRVN_TEST(TelemetryPingTest)
} // namespace TestFile_TelemetryPingTest

#include "TelemetryPingTest.moc"
