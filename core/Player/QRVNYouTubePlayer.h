#pragma once
// The media player at the foot of the right column: paste a video-service link, a media
// link or a local file, and it shows the track's art, title and channel, plays it out of
// sight with play/pause, 15-second jumps, a seek bar, a remembered volume and moving
// bars, and offers the recent tracks in a menu. It owns its height (42 closed and empty,
// 76 with the link field, 222 with a track, 256 with both).

#include "Player/PlayerEngine.h"
#include "Player/YTTrack.h"

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <functional>
#include <optional>

class EqualizerView;
class PlayerHistory;
class QLabel;
class QLineEdit;
class QMenu;
class QPropertyAnimation;
class QPushButton;
class QSlider;
class QTimer;
class SeekSlider;

class QRVNYouTubePlayer : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(int playerHeight READ height WRITE setPlayerHeight)
public:
    static constexpr int collapsedHeight = 42;
    static constexpr const char *volumeKey = "QRVNPlayerVolume";

    // Makes the engine of a kind, its views placed in `host`; the player owns it.
    using EngineFactory = std::function<PlayerEngine *(PlayerEngine::Kind kind, QWidget *host)>;

    explicit QRVNYouTubePlayer(QWidget *parent = nullptr);
    // For tests: other engines and another history.
    QRVNYouTubePlayer(EngineFactory engines, PlayerHistory *history, QWidget *parent = nullptr);
    ~QRVNYouTubePlayer() override;

    std::optional<YTTrack> current() const { return m_current; }
    bool isAdding() const { return m_isAdding; }
    bool isPlaying() const { return m_isPlaying; }
    int targetHeight() const { return m_targetHeight; }
    std::optional<QString> pendingVideoID() const { return m_pendingVideoID; }
    // The engine of a kind once made, else null.
    PlayerEngine *engine(PlayerEngine::Kind kind) const { return m_engines.value(kind); }

    // "m:ss" of whole seconds; "0:00" for a negative or not-finite number.
    static QString fmt(double seconds);
    static int savedVolume();

    // The actions of the buttons, the field, the bars and the menu.
    void toggleAdd();
    void submitLink();
    void showHistory();
    void togglePlay();
    void seekBack();
    void seekForward();
    void progressChanged();
    void volumeChanged();
    void load(const QString &id);
    // The history menu as it would open now (the caller owns it).
    QMenu *historyMenu();

private:
    void setPlayerHeight(int height);
    void buildUI();
    QWidget *buildTrackBlock();
    QPushButton *iconButton(const QString &symbol, void (QRVNYouTubePlayer::*action)(), const QString &tip);
    void applyState(bool animated);
    void loadMostRecentIfAny();
    void showTrack(const YTTrack &track, bool autoplay);
    void showLabels(const YTTrack &track);
    void loadIntoEngine(const QString &id);
    void startPolling();
    void poll();
    void loadThumbnail(const QString &id);
    void flashInputError();
    void setPlayIcon(bool playing);
    void stopEqualizer();

    PlayerEngine::Kind kindFor(const QString &id) const;
    PlayerEngine *engineFor(PlayerEngine::Kind kind); // made on first use
    PlayerEngine *activeEngine() const;
    bool isReady(PlayerEngine::Kind kind) const { return m_readyKinds.contains(kind); }
    bool fromLoadedEngine(PlayerEngine *engine) const;
    void onReady(PlayerEngine::Kind kind);
    void onState(PlayerEngine *engine, int state);
    void onError(PlayerEngine *engine);
    void onMetadata(const QString &id, const QString &title, const QString &author, const QImage &cover);
    void showArt(const QImage &image);

    EngineFactory m_makeEngine;
    PlayerHistory &m_history;

    int m_targetHeight = collapsedHeight;
    std::optional<YTTrack> m_current;
    bool m_isAdding = false;
    std::optional<QString> m_pendingVideoID;
    std::optional<QString> m_loadedVideoID;
    std::optional<QString> m_errorForID; // the loaded id whose error line shows
    double m_duration = 0;
    bool m_isUserSeeking = false;
    bool m_isPlaying = false;
    double m_currentTimeCache = 0;

    // The web engine starts a browser: it is made only when a video-service track is
    // first played, as the media engine is for media; neither exists in a window that
    // plays nothing.
    QHash<PlayerEngine::Kind, PlayerEngine *> m_engines;
    QSet<PlayerEngine::Kind> m_readyKinds;
    QWidget *m_engineHost;

    QTimer *m_pollTimer = nullptr;
    QPropertyAnimation *m_heightAnimation;
    QWidget *m_headerRow;
    QLineEdit *m_inputField;
    QWidget *m_trackBlock;
    QLabel *m_artView;
    QLabel *m_titleLabel;
    QLabel *m_channelLabel;
    EqualizerView *m_equalizer;
    QPushButton *m_playButton;
    QLabel *m_timeLabel;
    SeekSlider *m_progress;
    QSlider *m_volume;
    QPushButton *m_addButton;
    QPushButton *m_historyButton;
    QPointer<QMenu> m_openMenu;
};
