#pragma once
// Plays direct media links and local files through Qt Multimedia (the media module,
// loaded with the first engine): a player, an audio output and a 160 x 90 video widget
// kept out of sight under a cover in `host`. Ready as soon as it is made (told once the
// event loop turns).

#include "Player/PlayerEngine.h"

#include <memory>

class QWidget;
namespace MediaModule {
class Player;
}

class MediaPlayerEngine : public PlayerEngine
{
    Q_OBJECT
public:
    // The engine, or null with the reason when the media module cannot be loaded here.
    static MediaPlayerEngine *create(QWidget *host, QString *why);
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
    explicit MediaPlayerEngine(QWidget *host);

    std::unique_ptr<MediaModule::Player> m_player;
    QWidget *m_cover;
    QString m_loadedID;
    bool m_ready = false;
};
