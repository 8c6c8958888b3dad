#pragma once
// What plays the player's tracks, as the player page's protocol: commands (load, play,
// pause, seek, volume) and a poll answering the position, and the page's three messages
// (ready, state with 1 = playing, error). Commands sent before ready are dropped by the
// engine itself; the player keeps the one id that waits for ready.

#include <QImage>
#include <QObject>
#include <QString>

#include <functional>

class QRect;
class QWidget;

class PlayerEngine : public QObject
{
    Q_OBJECT
public:
    // The web page for video-service ids, Qt Multimedia for media links and files.
    enum class Kind { web, media };

    using QObject::QObject;

    virtual void load(const QString &id) = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void seek(double seconds) = 0;
    virtual void setVolume(int volume) = 0; // 0 to 100
    // The answer is a JSON text of {"t": seconds, "d": seconds}, {"t":0,"d":0} before
    // ready or without media; it may come later, on the main thread.
    virtual void poll(std::function<void(const QString &answer)> answer) = 0;

protected:
    // Where an engine's picture sits in `host`: a small corner the user never sees, under
    // a cover of the surface colour (made shown and lowered by `makeCover`) and the
    // player's own rows.
    static QRect pictureRect();
    static QWidget *makeCover(QWidget *host);

Q_SIGNALS:
    void ready();
    void stateChanged(int state); // the web player's numbers: 1 playing, 2 paused, 0 ended
    void errorOccurred(const QString &message);
    // Titles and art the media itself carries (media links and files only).
    void metadataChanged(const QString &id, const QString &title, const QString &author, const QImage &cover);
};

// Stands in for an engine that cannot run here: ready at once, and each load answers
// with the reason as its error, so the player shows its error line instead of waiting.
class UnavailablePlayerEngine : public PlayerEngine
{
    Q_OBJECT
public:
    explicit UnavailablePlayerEngine(const QString &reason, QObject *parent = nullptr);

    void load(const QString &id) override;
    void play() override {}
    void pause() override {}
    void seek(double) override {}
    void setVolume(int) override {}
    void poll(std::function<void(const QString &answer)> answer) override;

private:
    QString m_reason;
};
