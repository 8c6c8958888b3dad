#pragma once
// What the media module offers (Qt Multimedia): a player with its audio output and a
// picture widget, and the default audio input. Header only, shared with the module,
// which links against Qt alone: plain interfaces, reports through callbacks.

#include <QImage>
#include <QRect>
#include <QString>
#include <QUrl>

#include <functional>
#include <variant>

class QIODevice;
class QWidget;

namespace MediaModule {
struct PlayerEvents
{
    std::function<void(int state)> stateChanged; // 1 playing, 2 paused, 0 stopped
    std::function<void(const QString &text)> error;
    std::function<void(const QString &title, const QString &author, const QImage &cover)> metadataChanged;
};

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

// 16-bit PCM read from `device`, which the input owns.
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

// The player's picture goes to a widget of `host` at `picture`, kept hidden.
using MakePlayer = Player *(*)(QWidget *host, const QRect &picture, const PlayerEvents &events);
inline constexpr const char *makePlayerSymbol = "qrvn_media_make_player";
using HasAudioInput = bool (*)();
inline constexpr const char *hasAudioInputSymbol = "qrvn_media_has_audio_input";
using MakeAudioInput = AudioInput *(*)();
inline constexpr const char *makeAudioInputSymbol = "qrvn_media_make_audio_input";
}
