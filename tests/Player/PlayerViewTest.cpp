#include "FakePlayerEngine.h"
#include "LoopbackHttpServer.h"
#include "Platform/BrowserSandbox.h"
#include "Platform/UserDefaults.h"
#include "Player/PlayerHistory.h"
#include "Player/PlayerWidgets.h"
#include "Player/QRVNYouTubePlayer.h"
#include "Player/YouTubeMetadata.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QtTest>

#include <memory>

#include <unistd.h>

namespace TestFile_PlayerViewTest {
namespace {
const QString idA = QStringLiteral("aaaaaaaaaaa");
const QString idB = QStringLiteral("bbbbbbbbbbb");

// One player with fake engines, its own history and a loopback fake of the service.
struct Rig
{
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<PlayerHistory> history;
    LoopbackHttpServer service;
    LoopbackHttpServer images; // thumbnails: out of the way of the scripted titles
    QHash<PlayerEngine::Kind, QPointer<FakePlayerEngine>> engines;
    std::unique_ptr<QRVNYouTubePlayer> player;

    explicit Rig(const QList<YTTrack> &stored = {})
    {
        static int n = 0;
        defaults = std::make_unique<UserDefaults>(TestHome::makeDir(QStringLiteral("view-%1").arg(++n)) + QStringLiteral("/d.json"));
        {
            PlayerHistory seed(*defaults);
            for (auto it = stored.crbegin(); it != stored.crend(); ++it)
                seed.add(*it);
        }
        history = std::make_unique<PlayerHistory>(*defaults);
        service.fallback.body = R"({"title":"Fetched","author_name":"Chan"})";
        YouTubeMetadata::setOrigins(service.origin(), images.origin());
        player = std::make_unique<QRVNYouTubePlayer>(
            [this](PlayerEngine::Kind kind, QWidget *) {
                auto *engine = new FakePlayerEngine(kind);
                engines.insert(kind, engine);
                return engine;
            },
            history.get());
        player->resize(260, player->height());
    }
    int titleRequests() const { return int(service.requests.size()); }
    FakePlayerEngine *web() const { return engines.value(PlayerEngine::Kind::web); }
    QLabel *label(const char *name) const { return player->findChild<QLabel *>(QLatin1String(name)); }
    QString title() const { return label("title")->text(); }
    QString channel() const { return label("channel")->text(); }
    void submit(const QString &text)
    {
        if (!player->isAdding())
            player->toggleAdd();
        player->findChild<QLineEdit *>(QStringLiteral("linkField"))->setText(text);
        player->submitLink();
    }
};
}

// The view against a fake engine: what it sends the page and when, what it shows, and
// how tall it is.
class PlayerViewTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanup() { YouTubeMetadata::setOrigins(QUrl(QStringLiteral("https://www.youtube.com")), QUrl(QStringLiteral("https://i.ytimg.com"))); }

    // 42 empty and closed, 76 with the field, 222 with a track, 256 with both; the
    // change glides to its height.
    void heights()
    {
        Rig rig;
        QCOMPARE(rig.player->height(), 42);
        rig.player->toggleAdd();
        QCOMPARE(rig.player->targetHeight(), 76);
        QTRY_COMPARE(rig.player->height(), 76);
        rig.submit(idA);
        QTRY_COMPARE(rig.player->height(), 222);
        QVERIFY(!rig.player->isAdding());
        rig.player->toggleAdd();
        QTRY_COMPARE(rig.player->height(), 256);
        rig.player->toggleAdd();
        QTRY_COMPARE(rig.player->height(), 222);
    }

