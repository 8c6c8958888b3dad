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
#include <QPointer>
#include <QVideoWidget>

#include <memory>

namespace {
class Player final : public MediaModule::Player
{
public:
    Player(QWidget *host, const QRect &picture, const MediaModule::PlayerEvents &events)
        : m_events(events)
        , m_video(new QVideoWidget(host))
    {
        m_player.setAudioOutput(&m_audio);
        m_player.setVideoOutput(m_video);
        // The picture goes to the widget (the pipeline wants a video sink) but is never
        // seen. The widget stays hidden: on X it is a native window of its own, drawn
        // over every sibling whatever their order, so a cover alone would not hide it.
        m_video->setGeometry(picture);
        m_video->hide();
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
    }

    ~Player() override
    {
        m_player.stop();
        delete m_video;
    }

    void setSource(const QUrl &url) override { m_player.setSource(url); }
    bool hasSource() const override { return !m_player.source().isEmpty(); }
    void play() override { m_player.play(); }
    void pause() override { m_player.pause(); }
    void stop() override { m_player.stop(); }
    void setPosition(qint64 ms) override { m_player.setPosition(ms); }
    qint64 position() const override { return m_player.position(); }
    qint64 duration() const override { return m_player.duration(); }
    void setVolume(float volume) override { m_audio.setVolume(volume); }

private:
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
        m_events.metadataChanged(data.stringValue(QMediaMetaData::Title), author, cover);
    }

    MediaModule::PlayerEvents m_events;
    QMediaPlayer m_player;
    QAudioOutput m_audio;
    QPointer<QVideoWidget> m_video; // a child of the host, which may go first
};

class AudioInput final : public MediaModule::AudioInput
{
public:
    ~AudioInput() override { close(); }

    std::variant<MediaModule::Recording, QString> open() override
    {
        close();
        const QAudioDevice device = QMediaDevices::defaultAudioInput();
        if (device.isNull())
            return QStringLiteral("no audio input device (no sound server or microphone)");
        QAudioFormat format;
        format.setSampleRate(16000);
        format.setChannelCount(1);
        format.setSampleFormat(QAudioFormat::Int16);
        if (!device.isFormatSupported(format)) {
            format = device.preferredFormat();
            format.setSampleFormat(QAudioFormat::Int16);
            if (!device.isFormatSupported(format))
                return QStringLiteral("the audio input does not record 16-bit samples");
        }
        m_source = std::make_unique<QAudioSource>(device, format);
        m_source->setBufferSize(format.bytesForFrames(4096));
        QIODevice *io = m_source->start();
        if (!io || m_source->error() != QAudio::NoError) {
            m_source.reset();
            return QStringLiteral("the audio input could not be opened");
        }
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
__attribute__((visibility("default"))) MediaModule::Player *
qrvn_media_make_player(QWidget *host, const QRect &picture, const MediaModule::PlayerEvents &events)
{
    return new Player(host, picture, events);
}

__attribute__((visibility("default"))) bool qrvn_media_has_audio_input()
{
    return !QMediaDevices::defaultAudioInput().isNull();
}

__attribute__((visibility("default"))) MediaModule::AudioInput *qrvn_media_make_audio_input()
{
    return new AudioInput;
}
}
