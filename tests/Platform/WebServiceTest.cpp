#include "Platform/BuildNumber.h"
#include "Platform/OsVersion.h"
#include "Platform/WebService.h"

#include "FloodHttpServer.h"
#include "LoopbackHttpServer.h"
#include "TestRegistry.h"

#include <QSignalSpy>
#include <QtTest>

namespace TestFile_WebServiceTest {
// The web service's address and the readings of the build and the kernel that go with
// every request.
class WebServiceTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanup() { WebService::setOriginForTesting(QUrl()); }

    void sendsOnlyToTheTestLoopback_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("sent");
        QTest::newRow("loopback ip") << "http://127.0.0.1:9/api/feedback/" << true;
        QTest::newRow("localhost") << "http://localhost:9/x" << true;
        QTest::newRow("ipv6 loopback") << "http://[::1]:9/x" << true;
        QTest::newRow("the real service under test") << "https://quorvane.app/api/feedback/" << false;
        QTest::newRow("plain http elsewhere") << "http://example.com/x" << false;
        QTest::newRow("a lan address") << "http://192.168.1.4/x" << false;
    }
    void sendsOnlyToTheTestLoopback()
    {
        QFETCH(QString, url);
        QFETCH(bool, sent);
        QCOMPARE(WebService::maySend(QUrl(url)), sent);
    }

    // The override serves every client, and only a loopback origin is taken.
    void originOverrideAndDefault()
    {
        QCOMPARE(WebService::url(QStringLiteral("/api/feedback/")).scheme(), QStringLiteral("https"));
        QVERIFY(!WebService::setOriginForTesting(QUrl(QStringLiteral("http://example.com"))));
        LoopbackHttpServer server;
        QVERIFY(WebService::setOriginForTesting(server.origin()));
        QCOMPARE(WebService::url(QStringLiteral("/a/")), server.url(QStringLiteral("/a/")));
    }

    // A refused address fails on the main thread without a connection being made.
    void refusedRequestFailsUnsent()
    {
        bool called = false;
        bool result = true;
        WebService::postJson(QUrl(QStringLiteral("https://quorvane.app/api/feedback/")), "{}", 1000,
                             [&](bool ok) { called = true; result = ok; });
        QVERIFY(!called); // never synchronously
        QTRY_VERIFY(called);
        QVERIFY(!result);
    }

    // The answer to a post is only looked at for its status. A service that pours an
    // endless answer back is cut off early, not kept in memory to the end.
    void floodedAnswerIsCutOff_data()
    {
        FloodHttpServer::addRows();
    }
    void floodedAnswerIsCutOff()
    {
        QFETCH(bool, announce);
        FloodHttpServer server(announce);
        QVERIFY(server.isListening());
        bool called = false;
        WebService::postJson(server.url(QStringLiteral("/api/telemetry/ping/")), "{}", 60000,
                             [&](bool) { called = true; });
        QTRY_VERIFY_WITH_TIMEOUT(called, 120000);
        QVERIFY2(server.wasCutOffEarly(), qPrintable(QString::number(server.sent())));
    }

    // An answer that trickles in a byte at a time ends at the post's time-out, its status
    // deciding the result; it kept the feedback window sending, and a ping's connection
    // taken, for as long as the service went on.
    void tricklingAnswerEndsAtTheTimeOut_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("taken") << 200;
        QTest::newRow("refused") << 503;
    }
    void tricklingAnswerEndsAtTheTimeOut()
    {
        QFETCH(int, status);
        LoopbackHttpServer server;
        LoopbackHttpServer::Answer slow{status, "{}" + QByteArray(4000, ' ')};
        slow.trickleMs = 50; // 200 s for the whole answer, never 50 ms silent
        server.script = {slow};
        std::optional<bool> result;
        WebService::postJson(server.url(QStringLiteral("/api/feedback/")), "{}", 1500, [&](bool ok) { result = ok; });
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 30000);
        QCOMPARE(*result, status == 200);
    }

    // A 307 or 308 on the service's origin sends the same post on once, and its answer
    // counts: it went on twice and was still reported failed. A 301, 302 or 303, whose
    // GET would carry no body, and a redirect elsewhere fail the post.
    void redirects_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("elsewhere");
        QTest::addColumn<bool>("delivered");
        for (const int status : {301, 302, 303})
            QTest::addRow("%d on the same origin", status) << status << false << false;
        for (const int status : {307, 308}) {
            QTest::addRow("%d on the same origin", status) << status << false << true;
            QTest::addRow("%d to another origin", status) << status << true << false;
        }
    }
    void redirects()
    {
        QFETCH(int, status);
        QFETCH(bool, elsewhere);
        QFETCH(bool, delivered);
        LoopbackHttpServer server;
        LoopbackHttpServer other;
        other.fallback = {200, "{}"};
        LoopbackHttpServer::Answer moved{status, QByteArray()};
        moved.location = (elsewhere ? other : server).url(QStringLiteral("/api/feedback/moved/")).toEncoded();
        server.script = {moved};
        server.fallback = {200, "{}"};
        std::optional<bool> result;
        WebService::postJson(server.url(QStringLiteral("/api/feedback/")), "{\"message\":\"hi\"}", 20000,
                             [&](bool ok) { result = ok; });
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 30000);
        QCOMPARE(*result, delivered);
        QVERIFY(other.requests.isEmpty());
        if (delivered) {
            QCOMPARE(server.requests.size(), 2);
            const LoopbackHttpServer::Request &again = server.requests.at(1);
            QCOMPARE(again.method, QByteArray("POST"));
            QCOMPARE(again.path, QByteArray("/api/feedback/moved/"));
            QCOMPARE(again.body, QByteArray("{\"message\":\"hi\"}"));
        } else {
            QCOMPARE(server.requests.size(), 1);
        }
    }

    void buildNumber_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("value"); // -1 for none
        QTest::newRow("plain") << "142" << qint64(142);
        QTest::newRow("plus sign") << "+7" << qint64(7);
        QTest::newRow("negative") << "-3" << qint64(-3);
        QTest::newRow("dotted") << "1.4.2" << qint64(-1);
        QTest::newRow("empty") << "" << qint64(-1);
        QTest::newRow("sign alone") << "+" << qint64(-1);
        QTest::newRow("letters") << "abc" << qint64(-1);
        QTest::newRow("blank around") << " 5" << qint64(-1);
        QTest::newRow("largest kept") << "2147483647" << qint64(2147483647);
        QTest::newRow("one too large") << "2147483648" << qint64(-1);
        QTest::newRow("three billion") << "3000000000" << qint64(-1);
        QTest::newRow("overflows 64 bits") << "99999999999999999999" << qint64(-1);
        QTest::newRow("arabic-indic digits") << QString::fromUtf8("\u0661\u0662") << qint64(-1);
    }
    void buildNumber()
    {
        QFETCH(QString, text);
        QFETCH(qint64, value);
        const std::optional<qint64> parsed = BuildNumber::parse(text);
        QCOMPARE(parsed.value_or(-1), value);
        if (value == -1)
            QVERIFY(!parsed);
    }

    void kernelVersion_data()
    {
        QTest::addColumn<QString>("release");
        QTest::addColumn<QString>("shortText");
        QTest::newRow("debian kernel") << "6.1.0-18-amd64" << "Linux 6.1";
        QTest::newRow("patch kept") << "6.1.5" << "Linux 6.1.5";
        QTest::newRow("two numbers") << "5.15-rc1" << "Linux 5.15";
        QTest::newRow("unreadable") << "unknown" << "Linux 0.0";
    }
    void kernelVersion()
    {
        QFETCH(QString, release);
        QFETCH(QString, shortText);
        QCOMPARE(OsVersion::parse(release).shortText(), shortText);
    }
};

QRVN_TEST(WebServiceTest)
} // namespace TestFile_WebServiceTest

#include "WebServiceTest.moc"
