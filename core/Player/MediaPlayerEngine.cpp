#include "Player/MediaPlayerEngine.h"


#include <QAudioOutput>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMediaMetaData>
#include <QMediaPlayer>
#include <QTimer>
#include <QUrl>
#include <QVideoWidget>

MediaPlayerEngine::MediaPlayerEngine(QWidget *host, QObject *parent)
    : PlayerEngine(parent)
    , m_player(new QMediaPlayer(this))
    , m_audio(new QAudioOutput(this))
    , m_video(new QVideoWidget(host))
    , m_cover(makeCover(host))
{
    m_player->setAudioOutput(m_audio);
    m_player->setVideoOutput(m_video);
    // The picture goes to the widget (the pipeline wants a video sink) but is never seen.
    // The widget stays hidden: on X it is a native window of its own, drawn over every
    // sibling whatever their order, so a cover alone would not hide it.
    m_video->setGeometry(pictureRect());
    m_video->hide();

    connect(m_player, &QMediaPlayer::playbackStateChanged, this, [this](QMediaPlayer::PlaybackState state) {
        switch (state) {
        case QMediaPlayer::PlayingState: Q_EMIT stateChanged(1); break;
        case QMediaPlayer::PausedState: Q_EMIT stateChanged(2); break;
        case QMediaPlayer::StoppedState: Q_EMIT stateChanged(0); break;
        }
    });
    connect(m_player, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error error, const QString &text) {
        if (error != QMediaPlayer::NoError)
            Q_EMIT errorOccurred(QStringLiteral("media-error ") + text);
    });
    connect(m_player, &QMediaPlayer::metaDataChanged, this, &MediaPlayerEngine::reportMetadata);
    QTimer::singleShot(0, this, [this] {
        m_ready = true;
        Q_EMIT ready();
    });
}

MediaPlayerEngine::~MediaPlayerEngine()
{
    m_player->stop();
    delete m_cover;
    delete m_video;
}

QUrl MediaPlayerEngine::sourceFor(const QString &id)
{
    if (id.startsWith(QLatin1Char('/')))
        return QUrl::fromLocalFile(id);
    return QUrl(id);
}

void MediaPlayerEngine::load(const QString &id)
{
    if (!m_ready)
        return;
    m_loadedID = id;
    m_player->setSource(sourceFor(id));
}

void MediaPlayerEngine::play()
{
    if (m_ready)
        m_player->play();
}

void MediaPlayerEngine::pause()
{
    if (m_ready)
        m_player->pause();
}

void MediaPlayerEngine::seek(double seconds)
{
    if (m_ready)
        m_player->setPosition(qint64(qMax(seconds, 0.0) * 1000));
}

void MediaPlayerEngine::setVolume(int volume)
{
    if (m_ready)
        m_audio->setVolume(float(qBound(0, volume, 100)) / 100.0f);
}

void MediaPlayerEngine::poll(std::function<void(const QString &)> answer)
{
    double t = 0;
    double d = 0;
    if (m_ready && !m_player->source().isEmpty()) {
        t = double(m_player->position()) / 1000.0;
        d = double(m_player->duration()) / 1000.0;
    }
    const QJsonObject object{{QStringLiteral("t"), t}, {QStringLiteral("d"), d}};
    answer(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
}

void MediaPlayerEngine::reportMetadata()
{
    if (m_loadedID.isEmpty())
        return;
    const QMediaMetaData data = m_player->metaData();
    QString author = data.stringValue(QMediaMetaData::ContributingArtist);
    if (author.isEmpty())
        author = data.stringValue(QMediaMetaData::AlbumArtist);
    if (author.isEmpty())
        author = data.stringValue(QMediaMetaData::Author);
    QImage cover = data.value(QMediaMetaData::CoverArtImage).value<QImage>();
    if (cover.isNull())
        cover = data.value(QMediaMetaData::ThumbnailImage).value<QImage>();
    Q_EMIT metadataChanged(m_loadedID, data.stringValue(QMediaMetaData::Title), author, cover);
}

#include "moc_MediaPlayerEngine.cpp"
