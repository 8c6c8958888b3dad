/*
 * Wraps a player made by the media module as a PlayerEngine. create() finds the module's factory,
 * the constructor gives it callbacks that become this object's signals, and the commands pass to
 * the player with their units converted. Until the first event-loop turn sets m_ready, commands
 * are dropped and poll() answers zeros. m_loadedID ties outgoing metadata to the track loaded
 * last.
 */
#include "Player/MediaPlayerEngine.h"

#include "Platform/MediaModule.h"
#include "Platform/ModuleLoader.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QUrl>

MediaPlayerEngine *MediaPlayerEngine::create(QString *why)
{
    const auto make = ModuleLoader::entryAs<MediaModule::MakePlayer>(ModuleLoader::Module::media,
                                                                      MediaModule::makePlayerSymbol, why);
    return make ? new MediaPlayerEngine(make) : nullptr;
}

MediaPlayerEngine::MediaPlayerEngine(MediaModule::MakePlayer make)
{
    MediaModule::PlayerEvents events;
    events.stateChanged = [this](int state) { Q_EMIT stateChanged(state); };
    events.error = [this](const QString &text) { Q_EMIT errorOccurred(QStringLiteral("media-error ") + text); };
    events.metadataChanged = [this](const QString &title, const QString &author, const QImage &cover) {
        if (!m_loadedID.isEmpty())
            Q_EMIT metadataChanged(m_loadedID, title, author, cover);
    };
    // A picture by itself goes out as metadata with empty title and author.
    events.pictureChanged = [this](const QImage &picture) {
        if (!m_loadedID.isEmpty())
            Q_EMIT metadataChanged(m_loadedID, QString(), QString(), picture);
    };
    m_player.reset(make(events));
    // Put off to the event loop so that the caller of create() can connect to ready() first; an
    // engine destroyed before then cancels it.
    QTimer::singleShot(0, this, [this] {
        m_ready = true;
        Q_EMIT ready();
    });
}

MediaPlayerEngine::~MediaPlayerEngine() = default;

QUrl MediaPlayerEngine::sourceFor(const QString &id)
{
    // A path such as /a/b#1.mp3 must not be parsed as a URL, which would cut it at the #.
    if (id.startsWith(QLatin1Char('/')))
        return QUrl::fromLocalFile(id);
    return QUrl(id);
}

void MediaPlayerEngine::load(const QString &id)
{
    if (!m_ready)
        return;
    // Set before the source, so metadata announced during setSource() already carries the new id.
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
    // The player counts in milliseconds: 12.5 becomes 12500, and -3 becomes 0.
    if (m_ready)
        m_player->setPosition(qint64(qMax(seconds, 0.0) * 1000));
}

void MediaPlayerEngine::setVolume(int volume)
{
    // Clamped first, then scaled to 0 to 1: 35 gives 0.35 and 150 gives 1.
    if (m_ready)
        m_player->setVolume(float(qBound(0, volume, 100)) / 100.0f);
}

void MediaPlayerEngine::poll(std::function<void(const QString &)> answer)
{
    double t = 0;
    double d = 0;
    if (m_ready && m_player->hasSource()) {
        t = double(m_player->position()) / 1000.0;
        d = double(m_player->duration()) / 1000.0;
    }
    const QJsonObject object{{QStringLiteral("t"), t}, {QStringLiteral("d"), d}};
    answer(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
}

#include "moc_MediaPlayerEngine.cpp"
