#pragma once
// Plays direct media links and local files through Qt Multimedia: a player, an audio
// output and a 160 x 90 video widget kept out of sight under a cover in `host`. Ready as
// soon as it is made (told once the event loop turns).

#include "Player/PlayerEngine.h"

class QAudioOutput;
class QMediaPlayer;
class QVideoWidget;
class QWidget;

class MediaPlayerEngine : public PlayerEngine
{
    Q_OBJECT
public:
    explicit MediaPlayerEngine(QWidget *host, QObject *parent = nullptr);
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
    void reportMetadata();

    QMediaPlayer *m_player;
    QAudioOutput *m_audio;
    QVideoWidget *m_video;
    QWidget *m_cover;
    QString m_loadedID;
    bool m_ready = false;
};
