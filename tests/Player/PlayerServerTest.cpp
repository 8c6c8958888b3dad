#include "FloodHttpServer.h"
#include "LoopbackHttpServer.h"
#include "Player/PlayerPage.h"
#include "Player/QRVNLocalServer.h"
#include "Player/YouTubeMetadata.h"
#include "TestRegistry.h"

#include <QBuffer>
#include <QImage>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>
#include <vector>
#include <QtTest>

namespace TestFile_PlayerServerTest {
namespace {
// Sends `request` (nothing when empty) on a fresh connection and reads until the server
// closes it.
QByteArray exchange(quint16 port, const QByteArray &request, bool *closedByServer = nullptr,
                    const QHostAddress &address = QHostAddress(QHostAddress::LocalHost))
{
    QTcpSocket socket;
    socket.connectToHost(address, port);
    if (!socket.waitForConnected(5000))
        return "no connection";
    if (!request.isEmpty())
        socket.write(request);
    else
        socket.disconnectFromHost();
    QByteArray answer;
    QElapsedTimer clock;
    clock.start();
    while (socket.state() != QAbstractSocket::UnconnectedState && clock.elapsed() < 5000) {
        socket.waitForReadyRead(200);
        answer += socket.readAll();
    }
    answer += socket.readAll();
    if (closedByServer)
        *closedByServer = socket.state() == QAbstractSocket::UnconnectedState;
    return answer;
}

quint16 startServer(QRVNLocalServer &server)
{
    quint16 port = 0;
    server.start([&port](quint16 p) { port = p; });
    (void)QTest::qWaitFor([&port] { return port != 0; }, 5000);
    return port;
}

QByteArray pngOf(const QSize &size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}
}

// The page server on loopback and the title and thumbnail requests against a loopback
// fake of the service.
class PlayerServerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanup()
    {
        YouTubeMetadata::setQuietLimitForTesting(0);
        YouTubeMetadata::setOrigins(QUrl(QStringLiteral("https://www.youtube.com")), QUrl(QStringLiteral("https://i.ytimg.com")));
    }

