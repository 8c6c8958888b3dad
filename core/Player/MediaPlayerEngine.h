#pragma once
// Plays direct media links and local files through Qt Multimedia (the media module,
// loaded with the first engine): a player and an audio output. A video's picture comes as
// the track's art, a few times a second. Ready as soon as it is made (told once the
// event loop turns).

#include "Platform/MediaModule.h"
#include "Player/PlayerEngine.h"

#include <memory>

class MediaPlayerEngine : public PlayerEngine
{
    Q_OBJECT
public:
    // The engine, or null with the reason when the media module cannot be loaded here.
    static MediaPlayerEngine *create(QString *why);
    ~MediaPlayerEngine() override;

    void load(const QString &id) override;
    void play() override;
    void pause() override;
    void seek(double seconds) override;
    void setVolume(int volume) override;
    void poll(std::function<void(const QString &answer)> answer) override;

    // The URL a track id plays from: the link itself, or a path as a file URL.
    static QUrl sourceFor(const QString &id);

private:
    explicit MediaPlayerEngine(MediaModule::MakePlayer make);

    std::unique_ptr<MediaModule::Player> m_player;
    QString m_loadedID;
    bool m_ready = false;
};
