#pragma once
// What the media module offers (Qt Multimedia): a player with its audio output and its
// picture as images, and the default audio input. Header only, shared with the module,
// which links against Qt alone: plain interfaces, reports through callbacks.

#include <QImage>
#include <QString>
#include <QUrl>

#include <functional>
#include <variant>

class QIODevice;

namespace MediaModule {
struct PlayerEvents
{
    std::function<void(int state)> stateChanged; // 1 playing, 2 paused, 0 stopped
    std::function<void(const QString &text)> error;
    // What the media carries; a title that only names one of its tracks is left out.
    std::function<void(const QString &title, const QString &author, const QImage &cover)> metadataChanged;
    // The video's picture, a few times a second while it plays, scaled to fit `pictureSize`
    // by its shorter side.
    std::function<void(const QImage &picture)> pictureChanged;
};

inline constexpr int pictureSize = 108;

class Player
{
public:
    virtual ~Player() = default;
    virtual void setSource(const QUrl &url) = 0;
    virtual bool hasSource() const = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void stop() = 0;
    virtual void setPosition(qint64 ms) = 0;
    virtual qint64 position() const = 0;
    virtual qint64 duration() const = 0;
    virtual void setVolume(float volume) = 0; // 0 to 1
};

// 16-bit PCM read from `device`, which stays its opener's.
struct Recording
{
    QIODevice *device = nullptr;
    int sampleRate = 0;
    int channels = 0;
};

class AudioInput
{
public:
    virtual ~AudioInput() = default;
    // Starts recording from the default input, or gives the reason it cannot.
    virtual std::variant<Recording, QString> open() = 0;
    virtual void close() = 0;
};

using MakePlayer = Player *(*)(const PlayerEvents &events);
inline constexpr const char *makePlayerSymbol = "qrvn_media_make_player";
using HasAudioInput = bool (*)();
inline constexpr const char *hasAudioInputSymbol = "qrvn_media_has_audio_input";
using MakeAudioInput = AudioInput *(*)();
inline constexpr const char *makeAudioInputSymbol = "qrvn_media_make_audio_input";
}
