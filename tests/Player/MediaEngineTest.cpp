#include "Player/MediaPlayerEngine.h"
#include "PlayerMedia.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QUrl>
#include <QWidget>
#include <QtTest>

namespace TestFile_MediaEngineTest {
namespace {
struct Position
{
    double t = -1;
    double d = -1;
};

Position pollOf(PlayerEngine &engine)
{
    Position position;
    engine.poll([&](const QString &answer) {
        const QJsonObject object = QJsonDocument::fromJson(answer.toUtf8()).object();
        position = {object.value(QLatin1String("t")).toDouble(-1), object.value(QLatin1String("d")).toDouble(-1)};
    });
    return position;
}

// The real engine, loaded from its module, and what it reports.
struct Engine
{
    QString unavailable;
    const std::unique_ptr<MediaPlayerEngine> made{MediaPlayerEngine::create(&unavailable)};
    QSignalSpy ready{made.get(), &PlayerEngine::ready};
    QSignalSpy states{made.get(), &PlayerEngine::stateChanged};
    QSignalSpy errors{made.get(), &PlayerEngine::errorOccurred};
    QSignalSpy metadata{made.get(), &PlayerEngine::metadataChanged};

    // Plays the file, silently.
    void play(const QString &id)
    {
        made->load(id);
        made->setVolume(0);
        made->play();
    }
};
}

// The real media engine on GStreamer with a clip made here: ready, playing, the poll
// moving on, pause, seek, and a broken file's error.
class MediaEngineTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void playsPausesSeeks()
    {
        QString why;
        const std::optional<QString> clip = PlayerMedia::makeClip(QStringLiteral("clip"), 6, &why);
        if (!clip)
            QSKIP(qPrintable(why));
        Engine real;
        QVERIFY2(real.made, qPrintable(real.unavailable));
        MediaPlayerEngine &engine = *real.made;
        QSignalSpy &states = real.states;
        QSignalSpy &errors = real.errors;
        engine.load(*clip); // before ready: dropped
        QCOMPARE(pollOf(engine).t, 0.0);
        QCOMPARE(pollOf(engine).d, 0.0);
        QVERIFY(real.ready.wait(5000));
        QCOMPARE(pollOf(engine).d, 0.0); // no media yet
        real.play(QUrl::fromLocalFile(*clip).toString());
        QTRY_VERIFY_WITH_TIMEOUT(!states.isEmpty() && states.last().first().toInt() == 1, 10000);
        if (!errors.isEmpty())
            QSKIP(qPrintable(QStringLiteral("GStreamer cannot play the clip here: ") + errors.first().first().toString()));
        QTRY_VERIFY_WITH_TIMEOUT(pollOf(engine).t > 0.5, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(pollOf(engine).d > 5.0, 5000);
        engine.pause();
        QTRY_COMPARE_WITH_TIMEOUT(states.last().first().toInt(), 2, 5000);
        const double pausedAt = pollOf(engine).t;
        QTest::qWait(600);
        QVERIFY(qAbs(pollOf(engine).t - pausedAt) < 0.2);
        engine.seek(4.0);
        QTRY_VERIFY_WITH_TIMEOUT(qAbs(pollOf(engine).t - 4.0) < 0.5, 5000);
        QVERIFY(errors.isEmpty());
    }

    // A video's picture reaches the player as the track's art while it plays, and a title
    // that only names its sound track is not taken for the video's.
    void videoGivesPicturesNotItsTrackName()
    {
        QString why;
        const std::optional<QString> clip = PlayerMedia::makeVideoWithSound(QStringLiteral("with-sound"), 4, &why);
        if (!clip)
            QSKIP(qPrintable(why));
        Engine real;
        QVERIFY2(real.made, qPrintable(real.unavailable));
        QSignalSpy &metadata = real.metadata;
        QSignalSpy &errors = real.errors;
        QVERIFY(real.ready.wait(5000));
        real.play(*clip);
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(metadata.cbegin(), metadata.cend(),
                                             [](const QList<QVariant> &m) { return !m.at(3).value<QImage>().isNull(); }) ||
                                     !errors.isEmpty(),
                                 15000);
        if (!errors.isEmpty())
            QSKIP(qPrintable(QStringLiteral("GStreamer cannot play the clip here: ") + errors.first().first().toString()));
        int pictures = 0;
        for (const QList<QVariant> &m : std::as_const(metadata)) {
            QCOMPARE(m.at(0).toString(), *clip);
            QVERIFY2(m.at(1).toString() != QLatin1String("Audio"), "the sound track's name became the title");
            const QImage picture = m.at(3).value<QImage>();
            if (picture.isNull())
                continue;
            ++pictures;
            // Scaled by the shorter side to the player's square; the test picture's top left is white.
            QCOMPARE(picture.height(), 108);
            QCOMPARE(picture.width(), 192);
            QVERIFY2(qGray(picture.pixel(2, 2)) > 200, qPrintable(QString::number(picture.pixel(2, 2), 16)));
        }
        QVERIFY(pictures >= 1);
    }

    void brokenFileGivesError()
    {
        const QString path = TestHome::makeDir(QStringLiteral("media-broken")) + QStringLiteral("/broken.ogv");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("OggS this is not a real stream at all");
        file.close();
        Engine real;
        QVERIFY2(real.made, qPrintable(real.unavailable));
        QVERIFY(real.ready.wait(5000));
        real.play(path);
        QVERIFY(real.errors.wait(10000));
        QVERIFY(real.errors.first().first().toString().startsWith(QLatin1String("media-error ")));
    }
};

QRVN_TEST(MediaEngineTest)
} // namespace TestFile_MediaEngineTest

#include "MediaEngineTest.moc"
