// Qt Multimedia behind the media module's interface: the player of media links and
// local files, and dictation's audio input.

#include "Platform/MediaModule.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioOutput>
#include <QAudioSource>
#include <QMediaDevices>
#include <QMediaMetaData>
#include <QMediaPlayer>
#include <QElapsedTimer>
#include <QVideoFrame>
#include <QVideoSink>

#include <memory>

namespace {
// Plays media links and local files through QMediaPlayer and records from the default microphone;
// exported C functions hand out both as objects the caller owns. Player turns Qt's signals into
// calls of the handlers in m_events: playback state, error text, title with author and cover, and
// a scaled picture of the video now and then. AudioInput holds at most one running source and
// returns its stream together with the format really opened.
class Player final : public MediaModule::Player
{
public:
    explicit Player(const MediaModule::PlayerEvents &events) : m_events(events)
    {
        m_player.setAudioOutput(&m_audio);
        m_player.setVideoSink(&m_sink);
        // The receiver sees plain numbers instead of Qt's states: 0 stopped, 1 playing, 2 paused.
        QObject::connect(&m_player, &QMediaPlayer::playbackStateChanged, &m_player,
                         [this](QMediaPlayer::PlaybackState state) {
                             switch (state) {
                             case QMediaPlayer::PlayingState: m_events.stateChanged(1); break;
                             case QMediaPlayer::PausedState: m_events.stateChanged(2); break;
                             case QMediaPlayer::StoppedState: m_events.stateChanged(0); break;
                             }
                         });
        QObject::connect(&m_player, &QMediaPlayer::errorOccurred, &m_player,
                         [this](QMediaPlayer::Error error, const QString &text) {
                             if (error != QMediaPlayer::NoError)
                                 m_events.error(text);
                         });
        QObject::connect(&m_player, &QMediaPlayer::metaDataChanged, &m_player, [this] { reportMetadata(); });
        QObject::connect(&m_sink, &QVideoSink::videoFrameChanged, &m_player,
                         [this](const QVideoFrame &frame) { reportPicture(frame); });
    }

    // Stopping a running player can still report state 0 from here, so whatever the handlers refer
    // to has to outlive the player.
    ~Player() override { m_player.stop(); }

    void setSource(const QUrl &url) override
    {
        // With the timer invalid, the first frame of the new source passes at once, even if the
        // old source showed a picture less than 125 ms ago.
        m_lastPicture.invalidate();
        m_player.setSource(url);
    }
    bool hasSource() const override { return !m_player.source().isEmpty(); }
    void play() override { m_player.play(); }
    void pause() override { m_player.pause(); }
    void stop() override { m_player.stop(); }
    void setPosition(qint64 ms) override { m_player.setPosition(ms); }
    qint64 position() const override { return m_player.position(); }
    qint64 duration() const override { return m_player.duration(); }
    void setVolume(float volume) override { m_audio.setVolume(volume); }

private:
    // The author is the first non-empty of contributing artist, album artist and author; the cover
    // falls back to the thumbnail. Any of the three values may reach the handler empty or null.
    void reportMetadata()
    {
        const QMediaMetaData data = m_player.metaData();
        QString author = data.stringValue(QMediaMetaData::ContributingArtist);
        if (author.isEmpty())
            author = data.stringValue(QMediaMetaData::AlbumArtist);
        if (author.isEmpty())
            author = data.stringValue(QMediaMetaData::Author);
        QImage cover = data.value(QMediaMetaData::CoverArtImage).value<QImage>();
        if (cover.isNull())
            cover = data.value(QMediaMetaData::ThumbnailImage).value<QImage>();
        m_events.metadataChanged(mediaTitle(data), author, cover);
    }