    // Its page, one page only: the root addressed to this port gets it with its length in
    // bytes; other paths, methods and hosts are refused; each answer closes its connection.
    void servesOnePage_data()
    {
        QTest::addColumn<QByteArray>("request"); // %1 stands for the port
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<bool>("page");
        QTest::newRow("root on localhost") << QByteArray("GET / HTTP/1.1\r\nHost: localhost:%1\r\n\r\n") << QByteArray("200 OK") << true;
        QTest::newRow("root on 127.0.0.1") << QByteArray("GET / HTTP/1.1\r\nhost: 127.0.0.1:%1\r\n\r\n") << QByteArray("200 OK") << true;
        QTest::newRow("another path") << QByteArray("GET /etc/passwd HTTP/1.1\r\nHost: localhost:%1\r\n\r\n") << QByteArray("404 Not Found") << false;
        QTest::newRow("root with a query") << QByteArray("GET /?x=1 HTTP/1.1\r\nHost: localhost:%1\r\n\r\n") << QByteArray("404 Not Found") << false;
        QTest::newRow("a post") << QByteArray("POST / HTTP/1.1\r\nHost: localhost:%1\r\nContent-Length: 0\r\n\r\n") << QByteArray("404 Not Found") << false;
        QTest::newRow("another host (rebinding)") << QByteArray("GET / HTTP/1.1\r\nHost: evil.example:%1\r\n\r\n") << QByteArray("403 Forbidden") << false;
        QTest::newRow("another port") << QByteArray("GET / HTTP/1.1\r\nHost: localhost:1\r\n\r\n") << QByteArray("403 Forbidden") << false;
        QTest::newRow("no host") << QByteArray("GET / HTTP/1.0\r\n\r\n") << QByteArray("403 Forbidden") << false;
    }
    void servesOnePage()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, status);
        QFETCH(bool, page);
        const QString html = QStringLiteral("<p>caf\u00e9 \u266A</p>");
        QRVNLocalServer server(html);
        const quint16 port = startServer(server);
        QVERIFY(port != 0);
        bool closed = false;
        const QByteArray answer = exchange(port, request.replace("%1", QByteArray::number(port)), &closed);
        QVERIFY2(answer.startsWith(QByteArray("HTTP/1.1 " + status + "\r\n")), answer.constData());
        QVERIFY(closed);
        const qsizetype split = answer.indexOf("\r\n\r\n");
        QVERIFY(split > 0);
        const QByteArray head = answer.left(split);
        const QByteArray body = answer.mid(split + 4);
        QVERIFY(head.contains("\r\nConnection: close"));
        QVERIFY(head.contains(QByteArray("\r\nContent-Length: " + QByteArray::number(body.size()))));
        if (page) {
            QCOMPARE(body, html.toUtf8());
            QVERIFY(body.size() > html.size()); // bytes, not characters
            QVERIFY(head.contains("\r\nContent-Type: text/html; charset=utf-8"));
        } else {
            QVERIFY(!body.contains("caf"));
        }
    }

    // Two clients at once each get the whole page; one that connects and leaves without a
    // word is let go, and the server goes on answering.
    void connections()
    {
        QRVNLocalServer server(PlayerPage::html());
        const quint16 port = startServer(server);
        const QByteArray request = "GET / HTTP/1.1\r\nHost: localhost:" + QByteArray::number(port) + "\r\n\r\n";
        QTcpSocket first;
        first.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(first.waitForConnected(5000));
        QCOMPARE(exchange(port, QByteArray()), QByteArray());
        const QByteArray second = exchange(port, request);
        first.write(request);
        QByteArray firstAnswer;
        QElapsedTimer clock;
        clock.start();
        while (first.state() != QAbstractSocket::UnconnectedState && clock.elapsed() < 5000) {
            first.waitForReadyRead(200);
            firstAnswer += first.readAll();
        }
        for (const QByteArray &answer : {firstAnswer, second}) {
            QVERIFY(answer.startsWith("HTTP/1.1 200 OK\r\n"));
            QVERIFY(answer.endsWith(PlayerPage::html().toUtf8()));
        }
    }

    // Connections that ask nothing cost the application a descriptor each: past the cap
    // a new one is refused at once, each held one is let go after its idle time, and the
    // page is served again once they are gone.
    void silentConnectionsAreLetGo()
    {
        QRVNLocalServer server(PlayerPage::html());
        // Long enough that only the cap can close the one past it early.
        server.setIdleTimeoutForTesting(15000);
        const quint16 port = startServer(server);
        QVERIFY(port != 0);
        std::vector<std::unique_ptr<QTcpSocket>> held;
        const auto connectOne = [&] {
            held.push_back(std::make_unique<QTcpSocket>());
            held.back()->connectToHost(QHostAddress::LocalHost, port);
            return held.back()->waitForConnected(5000);
        };
        for (int i = 0; i < QRVNLocalServer::maxConnections; ++i)
            QVERIFY(connectOne());
        QVERIFY(connectOne());
        QTRY_COMPARE_WITH_TIMEOUT(held.back()->state(), QAbstractSocket::UnconnectedState, 5000);
        for (const auto &socket : held)
            QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::UnconnectedState, 60000);
        const QByteArray request = "GET / HTTP/1.1\r\nHost: localhost:" + QByteArray::number(port) + "\r\n\r\n";
        QTRY_VERIFY_WITH_TIMEOUT(exchange(port, request).startsWith("HTTP/1.1 200 OK\r\n"), 30000);
    }

    // The web view asks for "localhost" and tries ::1 first: the port there is the
    // server's too, so nobody else on the computer can take it and serve their page.
    void bothLoopbacks()
    {
        {
            QTcpServer probe;
            if (!probe.listen(QHostAddress::LocalHostIPv6, 0))
                QSKIP("this system has no ::1");
        }
        const QString html = QStringLiteral("<p>ours</p>");
        QRVNLocalServer server(html);
        const quint16 port = startServer(server);
        QVERIFY(port != 0);
        QTcpServer other;
        QVERIFY(!other.listen(QHostAddress::LocalHostIPv6, port));
        const QByteArray request = "GET / HTTP/1.1\r\nHost: localhost:" + QByteArray::number(port) + "\r\n\r\n";
        for (const QHostAddress &address : {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)}) {
            const QByteArray answer = exchange(port, request, nullptr, address);
            QVERIFY2(answer.startsWith("HTTP/1.1 200 OK\r\n"),
                     qPrintable(address.toString() + QLatin1Char(' ') + QString::fromUtf8(answer)));
            QVERIFY(answer.endsWith(html.toUtf8()));
        }
    }

    // The page names its handler and the six functions the player calls, and its
    // functions keep still before ready.
    void pageText()
    {
        const QString html = PlayerPage::html();
        for (const char *piece : {"id=\"p\"", "https://www.youtube.com/iframe_api", "function ytLoad(id){if(ready)",
                                  "function ytPlay(){if(ready)", "function ytPause(){if(ready)", "function ytSeek(s){if(ready)",
                                  "function ytVol(v){if(ready)", "if(!ready||!player||!player.getCurrentTime)return JSON.stringify({t:0,d:0})",
                                  "msg:'yt-error '+e.data", "height:'90',width:'160'"})
            QVERIFY2(html.contains(QLatin1String(piece)), piece);
        QVERIFY(PlayerPage::bridgeScript().contains(QLatin1String("QWebChannel")));
    }

    // oEmbed answers: a JSON object whatever the status gives a track (with the fallback
    // title), anything else none; the request names the watch page of the id.
    void oembed_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("drop");
        QTest::addColumn<bool>("stall");
        QTest::addColumn<QString>("title"); // empty: no track
        QTest::addColumn<QString>("author");
        QTest::newRow("title and channel") << 200 << QByteArray(R"({"title":"Song","author_name":"Band"})") << false << false
                                           << QStringLiteral("Song") << QStringLiteral("Band");
        QTest::newRow("404 with a JSON body") << 404 << QByteArray(R"({"error":"gone"})") << false << false
                                              << QStringLiteral("YouTube video") << QString();
        QTest::newRow("title not a string") << 200 << QByteArray(R"({"title":7,"author_name":"Band"})") << false << false
                                            << QStringLiteral("YouTube video") << QStringLiteral("Band");
        QTest::newRow("not JSON") << 200 << QByteArray("<html>busy</html>") << false << false << QString() << QString();
        QTest::newRow("a JSON array") << 200 << QByteArray("[1]") << false << false << QString() << QString();
        QTest::newRow("connection dropped") << 200 << QByteArray() << true << false << QString() << QString();
        // The player shows "Loading…" until the answer: a service that never answers must
        // still end in the fallback title, as it does after the usual minute (two seconds
        // here).
        QTest::newRow("accepted, never answered") << 200 << QByteArray() << false << true << QString() << QString();
    }
    void oembed()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, drop);
        QFETCH(bool, stall);
        QFETCH(QString, title);
        QFETCH(QString, author);
        LoopbackHttpServer fake;
        fake.fallback.status = status;
        fake.fallback.body = body;
        fake.fallback.drop = drop;
        fake.fallback.stall = stall;
        if (stall)
            YouTubeMetadata::setQuietLimitForTesting(2000);
        YouTubeMetadata::setOrigins(fake.origin(), fake.origin());
        bool called = false;
        std::optional<YTTrack> track;
        YouTubeMetadata::fetch(QStringLiteral("dQw4w9WgXcQ"), this, [&](std::optional<YTTrack> t) {
            called = true;
            track = t;
        });
        QTRY_VERIFY_WITH_TIMEOUT(called, 60000);
        QVERIFY(!fake.requests.isEmpty()); // a dropped connection is tried once more
        const QUrl asked(QStringLiteral("http://x") + QString::fromUtf8(fake.requests.first().path));
        QCOMPARE(asked.path(), QStringLiteral("/oembed"));
        QCOMPARE(QUrlQuery(asked).queryItemValue(QStringLiteral("format")), QStringLiteral("json"));
        QCOMPARE(QUrlQuery(asked).queryItemValue(QStringLiteral("url"), QUrl::FullyDecoded),
                 fake.origin().toString() + QStringLiteral("/watch?v=dQw4w9WgXcQ"));
        QCOMPARE(track.has_value(), !title.isEmpty());
        if (track)
            QCOMPARE(*track, (YTTrack{QStringLiteral("dQw4w9WgXcQ"), title, author}));
    }

    // Plain http off loopback, or any http outside a test run, never goes out: the
    // completion says none at once and nothing is asked.
    void httpsOnly()
    {
        YouTubeMetadata::setOrigins(QUrl(QStringLiteral("http://www.youtube.com")), QUrl(QStringLiteral("http://i.ytimg.com")));
        QVERIFY(YouTubeMetadata::oembedURL(QStringLiteral("dQw4w9WgXcQ")).isEmpty());
        QVERIFY(YouTubeMetadata::thumbnailURL(QStringLiteral("dQw4w9WgXcQ")).isEmpty());
        bool calledAtOnce = false;
        YouTubeMetadata::fetch(QStringLiteral("dQw4w9WgXcQ"), this, [&](std::optional<YTTrack> t) { calledAtOnce = !t; });
        QVERIFY(calledAtOnce);
        YouTubeMetadata::setOrigins(QUrl(QStringLiteral("https://www.youtube.com")), QUrl(QStringLiteral("https://i.ytimg.com")));
        QCOMPARE(YouTubeMetadata::thumbnailURL(QStringLiteral("dQw4w9WgXcQ")),
                 QUrl(QStringLiteral("https://i.ytimg.com/vi/dQw4w9WgXcQ/hqdefault.jpg")));
        QCOMPARE(YouTubeMetadata::oembedURL(QStringLiteral("dQw4w9WgXcQ")).scheme(), QStringLiteral("https"));
    }

    // The thumbnail is asked on its path and handed back whole.
    void thumbnail()
    {
        LoopbackHttpServer fake;
        fake.fallback.body = pngOf(QSize(120, 90));
        YouTubeMetadata::setOrigins(fake.origin(), fake.origin());
        std::optional<QByteArray> body;
        YouTubeMetadata::get(YouTubeMetadata::thumbnailURL(QStringLiteral("dQw4w9WgXcQ")), this,
                             [&](std::optional<QByteArray> b) { body = b; });
        QTRY_VERIFY_WITH_TIMEOUT(body.has_value(), 10000);
        QCOMPARE(fake.requests.first().path, QByteArray("/vi/dQw4w9WgXcQ/hqdefault.jpg"));
        QCOMPARE(QImage::fromData(*body).size(), QSize(120, 90));
    }

    // A thumbnail is some tens of kilobytes. An image host that never stops sending is cut
    // off early instead of filling the application's memory; no picture comes of it.
    void floodedThumbnailIsCutOff_data()
    {
        FloodHttpServer::addRows();
    }
    void floodedThumbnailIsCutOff()
    {
        QFETCH(bool, announce);
        FloodHttpServer server(announce);
        YouTubeMetadata::setOrigins(server.url(QString()), server.url(QString()));
        std::optional<std::optional<QByteArray>> answer;
        YouTubeMetadata::get(YouTubeMetadata::thumbnailURL(QStringLiteral("dQw4w9WgXcQ")), this,
                             [&](std::optional<QByteArray> b) { answer = b; });
        QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 120000);
        QVERIFY2(server.wasCutOffEarly(), qPrintable(QString::number(server.sent())));
        QVERIFY(!*answer || QImage::fromData(**answer).isNull());
    }
};

QRVN_TEST(PlayerServerTest)
} // namespace TestFile_PlayerServerTest

#include "PlayerServerTest.moc"