    // Nothing goes to the page before it is ready; on ready the last pending id loads
    // and plays at the saved volume.
    void pendingIdPlaysOnReady_data()
    {
        QTest::addColumn<QStringList>("loads");
        QTest::newRow("one load") << QStringList{idA};
        QTest::newRow("two loads before ready play the second") << QStringList{idA, idB};
    }
    void pendingIdPlaysOnReady()
    {
        QFETCH(QStringList, loads);
        UserDefaults::standard().setValue(QLatin1String(QRVNYouTubePlayer::volumeKey), 35);
        Rig rig;
        for (const QString &id : loads)
            rig.player->load(id);
        QVERIFY(rig.web());
        QCOMPARE(rig.web()->calls, QStringList());
        QCOMPARE(rig.player->pendingVideoID(), loads.last());
        rig.web()->sayReady();
        QCOMPARE(rig.web()->calls, (QStringList{QStringLiteral("ytLoad('%1')").arg(loads.last()), QStringLiteral("ytPlay()"),
                                                QStringLiteral("ytVol(35)")}));
        QVERIFY(!rig.player->pendingVideoID());
        UserDefaults::standard().remove(QLatin1String(QRVNYouTubePlayer::volumeKey));
    }

    // A title that comes back after another track took over goes into the history but
    // leaves the labels and the current track alone.
    void staleTitleAnswer()
    {
        Rig rig;
        rig.service.script.append({200, R"({"title":"Late A","author_name":"Slow"})", 600});
        rig.service.script.append({200, R"({"title":"Quick B","author_name":"Fast"})", 0});
        rig.player->load(idA);
        QCOMPARE(rig.title(), QStringLiteral("Loading\u2026"));
        QTRY_COMPARE(rig.titleRequests(), 1);
        rig.player->load(idB);
        QTRY_COMPARE(rig.title(), QStringLiteral("Quick B"));
        QTRY_COMPARE(rig.history->items().size(), 2);
        QCOMPARE(rig.player->current()->id, idB);
        QCOMPARE(rig.title(), QStringLiteral("Quick B"));
        QCOMPARE(rig.channel(), QStringLiteral("Fast"));
        QCOMPARE(rig.history->items().first(), (YTTrack{idA, QStringLiteral("Late A"), QStringLiteral("Slow")}));
    }

    // A track already in the history plays at once under its stored title, without
    // asking for it; a failed title request names the track "YouTube video".
    void titles()
    {
        Rig rig({{idA, QStringLiteral("Stored"), QStringLiteral("Old")}});
        rig.player->load(idA);
        QCOMPARE(rig.title(), QStringLiteral("Stored"));
        QTest::qWait(100);
        QCOMPARE(rig.titleRequests(), 0);
        rig.service.fallback.body = "not json";
        rig.player->load(idB);
        QTRY_COMPARE(rig.title(), QStringLiteral("YouTube video"));
        QCOMPARE(rig.channel(), QString());
        QCOMPARE(rig.history->items().first().id, idB);
    }

    // A bad link keeps its text and the field open, with a red border for a moment.
    void invalidLink()
    {
        Rig rig;
        rig.submit(QStringLiteral("https://www.youtube.com/watch?v=short"));
        auto *field = rig.player->findChild<QLineEdit *>(QStringLiteral("linkField"));
        QVERIFY(rig.player->isAdding());
        QCOMPARE(field->text(), QStringLiteral("https://www.youtube.com/watch?v=short"));
        QVERIFY(field->property("flashing").toBool());
        QTRY_VERIFY(!field->property("flashing").toBool());
        QVERIFY(!rig.player->current());
    }