    // The media's metadata merges its tracks' tags: a file whose sound track is called
    // "Audio" would be titled "Audio". A title one of the tracks carries as its own name
    // is that track's, not the media's.
    QString mediaTitle(const QMediaMetaData &data) const
    {
        const QString title = data.stringValue(QMediaMetaData::Title);
        for (const QList<QMediaMetaData> &tracks :
             {m_player.audioTracks(), m_player.videoTracks(), m_player.subtitleTracks()}) {
            for (const QMediaMetaData &track : tracks) {
                if (!title.isEmpty() && track.stringValue(QMediaMetaData::Title) == title)
                    return QString();
            }
        }
        return title;
    }

    // A few pictures a second are enough for the player's small square, and each one is
    // converted on this thread.
    void reportPicture(const QVideoFrame &frame)
    {
        // At 25 frames a second, 40 ms apart, a picture at 0 ms drops the frames at 40, 80 and 120
        // ms and the one at 160 ms passes: about six a second.
        if (!frame.isValid() || (m_lastPicture.isValid() && m_lastPicture.elapsed() < 125))
            return;
        const QImage image = frame.toImage();
        if (image.isNull())
            return;
        // Started only after a successful conversion, so a frame that gives no image does not hold
        // back the next one.
        m_lastPicture.start();
        const QSize size(MediaModule::pictureSize, MediaModule::pictureSize);
        // Expanding fills the square on both sides and lets the longer one stick out: a 1920x1080
        // frame comes out about 1.78 times as wide as high, and the receiver has to crop it.
        m_events.pictureChanged(image.scaled(size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation));
    }

    MediaModule::PlayerEvents m_events;
    QMediaPlayer m_player;
    QAudioOutput m_audio;
    QVideoSink m_sink;
    QElapsedTimer m_lastPicture;
};

class AudioInput final : public MediaModule::AudioInput
{
public:
    ~AudioInput() override { close(); }

    std::variant<MediaModule::Recording, QString> open() override
    {
        // Opening again ends the earlier recording first, and its stream pointer becomes invalid.
        close();
        const QAudioDevice device = QMediaDevices::defaultAudioInput();
        if (device.isNull())
            return QStringLiteral("no audio input device (no sound server or microphone)");
        QAudioFormat format;
        format.setSampleRate(16000);
        format.setChannelCount(1);
        format.setSampleFormat(QAudioFormat::Int16);
        // When 16000 Hz mono is refused, the device's own rate and channel count are taken but the
        // samples stay 16-bit, so a caller may get 48000 Hz stereo and must go by the numbers in
        // the Recording.
        if (!device.isFormatSupported(format)) {
            format = device.preferredFormat();
            format.setSampleFormat(QAudioFormat::Int16);
            if (!device.isFormatSupported(format))
                return QStringLiteral("the audio input does not record 16-bit samples");
        }
        m_source = std::make_unique<QAudioSource>(device, format);
        // Has to come before start() to take effect. For 16-bit mono, 4096 frames are 8192 bytes,
        // or 256 ms at 16000 Hz.
        m_source->setBufferSize(format.bytesForFrames(4096));
        QIODevice *io = m_source->start();
        if (!io || m_source->error() != QAudio::NoError) {
            m_source.reset();
            return QStringLiteral("the audio input could not be opened");
        }
        // The stream belongs to the audio source: the caller must not delete it, nor read it after
        // close() or the destruction of this object.
        return MediaModule::Recording{io, format.sampleRate(), format.channelCount()};
    }

    void close() override
    {
        if (m_source) {
            m_source->stop();
            m_source.reset();
        }
    }

private:
    std::unique_ptr<QAudioSource> m_source;
};
}

extern "C" {
// The player keeps its own copy of the events and calls the handlers without checking that they
// are set.
__attribute__((visibility("default"))) MediaModule::Player *qrvn_media_make_player(const MediaModule::PlayerEvents &events)
{
    return new Player(events);
}

// Only asks whether a default input exists now; open() can still fail on the format or on starting
// the device.
__attribute__((visibility("default"))) bool qrvn_media_has_audio_input()
{
    return !QMediaDevices::defaultAudioInput().isNull();
}

__attribute__((visibility("default"))) MediaModule::AudioInput *qrvn_media_make_audio_input()
{
    return new AudioInput;
}
}
