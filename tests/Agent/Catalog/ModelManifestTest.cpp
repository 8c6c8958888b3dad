/*
 * Tests the two ways into the model manifest. The parse tests hand over bytes directly and show
 * that a bad entry costs only itself or its own field, while bytes without an agents object give
 * no manifest at all. The fetch tests make blocking calls to servers on this machine and check
 * both the request that arrives and the cases that must yield nothing: other statuses, unusable
 * bodies, refused addresses, silence and far too much data.
 */
#include "Agent/Catalog/ModelManifest.h"
#include "FloodHttpServer.h"
#include "LoopbackHttpServer.h"
#include "Platform/BuildConstants.h"
#include "Platform/TestHost.h"
#include "TestRegistry.h"

#include <QElapsedTimer>
#include <QtTest>

namespace TestFile_ModelManifestTest {
class ModelManifestTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void parse()
    {
        const QByteArray json = R"J({"agents":{
            "claude":{"models":[{"id":"  opus\t","displayName":"Opus\u0007 ","efforts":["low"," ","high "],"defaultEffort":"high","default":true},
                                {"id":"   "},{"id":5},{"id":"sonnet","default":"true","efforts":[]},
                                {"id":"haiku","efforts":["low",1]},{"id":"x; rm -rf ~"},{"id":"$(reboot)"}],
                      "efforts":["low","max","$(reboot)"]},
            "codex":"gpt-5",
            "grok":{"models":"none"},
            "other":{"models":[{"id":"m"},"bad"]}}})J";
        const std::optional<ModelManifest::Manifest> m = ModelManifest::parse(json);
        QVERIFY(m);
        // Codex is left out because its value is a string, not an object. An object with unusable
        // models, as for grok and other, stays as an agent with an empty list.
        QCOMPARE(m->keys(), (QStringList{"claude", "grok", "other"}));
        const AgentModelList claude = m->value("claude");
        // Identifiers are trimmed first. The blank one, the number and the two holding shell
        // syntax are dropped, and the entries around them survive.
        QCOMPARE(claude.modelIDs(), (QStringList{"opus", "sonnet", "haiku"}));
        // The control character is removed but the space after it stays: unlike identifiers,
        // display names are not trimmed.
        QCOMPARE(claude.models[0].displayName, std::optional<QString>("Opus "));
        QCOMPARE(claude.models[0].efforts, std::optional<QStringList>(QStringList{"low", "high"}));
        QCOMPARE(claude.models[0].defaultEffort, std::optional<QString>("high"));
        QVERIFY(claude.models[0].isDefault);
        // The string "true" is not a JSON boolean and does not mark a default.
        QVERIFY(!claude.models[1].isDefault);
        // An empty efforts list is treated as not given. So is haiku's, where a single number
        // among the strings discards the whole list.
        QVERIFY(!claude.models[1].efforts);
        QVERIFY(!claude.models[2].efforts);
        QCOMPARE(claude.efforts, std::optional<QStringList>(QStringList{"low", "max"}));
        // Opus being marked as default stays on its entry; parsing does not turn it into the
        // list's configured default.
        QVERIFY(!claude.configuredDefault);
        QVERIFY(m->value("grok").models.isEmpty());
        QVERIFY(m->value("other").models.isEmpty()); // not an array of objects
    }

    void notAManifest_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("no agents") << QByteArray(R"({"models":[]})");
        QTest::newRow("agents is a list") << QByteArray(R"({"agents":[]})");
        QTest::newRow("top-level array") << QByteArray("[]");
        QTest::newRow("truncated") << QByteArray(R"({"agents":{)");
    }
    void notAManifest()
    {
        QFETCH(QByteArray, json);
        QVERIFY(!ModelManifest::parse(json));
    }

    void emptyAgentsIsAManifest()
    {
        const auto m = ModelManifest::parse(R"({"agents":{}})");
        QVERIFY(m);
        // The counterpart of notAManifest: present but empty is a result of its own, which lets a
        // service withdraw its lists.
        QVERIFY(m->isEmpty());
    }

    void defaultURL()
    {
        const QUrl url = ModelManifest::defaultURL();
        QCOMPARE(url.scheme(), QString("https"));
        QCOMPARE(url.host(), QString::fromUtf8(BuildConstants::webHost));
        QCOMPARE(url.path(), QString("/api/agents/models.json"));
        // The address carries no query, since fetch adds the channel itself.
        QVERIFY(!url.hasQuery());
    }

    void fetchOk()
    {
        LoopbackHttpServer server;
        server.fallback.body = R"({"agents":{"codex":{"models":[{"id":"gpt-5"}]}}})";
        QUrl url = server.url("/api/agents/models.json");
        // Both items must vanish from the request: fetch replaces the query instead of adding to
        // it, and encodes the space in the channel as %20.
        url.setQuery("channel=old&x=1");
        const auto m = ModelManifest::fetch(url, "v1 beta");
        QVERIFY(m);
        QCOMPARE(m->value("codex").modelIDs(), QStringList{"gpt-5"});
        QCOMPARE(server.requests.size(), 1);
        const QByteArray head = server.requests.first().raw;
        QVERIFY2(head.startsWith("GET /api/agents/models.json?channel=v1%20beta HTTP/1.1\r\n"), head.constData());
        // Header names are case-insensitive, hence the lower-casing. The line ends on both sides
        // make sure that the whole header line matches.
        QVERIFY(head.toLower().contains("\r\naccept: application/json\r\n"));
        QVERIFY(!head.toLower().contains("authorization"));
    }

    void fetchFails_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // Even a 304 with a valid manifest as its body gives nothing.
        QTest::newRow("304") << 304 << QByteArray(R"({"agents":{}})");
        QTest::newRow("500") << 500 << QByteArray(R"({"agents":{}})");
        QTest::newRow("malformed body") << 200 << QByteArray(R"({"agents":{"cl)");
        QTest::newRow("json without agents") << 200 << QByteArray(R"({"ok":true})");
    }
    void fetchFails()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        LoopbackHttpServer server;
        server.fallback.status = status;
        server.fallback.body = body;
        QVERIFY(!ModelManifest::fetch(server.url("/api/agents/models.json"), "stable"));
        // One request also means that a failure is not retried within the call.
        QCOMPARE(server.requests.size(), 1);
    }

    void plainHttpOnlyToLoopbackInTests()
    {
        LoopbackHttpServer server;
        server.fallback.body = R"({"agents":{}})";
        // Outside a test run a plain-HTTP address is refused before any request.
        TestHost::setActive(false);
        const auto refused = ModelManifest::fetch(server.url("/api/agents/models.json"), "stable");
        // Switched back before the first check, because a failing QVERIFY leaves the function at
        // once and the later tests would run with the flag off.
        TestHost::setActive(true);
        QVERIFY(!refused);
        QCOMPARE(server.requests.size(), 0);
        // With test mode on again, a plain-HTTP host other than loopback still gives nothing, and
        // neither does another scheme on loopback.
        QVERIFY(!ModelManifest::fetch(QUrl("http://example.invalid/api/agents/models.json"), "stable"));
        QVERIFY(!ModelManifest::fetch(QUrl("ftp://127.0.0.1/x"), "stable"));
    }

    // A service that accepts the request and never answers is given up on by the 8 s
    // request limit, well before the 9 s wait ends.
    void stalledServiceIsGivenUp()
    {
        LoopbackHttpServer server;
        server.fallback.stall = true;
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!ModelManifest::fetch(server.url("/api/agents/models.json"), "stable"));
        // Shows that the request did arrive, so the time was spent waiting for an answer and not
        // on a failed connection.
        QCOMPARE(server.requests.size(), 1);
        QVERIFY2(clock.elapsed() < 30000, qPrintable(QString::number(clock.elapsed())));
    }

    // A manifest is a few kilobytes. A service that sends far more, with or without saying
    // so up front, is cut off early rather than held in memory whole.
    void oversizedBodyIsCutOff_data()
    {
        // Supplies the announce column read below: whether the server states the size up front.
        FloodHttpServer::addRows();
    }
    void oversizedBodyIsCutOff()
    {
        QFETCH(bool, announce);
        FloodHttpServer server(announce);
        QVERIFY(server.isListening());
        QVERIFY(!ModelManifest::fetch(server.url("/api/agents/models.json"), "stable"));
        // An empty result alone would not prove the cut, since a body read to its end could be
        // refused as well. What the server managed to send does.
        QVERIFY2(server.wasCutOffEarly(), qPrintable(QString::number(server.sent())));
    }
};

QRVN_TEST(ModelManifestTest)
} // namespace TestFile_ModelManifestTest

#include "ModelManifestTest.moc"
