#include "LoopbackHttpServer.h"
#include "Player/PlayerWidgets.h"
#include "Player/QRVNYouTubePlayer.h"
#include "Player/WebPlayerEngine.h"
#include "Player/YouTubeMetadata.h"
#include "PlayerMedia.h"
#include "QRVNRightColumn.h"
#include "TestRegistry.h"
#include "XHarness.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

namespace TestFile_PlayerXTest {
namespace {
QPoint centreOf(const QWidget *widget)
{
    return widget->mapToGlobal(widget->rect().center());
}

QString labelText(const QRVNYouTubePlayer *player, const char *name)
{
    return player->findChild<QLabel *>(QLatin1String(name))->text();
}
}

// The player in a right column on a real display: the page and its browser, and a clip
// pasted, played, paused and found again in the history menu.
class PlayerXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The browser will not start as root with its sandbox on; a test run alone turns
        // it off, for this process and its child.
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        QRVN_RUN_UNDER_X("PlayerXTest");
    }

    // The web engine loads the page from the loopback server; the service's script
    // cannot load here (no network), and that failure reaches the view as its error line.
    void webPage()
    {
        QRVN_ONLY_UNDER_X();
        LoopbackHttpServer titles;
        titles.fallback = {404, R"({"error":"offline"})"};
        YouTubeMetadata::setOrigins(titles.origin(), titles.origin());
        QRVNRightColumn column;
        column.resize(280, 700);
        column.show();
        QVERIFY(QTest::qWaitForWindowExposed(&column));
        QRVNYouTubePlayer *player = column.player();
        player->load(QStringLiteral("dQw4w9WgXcQ"));
        auto *engine = qobject_cast<WebPlayerEngine *>(player->engine(PlayerEngine::Kind::web));
        QVERIFY(engine);
        QSignalSpy loaded(engine, &WebPlayerEngine::pageLoadFinished);
        QSignalSpy ready(engine, &PlayerEngine::ready);
        QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 60000);
        QVERIFY(loaded.first().first().toBool());
        QCOMPARE(engine->pageURL().host(), QStringLiteral("localhost"));
        QTRY_COMPARE(labelText(player, "title"), QStringLiteral("YouTube video"));
        const bool errorShown = QTest::qWaitFor(
            [&] { return labelText(player, "channel") == QStringLiteral("\u26A0 Can't play this video here") || !ready.isEmpty(); },
            60000);
        QVERIFY(errorShown);
        QTRY_COMPARE(player->height(), 222);
        QVERIFY(XHarness::screenshot(QStringLiteral("player-web-error")));
        if (!ready.isEmpty())
            QSKIP("the video service is reachable from here: its player came up instead of the error line");
        // The page never became ready: the id still waits for it, nothing plays.
        QCOMPARE(player->pendingVideoID(), QStringLiteral("dQw4w9WgXcQ"));
        QVERIFY(!player->isPlaying());
    }

    // A page server that accepts and never answers: the load gives up and ends as a
    // failed one, and the page's functions are not asked for meanwhile.
    void pageLoadGivesUp()
    {
        QRVN_ONLY_UNDER_X();
        QWidget host;
        host.resize(280, 200);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QString unavailable;
        const std::unique_ptr<WebPlayerEngine> made(WebPlayerEngine::create(&host, &unavailable));
        QVERIFY2(made, qPrintable(unavailable));
        WebPlayerEngine &engine = *made;
        QSignalSpy loaded(&engine, &WebPlayerEngine::pageLoadFinished);
        QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 60000);
        loaded.clear();

        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        QList<QTcpSocket *> held;
        connect(&silent, &QTcpServer::newConnection, &silent, [&] {
            while (QTcpSocket *socket = silent.nextPendingConnection())
                held << socket;
        });
        QElapsedTimer clock;
        clock.start();
        engine.loadPageForTesting(QUrl(QStringLiteral("http://localhost:%1/").arg(silent.serverPort())), 2000);
        QTRY_VERIFY_WITH_TIMEOUT(!held.isEmpty(), 10000);
        std::optional<QString> polled;
        engine.poll([&](const QString &answer) { polled = answer; });
        QCOMPARE(polled, std::optional<QString>(QString()));
        QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 30000);
        QVERIFY(clock.elapsed() >= 1900);
        QCOMPARE(loaded.first().first().toBool(), false);
    }

    // A clip's URL pasted into the field plays on the media engine; the play button
    // pauses it; the history menu offers it under the button.
    void clipPlaysPausesAndIsRemembered()
    {
        QRVN_ONLY_UNDER_X();
        QString why;
        const std::optional<QString> clip = PlayerMedia::makeClip(QStringLiteral("x-clip"), 20, &why);
        if (!clip)
            QSKIP(qPrintable(why));
        QRVNRightColumn column;
        column.resize(280, 700);
        column.show();
        QVERIFY(QTest::qWaitForWindowExposed(&column));
        QVERIFY(XHarness::focus(column));
        QRVNYouTubePlayer *player = column.player();
        QVERIFY(XHarness::click(centreOf(player->findChild<QPushButton *>(QStringLiteral("addButton")))));
        auto *field = player->findChild<QLineEdit *>(QStringLiteral("linkField"));
        QTRY_VERIFY(field->isVisible() && field->hasFocus());
        // 76 over an empty player; the video of the slot before is shown here (history).
        QTRY_COMPARE(player->height(), player->current() ? 256 : 76);
        QVERIFY(XHarness::type(QUrl::fromLocalFile(*clip).toString()));
        QVERIFY(XHarness::key(QStringLiteral("Return")));
        QTRY_COMPARE(player->current().value_or(YTTrack{}).id, *clip);
        QTRY_COMPARE(player->height(), 222);
        if (!QTest::qWaitFor([&] { return player->isPlaying() || labelText(player, "channel").startsWith(QChar(0x26A0)); }, 20000)
            || !player->isPlaying())
            QSKIP(qPrintable(QStringLiteral("GStreamer cannot play the Theora clip here: ") + labelText(player, "channel")));
        // The player says it plays as soon as it is asked to; under load the pipeline may
        // take a while more to start (a fresh home also has GStreamer scan its plugins).
        QTRY_VERIFY2_WITH_TIMEOUT(labelText(player, "time").startsWith(QLatin1String("0:01 / 0:")),
                                  qPrintable(labelText(player, "time")), 60000);
        QCOMPARE(labelText(player, "time"), QStringLiteral("0:01 / 0:20"));
        QVERIFY(player->findChild<EqualizerView *>(QStringLiteral("equalizer"))->isRunning());
        // The video's picture is the track's art (the test picture's first bar is white).
        auto *art = player->findChild<QLabel *>(QStringLiteral("art"));
        QTRY_VERIFY_WITH_TIMEOUT(!art->pixmap().isNull(), 30000);
        QVERIFY(XHarness::screenshot(QStringLiteral("player-playing")));
        const QImage shot(XHarness::artifactsDir() + QStringLiteral("/player-playing.png"));
        QVERIFY(!shot.isNull());
        QVERIFY2(qGray(shot.pixel(art->mapToGlobal(QPoint(4, 27)))) > 100, "the video's picture is not shown as its art");

        QVERIFY(XHarness::click(centreOf(player->findChild<QPushButton *>(QStringLiteral("playButton")))));
        QTRY_VERIFY(!player->isPlaying());
        // The engine may still report the position it stopped at after it says it
        // paused; what matters is that the clock stands still from then on.
        QTest::qWait(400);
        const QString pausedAt = labelText(player, "time");
        QTest::qWait(1500);
        QCOMPARE(labelText(player, "time"), pausedAt);

        QVERIFY(XHarness::click(centreOf(player->findChild<QPushButton *>(QStringLiteral("historyButton")))));
        QMenu *menu = nullptr;
        QTRY_VERIFY((menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) != nullptr);
        QCOMPARE(menu->actions().first()->text(), QStringLiteral("x-clip.ogv"));
        QVERIFY(menu->actions().first()->isChecked());
        QVERIFY(XHarness::screenshot(QStringLiteral("player-history")));
        menu->close();
    }
};

QRVN_TEST(PlayerXTest)
} // namespace TestFile_PlayerXTest

#include "PlayerXTest.moc"