    // Seeks go out when the mouse lets go of the bar, not while it moves; the poll leaves
    // a held bar alone; the 15-second jumps stop at 0 but not at the end.
    void seeking()
    {
        Rig rig;
        rig.player->load(idA);
        rig.web()->sayReady();
        rig.web()->pollAnswer = QStringLiteral(R"({"t":10,"d":100})");
        auto *bar = rig.player->findChild<SeekSlider *>(QStringLiteral("progress"));
        QLabel *time = rig.label("time");
        QTRY_COMPARE(time->text(), QStringLiteral("0:10 / 1:40"));
        rig.web()->calls.clear();

        rig.player->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.player.get()));
        const QPoint from(bar->width() / 4, bar->height() / 2);
        QTest::mousePress(bar, Qt::LeftButton, {}, from);
        QTest::mouseMove(bar, QPoint(bar->width() / 2, bar->height() / 2));
        rig.web()->pollAnswer = QStringLiteral(R"({"t":11,"d":100})");
        QTest::qWait(700);
        const double at = bar->fraction() * 100;
        QVERIFY(at > 0);
        QCOMPARE(time->text(), QRVNYouTubePlayer::fmt(at) + QStringLiteral(" / 1:40")); // not the poll's 0:11
        QCOMPARE(rig.web()->calls, QStringList());
        QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(bar->width() / 2, bar->height() / 2));
        QCOMPARE(rig.web()->calls, QStringList{QStringLiteral("ytSeek(") + WebPlayerEngine::secondsText(bar->fraction() * 100) + QLatin1Char(')')});

        bar->setValue(SeekSlider::steps / 4); // a change without the mouse
        QCOMPARE(rig.web()->calls.size(), 1);

        rig.web()->pollAnswer = QStringLiteral(R"({"t":4.5,"d":100})");
        QTRY_COMPARE(time->text(), QStringLiteral("0:04 / 1:40"));
        rig.web()->calls.clear();
        rig.player->seekBack();
        rig.web()->pollAnswer = QStringLiteral(R"({"t":95,"d":100})");
        QTRY_COMPARE(time->text(), QStringLiteral("1:35 / 1:40"));
        rig.player->seekForward();
        QCOMPARE(rig.web()->calls, (QStringList{QStringLiteral("ytSeek(0.0)"), QStringLiteral("ytSeek(110.0)")}));
    }

    // Poll answers that are no JSON object change nothing; "d" of 0 keeps the duration.
    void pollAnswers()
    {
        Rig rig;
        rig.player->load(idA);
        rig.web()->sayReady();
        rig.web()->pollAnswer = QStringLiteral(R"({"t":3,"d":60})");
        QTRY_COMPARE(rig.label("time")->text(), QStringLiteral("0:03 / 1:00"));
        rig.web()->pollAnswer = QStringLiteral("[5]");
        QTest::qWait(700);
        QCOMPARE(rig.label("time")->text(), QStringLiteral("0:03 / 1:00"));
        rig.web()->pollAnswer = QStringLiteral(R"({"t":7,"d":0})");
        QTRY_COMPARE(rig.label("time")->text(), QStringLiteral("0:07 / 1:00"));
    }

    // State 1 plays (pause icon, moving bars); another state or an error stops; an error
    // shows its line and the track stays.
    void stateAndError()
    {
        Rig rig;
        rig.player->load(idA);
        rig.web()->sayReady();
        auto *play = rig.player->findChild<QPushButton *>(QStringLiteral("playButton"));
        auto *bars = rig.player->findChild<EqualizerView *>(QStringLiteral("equalizer"));
        rig.web()->sayState(1);
        QVERIFY(rig.player->isPlaying());
        QCOMPARE(play->property("symbol").toString(), QStringLiteral("pause.circle.fill"));
        QVERIFY(bars->isRunning());
        rig.web()->calls.clear();
        rig.player->togglePlay();
        QCOMPARE(rig.web()->calls, QStringList{QStringLiteral("ytPause()")});
        rig.web()->sayState(2);
        QVERIFY(!rig.player->isPlaying());
        QVERIFY(!bars->isRunning());
        rig.web()->calls.clear();
        rig.player->togglePlay();
        QCOMPARE(rig.web()->calls, QStringList{QStringLiteral("ytPlay()")});
        rig.web()->sayState(1);
        rig.web()->sayError();
        QVERIFY(!rig.player->isPlaying());
        QVERIFY(!bars->isRunning());
        QCOMPARE(play->property("symbol").toString(), QStringLiteral("play.circle.fill"));
        QCOMPARE(rig.channel(), QStringLiteral("\u26A0 Can't play this video here"));
        QCOMPARE(rig.player->current()->id, idA);
    }

    // An error that comes before the title stays in sight when the title arrives.
    void errorBeforeTitle()
    {
        Rig rig;
        rig.service.script.append({200, R"({"title":"Late","author_name":"Chan"})", 400});
        rig.player->load(idA);
        rig.web()->sayReady();
        rig.web()->sayError();
        QTRY_COMPARE(rig.title(), QStringLiteral("Late"));
        QCOMPARE(rig.channel(), QStringLiteral("\u26A0 Can't play this video here"));
    }

    // A window with history shows the newest usable entry paused and loads it only when
    // play is pressed; an entry the field would refuse is not loaded.
    void mostRecentAtStart()
    {
        Rig rig({{QStringLiteral("/no/such/file.ogv"), QStringLiteral("Gone"), QString()},
                 {QStringLiteral("javascript:alert(1)"), QStringLiteral("Bad"), QString()},
                 {idA, QStringLiteral("Kept"), QStringLiteral("Chan")}});
        QCOMPARE(rig.player->current()->id, idA);
        QCOMPARE(rig.title(), QStringLiteral("Kept"));
        QCOMPARE(rig.player->height(), 222);
        QVERIFY(!rig.web()); // nothing loaded, no browser started
        rig.player->togglePlay();
        QVERIFY(rig.web());
        rig.web()->sayReady();
        QCOMPARE(rig.web()->calls.value(0), QStringLiteral("ytLoad('%1')").arg(idA));
    }

    // The menu lists the history newest first with the current one checked, and a pick
    // plays it; an empty history has one disabled line.
    void historyMenu()
    {
        {
            Rig rig;
            std::unique_ptr<QMenu> menu(rig.player->historyMenu());
            QCOMPARE(menu->actions().size(), 1);
            QCOMPARE(menu->actions().first()->text(), QStringLiteral("No history yet"));
            QVERIFY(!menu->actions().first()->isEnabled());
        }
        Rig rig({{idA, QStringLiteral("First"), QString()}, {idB, QStringLiteral("Second"), QString()}});
        std::unique_ptr<QMenu> menu(rig.player->historyMenu());
        QCOMPARE(menu->actions().size(), 2);
        QCOMPARE(menu->actions().at(0)->text(), QStringLiteral("First"));
        QVERIFY(menu->actions().at(0)->isChecked());
        QVERIFY(!menu->actions().at(1)->isChecked());
        menu->actions().at(1)->trigger();
        QCOMPARE(rig.player->current()->id, idB);
        QCOMPARE(rig.history->items().first().id, idB);
        QCOMPARE(rig.player->pendingVideoID(), idB);
    }

    // The volume starts at the saved value (100 without one), is saved and sent on each
    // change.
    void volume()
    {
        UserDefaults::standard().remove(QLatin1String(QRVNYouTubePlayer::volumeKey));
        Rig rig;
        auto *slider = rig.player->findChild<QSlider *>(QStringLiteral("volume"));
        QCOMPARE(slider->value(), 100);
        rig.player->load(idA);
        rig.web()->calls.clear();
        slider->setValue(42);
        QCOMPARE(rig.web()->calls, QStringList{QStringLiteral("ytVol(42)")});
        QCOMPARE(UserDefaults::standard().integerValue(QLatin1String(QRVNYouTubePlayer::volumeKey)), 42);
        Rig again;
        QCOMPARE(again.player->findChild<QSlider *>(QStringLiteral("volume"))->value(), 42);
        UserDefaults::standard().remove(QLatin1String(QRVNYouTubePlayer::volumeKey));
    }

    // A media track goes to the media engine under its file name, takes the title and
    // art its media carries, and a service track then pauses it.
    void mediaTrack()
    {
        const QString dir = TestHome::makeDir(QStringLiteral("view-media"));
        const QString file = dir + QStringLiteral("/tune.ogv");
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.close();
        Rig rig;
        rig.submit(QUrl::fromLocalFile(file).toString());
        FakePlayerEngine *media = rig.engines.value(PlayerEngine::Kind::media);
        QVERIFY(media);
        QCOMPARE(rig.title(), QStringLiteral("tune.ogv"));
        QCOMPARE(rig.history->items().first().id, file);
        media->sayReady();
        QCOMPARE(media->calls.value(0), QStringLiteral("ytLoad('%1')").arg(file));
        QImage cover(80, 40, QImage::Format_RGB32);
        cover.fill(Qt::blue);
        media->sayMetadata(file, QStringLiteral("Tune"), QStringLiteral("Artist"), cover);
        QCOMPARE(rig.title(), QStringLiteral("Tune"));
        QCOMPARE(rig.channel(), QStringLiteral("Artist"));
        QCOMPARE(rig.history->items().first().title, QStringLiteral("Tune"));
        QCOMPARE(rig.label("art")->pixmap().size(), QSize(40, 40));
        media->sayMetadata(QStringLiteral("/other"), QStringLiteral("Other"), QString());
        QCOMPARE(rig.title(), QStringLiteral("Tune"));

        media->sayState(1);
        rig.player->load(idA);
        rig.web()->sayReady();
        QCOMPARE(media->calls.last(), QStringLiteral("ytPause()"));
        media->sayState(2); // the paused media no longer speaks for the player
        rig.web()->sayState(1);
        QVERIFY(rig.player->isPlaying());
    }

    // As root with the browser's sandbox on, the browser would end the whole process:
    // the player never starts it and shows its error line; the sandbox turned off in the
    // environment (never by us) lets it start.
    void browserRefusedAsRoot_data()
    {
        QTest::addColumn<QByteArray>("disableSandbox");
        QTest::addColumn<QByteArray>("chromiumFlags");
        QTest::addColumn<bool>("canStart");
        QTest::newRow("sandbox on") << QByteArray() << QByteArray() << false;
        QTest::newRow("other flags") << QByteArray() << QByteArray("--disable-gpu") << false;
        QTest::newRow("turned off by variable") << QByteArray("1") << QByteArray() << true;
        QTest::newRow("turned off by flag") << QByteArray() << QByteArray("--disable-gpu --no-sandbox") << true;
    }
    void browserRefusedAsRoot()
    {
        if (::geteuid() != 0)
            QSKIP("the browser's root rule only applies to a run as root");
        QFETCH(QByteArray, disableSandbox);
        QFETCH(QByteArray, chromiumFlags);
        QFETCH(bool, canStart);
        const QByteArray savedDisable = qgetenv("QTWEBENGINE_DISABLE_SANDBOX");
        const QByteArray savedFlags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
        auto setOrUnset = [](const char *name, const QByteArray &value) {
            if (value.isEmpty())
                qunsetenv(name);
            else
                qputenv(name, value);
        };
        setOrUnset("QTWEBENGINE_DISABLE_SANDBOX", disableSandbox);
        setOrUnset("QTWEBENGINE_CHROMIUM_FLAGS", chromiumFlags);
        QString why;
        const bool can = BrowserSandbox::browserCanStart(&why);
        if (!can) {
            // The real player, with the real engines: a browser started here would end
            // this test process.
            LoopbackHttpServer titles;
            YouTubeMetadata::setOrigins(titles.origin(), titles.origin());
            QRVNYouTubePlayer player;
            player.load(idA);
            QTRY_COMPARE(player.findChild<QLabel *>(QStringLiteral("channel"))->text(),
                         QStringLiteral("\u26A0 Can't play this video here"));
        }
        setOrUnset("QTWEBENGINE_DISABLE_SANDBOX", savedDisable);
        setOrUnset("QTWEBENGINE_CHROMIUM_FLAGS", savedFlags);
        QCOMPARE(can, canStart);
    }
};

QRVN_TEST(PlayerViewTest)
} // namespace TestFile_PlayerViewTest

#include "PlayerViewTest.moc"
