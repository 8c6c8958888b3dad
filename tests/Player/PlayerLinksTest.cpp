#include "Platform/UserDefaults.h"
#include "Player/PlayerHistory.h"
#include "Player/QRVNYouTubePlayer.h"
#include "Player/WebPlayerEngine.h"
#include "Player/YouTubeLink.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QUrl>
#include <QtTest>

#include <cmath>
#include <limits>

namespace TestFile_PlayerLinksTest {
// The link recogniser, the history list and the time and seconds texts the player shows
// and sends.
class PlayerLinksTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void videoID_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("id"); // empty: none
        const QString id = QStringLiteral("dQw4w9WgXcQ");
        QTest::newRow("bare id") << id << id;
        QTest::newRow("bare id in spaces") << QStringLiteral("  dQw4w9WgXcQ  ") << id;
        QTest::newRow("bare id and a newline") << QStringLiteral("dQw4w9WgXcQ\n") << id;
        QTest::newRow("10 characters") << QStringLiteral("dQw4w9WgXc") << QString();
        QTest::newRow("12 characters") << QStringLiteral("dQw4w9WgXcQQ") << QString();
        QTest::newRow("a dot") << QStringLiteral("dQw4w9.gXcQ") << QString();
        QTest::newRow("an equals sign") << QStringLiteral("dQw4w9=gXcQ") << QString();
        QTest::newRow("letters of another script") << QStringLiteral("ÄÖÜäöüßéèêë") << QStringLiteral("ÄÖÜäöüßéèêë");
        QTest::newRow("empty") << QStringLiteral("   ") << QString();
        QTest::newRow("short link with a time") << QStringLiteral("https://youtu.be/dQw4w9WgXcQ?t=42") << id;
        QTest::newRow("short link with a trailing slash") << QStringLiteral("https://youtu.be/dQw4w9WgXcQ/") << QString();
        QTest::newRow("watch link, v after other items")
            << QStringLiteral("https://www.youtube.com/watch?list=PL1&t=3&v=dQw4w9WgXcQ") << id;
        QTest::newRow("bad v, embed path") << QStringLiteral("https://www.youtube.com/embed/dQw4w9WgXcQ?v=short") << id;
        QTest::newRow("shorts with a further piece") << QStringLiteral("https://youtube.com/shorts/dQw4w9WgXcQ/more") << id;
        QTest::newRow("v path") << QStringLiteral("https://m.youtube.com/v/dQw4w9WgXcQ") << id;
        QTest::newRow("upper-case host") << QStringLiteral("https://WWW.YOUTUBE.COM/watch?v=dQw4w9WgXcQ") << id;
        QTest::newRow("other host") << QStringLiteral("https://example.com/watch?v=dQw4w9WgXcQ") << QString();
        QTest::newRow("no scheme") << QStringLiteral("youtube.com/watch?v=dQw4w9WgXcQ") << QString();
        QTest::newRow("watch link without id") << QStringLiteral("https://www.youtube.com/watch") << QString();
    }
    void videoID()
    {
        QFETCH(QString, text);
        QFETCH(QString, id);
        QCOMPARE(YouTubeLink::videoID(text).value_or(QString()), id);
    }

    // What the field plays besides service ids: a direct link, or an existing file by
    // path or file URL (its clean absolute path); a broken service link is no media.
    void trackID_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("id"); // empty: none
        const QString dir = TestHome::makeDir(QStringLiteral("links"));
        const QString file = dir + QStringLiteral("/clip.ogv");
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly))
            qFatal("cannot write %s", qPrintable(file));
        QTest::newRow("https media link") << QStringLiteral(" https://media.example.org/a/song.ogg ")
                                          << QStringLiteral("https://media.example.org/a/song.ogg");
        QTest::newRow("http media link") << QStringLiteral("http://10.0.0.2:8000/x.mp3") << QStringLiteral("http://10.0.0.2:8000/x.mp3");
        QTest::newRow("existing file by path") << file << file;
        QTest::newRow("existing file by URL") << QUrl::fromLocalFile(file).toString() << file;
        QTest::newRow("path with dot pieces") << dir + QStringLiteral("/./../") + QFileInfo(dir).fileName() + QStringLiteral("/clip.ogv") << file;
        QTest::newRow("missing file") << dir + QStringLiteral("/gone.ogv") << QString();
        QTest::newRow("a folder") << dir << QString();
        QTest::newRow("relative path") << QStringLiteral("clip.ogv") << QString();
        QTest::newRow("ftp link") << QStringLiteral("ftp://example.org/x.ogg") << QString();
        QTest::newRow("service link without id") << QStringLiteral("https://www.youtube.com/watch?v=nope") << QString();
        QTest::newRow("service id wins") << QStringLiteral("https://youtu.be/dQw4w9WgXcQ") << QStringLiteral("dQw4w9WgXcQ");
    }
    void trackID()
    {
        QFETCH(QString, text);
        QFETCH(QString, id);
        QCOMPARE(YouTubeLink::trackID(text).value_or(QString()), id);
    }

    // The list keeps one entry per id, newest first, at most 50, and survives a new
    // reader; elements that are not tracks are skipped, the rest kept in their order.
    void history()
    {
        UserDefaults defaults(TestHome::makeDir(QStringLiteral("history")) + QStringLiteral("/d.json"));
        {
            PlayerHistory history(defaults);
            for (int i = 0; i < 51; ++i)
                history.add({QStringLiteral("id%1").arg(i, 9, 10, QLatin1Char('0')), QStringLiteral("t%1").arg(i), QString()});
            QCOMPARE(history.items().size(), 50);
            QCOMPARE(history.items().first().id, QStringLiteral("id000000050"));
            QCOMPARE(history.items().last().id, QStringLiteral("id000000001")); // the oldest went
            history.add({QStringLiteral("id000000020"), QStringLiteral("renamed"), QStringLiteral("chan")});
            QCOMPARE(history.items().size(), 50);
            QCOMPARE(history.items().first(), (YTTrack{QStringLiteral("id000000020"), QStringLiteral("renamed"), QStringLiteral("chan")}));
            int copies = 0;
            for (const YTTrack &t : history.items())
                copies += t.id == QLatin1String("id000000020");
            QCOMPARE(copies, 1);
        }
        QVERIFY(defaults.value(QLatin1String(PlayerHistory::key)).isArray());
        QCOMPARE(PlayerHistory(defaults).items().first().title, QStringLiteral("renamed"));

        QJsonArray mixed{QJsonObject{{"id", "a"}, {"title", "A"}, {"author", ""}}, QJsonObject{{"id", "b"}, {"title", 3}},
                         QStringLiteral("junk"), QJsonObject{{"id", "c"}, {"title", "C"}, {"author", "x"}}};
        defaults.setValue(QLatin1String(PlayerHistory::key), mixed);
        const PlayerHistory reread(defaults);
        QCOMPARE(reread.items().size(), 2);
        QCOMPARE(reread.items().at(1).id, QStringLiteral("c"));
        defaults.setValue(QLatin1String(PlayerHistory::key), QStringLiteral("not a list"));
        QVERIFY(PlayerHistory(defaults).items().isEmpty());
    }

    void fmt_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0.0 << QStringLiteral("0:00");
        QTest::newRow("59.9") << 59.9 << QStringLiteral("0:59");
        QTest::newRow("61") << 61.0 << QStringLiteral("1:01");
        QTest::newRow("75 minutes") << 4500.0 << QStringLiteral("75:00");
        QTest::newRow("negative") << -3.0 << QStringLiteral("0:00");
        QTest::newRow("not a number") << std::nan("") << QStringLiteral("0:00");
        QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << QStringLiteral("0:00");
    }
    void fmt()
    {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(QRVNYouTubePlayer::fmt(seconds), text);
    }

    void secondsText_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0.0 << QStringLiteral("0.0");
        QTest::newRow("half") << 42.5 << QStringLiteral("42.5");
        QTest::newRow("whole") << 15.0 << QStringLiteral("15.0");
        QTest::newRow("a third") << 1.0 / 3 << QStringLiteral("0.3333333333333333");
        QTest::newRow("0.1 + 0.2") << 0.1 + 0.2 << QStringLiteral("0.30000000000000004");
        QTest::newRow("beyond 100") << 110.0 << QStringLiteral("110.0");
        QTest::newRow("a long video") << 123456.25 << QStringLiteral("123456.25");
    }
    void secondsText()
    {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(WebPlayerEngine::secondsText(seconds), text);
        QCOMPARE(text.toDouble(), seconds);
    }
};

QRVN_TEST(PlayerLinksTest)
} // namespace TestFile_PlayerLinksTest

#include "PlayerLinksTest.moc"
