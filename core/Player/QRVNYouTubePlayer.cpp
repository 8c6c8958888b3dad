/*
 * Runs a collapsible panel that takes a link or a history entry, picks an engine for it and keeps
 * the controls in step. A track goes from load() through showTrack() to loadIntoEngine(), at once
 * when the engine is ready, otherwise by way of m_pendingVideoID and onReady(). m_current is the
 * track shown and m_loadedVideoID the one last given to an engine; they differ while an engine
 * starts, and state and error signals are judged by the loaded one. Position and length are polled
 * twice a second, while state, errors and titles arrive as signals.
 */
#include "Player/QRVNYouTubePlayer.h"

#include "Platform/BrowserSandbox.h"
#include "Platform/UserDefaults.h"
#include "Player/MediaPlayerEngine.h"
#include "Player/PlayerHistory.h"
#include "Player/PlayerSymbols.h"
#include "Player/PlayerWidgets.h"
#include "Player/WebPlayerEngine.h"
#include "Player/YouTubeLink.h"
#include "Player/YouTubeMetadata.h"
#include "TailTruncatingLabel.h"
#include "Theme.h"
#include "WindowText.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

namespace {
constexpr int headerH = 22;
constexpr int inputH = 26;
// The track block's five rows take 54 + 22 + 26 + 18 + 18 = 138 and the four gaps between them 32,
// so 170 of these 172 are used. A taller row in buildTrackBlock() needs a larger value here.
constexpr int trackH = 172;
constexpr int pad = 10;
constexpr int spacing = 8;

const QString loadingTitle = QStringLiteral("Loading\u2026");
const QString fallbackTitle = QStringLiteral("YouTube video");
const QString errorLine = QStringLiteral("\u26A0 Can't play this video here");

// Does not return null: when no real engine can be made, the reason is logged and an
// UnavailablePlayerEngine stands in, so callers need no special case. The web engine is tried only
// after the browser check has passed.
PlayerEngine *makeRealEngine(PlayerEngine::Kind kind, QWidget *host)
{
    QString why;
    PlayerEngine *engine = nullptr;
    if (kind == PlayerEngine::Kind::media)
        engine = MediaPlayerEngine::create(&why);
    else if (BrowserSandbox::browserCanStart(&why))
        engine = WebPlayerEngine::create(host, &why);
    if (engine)
        return engine;
    qWarning().noquote() << "[Player]" << why;
    return new UnavailablePlayerEngine(why);
}

// A thin bar whose filled part has `fill`; a style sheet must draw the groove and the
// handle too, or the filled part is drawn in the style's own colour.
QString sliderStyle(const QColor &fill)
{
    return QStringLiteral("QSlider::groove:horizontal { height: 4px; background: %1; border-radius: 2px; }"
                          "QSlider::sub-page:horizontal { background: %2; border-radius: 2px; }"
                          "QSlider::handle:horizontal { width: 10px; margin: -3px 0; border-radius: 5px; background: %3; }")
        .arg(Theme::surface3().name(QColor::HexArgb), fill.name(QColor::HexArgb), Theme::text1().name(QColor::HexArgb));
}

// What a media track is called until its own title is known: the file's name, or the
// last piece of the link's path, else the link.
QString mediaTitle(const QString &id)
{
    const QUrl url = MediaPlayerEngine::sourceFor(id);
    const QString name = QFileInfo(url.isLocalFile() ? url.toLocalFile() : url.path()).fileName();
    return name.isEmpty() ? id : name;
}
}

QRVNYouTubePlayer::QRVNYouTubePlayer(QWidget *parent)
    : QRVNYouTubePlayer(makeRealEngine, &PlayerHistory::shared(), parent)
{
}

// The engine factory and the history come from the caller. `history` is dereferenced at once and
// must not be null, and the factory must return an engine for both kinds, since engineFor() uses
// the result unchecked.
QRVNYouTubePlayer::QRVNYouTubePlayer(EngineFactory engines, PlayerHistory *history, QWidget *parent)
    : QWidget(parent)
    , m_makeEngine(std::move(engines))
    , m_history(*history)
    , m_engineHost(this)
    , m_heightAnimation(new QPropertyAnimation(this, "playerHeight", this))
{
    setObjectName(QStringLiteral("player"));
    WindowText::setBackground(this, Theme::surface1());
    m_heightAnimation->setDuration(180);
    // The widgets must exist before applyState() and loadMostRecentIfAny(), which show, hide and
    // fill them.
    buildUI();
    setFixedHeight(collapsedHeight);
    applyState(false);
    loadMostRecentIfAny();
}

QRVNYouTubePlayer::~QRVNYouTubePlayer()
{
    delete m_pollTimer;
    m_pollTimer = nullptr;
    // The map is emptied before the engines are deleted, so a state or error signal sent while one
    // is going down finds no active engine and is dropped. Left to the parent, the engines would
    // be deleted only after this class's members are gone.
    const auto engines = m_engines;
    m_engines.clear();
    qDeleteAll(engines);
}

// The setter behind the "playerHeight" property: the height animation calls it for each step, so
// the surrounding layout follows the glide.
void QRVNYouTubePlayer::setPlayerHeight(int height)
{
    setFixedHeight(height);
}

QPushButton *QRVNYouTubePlayer::iconButton(const QString &symbol, void (QRVNYouTubePlayer::*action)(), const QString &tip)
{
    auto *button = new QPushButton(this);
    button->setFlat(true);
    // Without focus, a click on a button leaves the keyboard where it was, for example in the link
    // field.
    button->setFocusPolicy(Qt::NoFocus);
    button->setFixedSize(18, 18);
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
    button->setIcon(PlayerSymbols::icon(symbol, Theme::text2(), 18));
    button->setIconSize(QSize(18, 18));
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    button->setProperty("symbol", symbol);
    connect(button, &QPushButton::clicked, this, action);
    return button;
}

void QRVNYouTubePlayer::buildUI()
{
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(pad, pad, pad, pad);
    stack->setSpacing(spacing);

    m_headerRow = new QWidget(this);
    m_headerRow->setFixedHeight(headerH);
    auto *header = new QHBoxLayout(m_headerRow);
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(10);
    header->addWidget(WindowText::label(QStringLiteral("\u266A Player"), WindowText::monospaced(11, QFont::Medium),
                                        Theme::text1(), m_headerRow),
                      0, Qt::AlignVCenter);
    header->addStretch(1);
    m_historyButton = iconButton(QStringLiteral("clock.arrow.circlepath"), &QRVNYouTubePlayer::showHistory,
                                 QStringLiteral("History"));
    m_historyButton->setObjectName(QStringLiteral("historyButton"));
    m_addButton = iconButton(QStringLiteral("plus"), &QRVNYouTubePlayer::toggleAdd, QStringLiteral("Add a YouTube link"));
    m_addButton->setObjectName(QStringLiteral("addButton"));
    header->addWidget(m_historyButton, 0, Qt::AlignVCenter);
    header->addWidget(m_addButton, 0, Qt::AlignVCenter);
    stack->addWidget(m_headerRow);

    m_inputField = new QLineEdit(this);
    m_inputField->setObjectName(QStringLiteral("linkField"));
    m_inputField->setFixedHeight(inputH);
    m_inputField->setPlaceholderText(QStringLiteral("Paste a YouTube link\u2026"));
    m_inputField->setFont(WindowText::monospaced(11));
    m_inputField->setAttribute(Qt::WA_MacShowFocusRect, false);
    // flashInputError() searches this sheet for the text "border: 0px" and widens it to show the
    // red border. Written any other way, the flash would not appear.
    m_inputField->setStyleSheet(QStringLiteral("QLineEdit { color: %1; background: %2; border: 0px solid %3; border-radius: 5px; padding: 0 4px; }")
                                    .arg(Theme::text1().name(QColor::HexArgb), Theme::surface2().name(QColor::HexArgb),
                                         Theme::red().name(QColor::HexArgb)));
    connect(m_inputField, &QLineEdit::returnPressed, this, &QRVNYouTubePlayer::submitLink);
    stack->addWidget(m_inputField);

    m_trackBlock = buildTrackBlock();
    stack->addWidget(m_trackBlock);
    // Takes up the spare height while the panel glides, so the rows keep their places at the top.
    stack->addStretch(1);
}

QWidget *QRVNYouTubePlayer::buildTrackBlock()
{
    auto *block = new QWidget(this);
    block->setObjectName(QStringLiteral("trackBlock"));
    block->setFixedHeight(trackH);
    auto *rows = new QVBoxLayout(block);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(spacing);

    auto *info = new QWidget(block);
    info->setFixedHeight(54);
    auto *infoRow = new QHBoxLayout(info);
    infoRow->setContentsMargins(0, 0, 0, 0);
    infoRow->setSpacing(10);
    m_artView = new QLabel(info);
    m_artView->setObjectName(QStringLiteral("art"));
    m_artView->setFixedSize(54, 54);
    m_artView->setScaledContents(true);
    m_artView->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 6px; }")
                                 .arg(Theme::surface2().name(QColor::HexArgb)));
    infoRow->addWidget(m_artView, 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addStretch(1);
    m_titleLabel = WindowText::label(QString(), WindowText::monospaced(11, QFont::Medium), Theme::text1(), info);
    m_titleLabel->setObjectName(QStringLiteral("title"));
    m_titleLabel->setWordWrap(true);
    // Room for two wrapped lines; a longer title is cut there instead of pushing the rows below
    // out of the fixed height.
    m_titleLabel->setMaximumHeight(2 * QFontMetrics(m_titleLabel->font()).lineSpacing());
    auto *channel = new TailTruncatingLabel(info);
    channel->setTextFormat(Qt::PlainText);
    channel->setFont(WindowText::monospaced(10));
    WindowText::setTextColour(channel, Theme::accent());
    channel->setObjectName(QStringLiteral("channel"));
    m_channelLabel = channel;
    texts->addWidget(m_titleLabel);
    texts->addWidget(m_channelLabel);
    texts->addStretch(1);
    infoRow->addLayout(texts, 1);
    rows->addWidget(info);

    m_equalizer = new EqualizerView(block);
    m_equalizer->setObjectName(QStringLiteral("equalizer"));
    m_equalizer->setFixedHeight(22);
    rows->addWidget(m_equalizer);

    auto *controls = new QWidget(block);
    controls->setFixedHeight(26);
    auto *controlRow = new QHBoxLayout(controls);
    controlRow->setContentsMargins(0, 0, 0, 0);
    controlRow->setSpacing(10);
    m_playButton = new QPushButton(controls);
    m_playButton->setObjectName(QStringLiteral("playButton"));
    m_playButton->setFlat(true);
    m_playButton->setFocusPolicy(Qt::NoFocus);
    m_playButton->setFixedSize(26, 26);
    m_playButton->setIconSize(QSize(24, 24));
    m_playButton->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
    connect(m_playButton, &QPushButton::clicked, this, &QRVNYouTubePlayer::togglePlay);
    setPlayIcon(false);
    controlRow->addWidget(m_playButton, 0, Qt::AlignVCenter);
    QPushButton *back = iconButton(QStringLiteral("gobackward.15"), &QRVNYouTubePlayer::seekBack, QStringLiteral("Back 15s"));
    back->setObjectName(QStringLiteral("backButton"));
    back->setParent(controls);
    QPushButton *forward =
        iconButton(QStringLiteral("goforward.15"), &QRVNYouTubePlayer::seekForward, QStringLiteral("Forward 15s"));
    forward->setObjectName(QStringLiteral("forwardButton"));
    forward->setParent(controls);
    controlRow->addWidget(back, 0, Qt::AlignVCenter);
    controlRow->addWidget(forward, 0, Qt::AlignVCenter);
    controlRow->addStretch(1);
    rows->addWidget(controls);

    auto *position = new QWidget(block);
    position->setFixedHeight(18);
    auto *positionRow = new QHBoxLayout(position);
    positionRow->setContentsMargins(0, 0, 0, 0);
    positionRow->setSpacing(8);
    m_progress = new SeekSlider(position);
    m_progress->setObjectName(QStringLiteral("progress"));
    m_progress->setStyleSheet(sliderStyle(Theme::accent()));
    connect(m_progress, &QSlider::valueChanged, this, &QRVNYouTubePlayer::progressChanged);
    // The slider's callbacks are plain functions that Qt does not disconnect when the player goes,
    // so they check a guarded pointer instead.
    QPointer<QRVNYouTubePlayer> self(this);
    // While this flag is set, poll answers leave the slider and the time text alone, so the handle
    // does not move away under the mouse.
    m_progress->onSeekBegan = [self] {
        if (self)
            self->m_isUserSeeking = true;
    };
    m_progress->onSeekEnded = [self] {
        if (!self)
            return;
        // Fraction 0.25 of a 200-second track seeks to 50 seconds. While the length is still
        // unknown the target is 0. The flag is cleared even without an engine, or the slider would
        // stay cut off from polling.
        if (PlayerEngine *engine = self->activeEngine())
            engine->seek(self->m_duration > 0 ? self->m_progress->fraction() * self->m_duration : 0.0);
        self->m_isUserSeeking = false;
    };
    m_timeLabel = WindowText::label(QStringLiteral("0:00 / 0:00"), WindowText::monospaced(9), Theme::text2(), position);
    m_timeLabel->setObjectName(QStringLiteral("time"));
    m_timeLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_timeLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    positionRow->addWidget(m_progress, 1);
    positionRow->addWidget(m_timeLabel);
    rows->addWidget(position);

    auto *volumeRow = new QWidget(block);
    volumeRow->setFixedHeight(18);
    auto *volumeLayout = new QHBoxLayout(volumeRow);
    volumeLayout->setContentsMargins(0, 0, 0, 0);
    volumeLayout->setSpacing(8);
    auto *speaker = new QLabel(volumeRow);
    speaker->setFixedSize(14, 14);
    speaker->setPixmap(PlayerSymbols::icon(QStringLiteral("speaker.wave.2.fill"), Theme::text3(), 14).pixmap(14, 14));
    m_volume = new QSlider(Qt::Horizontal, volumeRow);
    m_volume->setObjectName(QStringLiteral("volume"));
    m_volume->setRange(0, 100);
    // Set before the connection below, so showing the saved volume does not write it back to the
    // settings.
    m_volume->setValue(savedVolume());
    m_volume->setFocusPolicy(Qt::NoFocus);
    m_volume->setStyleSheet(sliderStyle(Theme::text2()));
    connect(m_volume, &QSlider::valueChanged, this, &QRVNYouTubePlayer::volumeChanged);
    volumeLayout->addWidget(speaker, 0, Qt::AlignVCenter);
    volumeLayout->addWidget(m_volume, 1);
    rows->addWidget(volumeRow);
    return block;
}

// Derives the whole layout from two facts: whether the link field is open and whether there is a
// track. Call it after changing either. Rows appear or vanish at once; only the panel's height
// glides.
void QRVNYouTubePlayer::applyState(bool animated)
{
    m_inputField->setVisible(m_isAdding);
    m_trackBlock->setVisible(m_current.has_value());
    m_addButton->setIcon(PlayerSymbols::icon(QStringLiteral("plus"), m_isAdding ? Theme::accent() : Theme::text2(), 18));
    // The four results are 42 for the header alone, 76 with the link field, 222 with a track and
    // 256 with both.
    m_targetHeight = (m_isAdding ? headerH + spacing + inputH : headerH) + (m_current ? spacing + trackH : 0) + 2 * pad;
    // A glide still running is stopped first, and the next one starts from the height reached so
    // far, so quick changes do not make the panel jump.
    m_heightAnimation->stop();
    if (animated && height() != m_targetHeight) {
        m_heightAnimation->setStartValue(height());
        m_heightAnimation->setEndValue(m_targetHeight);
        m_heightAnimation->start();
    } else {
        setFixedHeight(m_targetHeight);
    }
}

void QRVNYouTubePlayer::loadMostRecentIfAny()
{
    // Only an entry the field itself would take comes back: a stored value edited by
    // hand must not become a file or address the player opens.
    for (const YTTrack &track : m_history.items()) {
        // A media id passes only if mediaLink() gives back exactly the same text; entries that
        // fail are skipped and the next one is tried.
        if (!YouTubeLink::isValidID(track.id) && YouTubeLink::mediaLink(track.id) != track.id)
            continue;
        m_current = track;
        // Without autoplay no engine is made: the track is only shown, and its engine starts when
        // the user first presses play.
        showTrack(track, false);
        applyState(false);
        return;
    }
}

void QRVNYouTubePlayer::toggleAdd()
{
    m_isAdding = !m_isAdding;
    // The field has to be visible before it can take the keyboard, so the layout is applied first.
    applyState(true);
    if (m_isAdding)
        m_inputField->setFocus(Qt::OtherFocusReason);
}

// A text that is no usable link stays in the field to be corrected. A good one empties and closes
// the field before the track loads.
void QRVNYouTubePlayer::submitLink()
{
    const std::optional<QString> id = YouTubeLink::trackID(m_inputField->text());
    if (!id) {
        flashInputError();
        return;
    }
    m_inputField->clear();
    m_isAdding = false;
    applyState(true);
    load(*id);
}

// Shows a red border for 800 ms by swapping the border width in the style sheet and swapping it
// back. Both replacements have to mirror each other, or the border would stay.
void QRVNYouTubePlayer::flashInputError()
{
    m_inputField->setProperty("flashing", true);
    m_inputField->setStyleSheet(m_inputField->styleSheet().replace(QStringLiteral("border: 0px"), QStringLiteral("border: 1px")));
    QPointer<QRVNYouTubePlayer> self(this);
    QTimer::singleShot(800, this, [self] {
        if (!self)
            return;
        self->m_inputField->setProperty("flashing", false);
        self->m_inputField->setStyleSheet(
            self->m_inputField->styleSheet().replace(QStringLiteral("border: 1px"), QStringLiteral("border: 0px")));
    });
}

// Takes one of three ways. An id found in the history plays with its stored title, with no request
// for metadata. A new media track is named and stored at once. A new video starts under a
// provisional title and enters the history when its metadata request ends, even if that failed.
void QRVNYouTubePlayer::load(const QString &id)
{
    for (const YTTrack &track : m_history.items()) {
        if (track.id != id)
            continue;
        // Copied before add(), which may change the list that `track` refers into; for the same
        // reason the loop is left right after.
        const YTTrack stored = track;
        m_current = stored;
        m_history.add(stored);
        showTrack(stored, true);
        applyState(true);
        return;
    }
    if (kindFor(id) == PlayerEngine::Kind::media) {
        // A media track is named by its file until the media tells its own title.
        const YTTrack track{id, mediaTitle(id), QString()};
        m_current = track;
        m_history.add(track);
        showTrack(track, true);
        applyState(true);
        return;
    }
    m_current = YTTrack{id, loadingTitle, QString()};
    showTrack(*m_current, true);
    applyState(true);
    QPointer<QRVNYouTubePlayer> self(this);
    // Playback does not wait for this answer: showTrack() has already asked for the engine.
    // Without an answer the video gets the fallback title, so it can still be found in the
    // history.
    YouTubeMetadata::fetch(id, this, [self, id](std::optional<YTTrack> answer) {
        if (!self)
            return;
        const YTTrack track = answer.value_or(YTTrack{id, fallbackTitle, QString()});
        self->m_history.add(track);
        // A late answer for a track no longer shown only goes into the history: it must
        // not rename the track now playing.
        if (!self->m_current || self->m_current->id != id)
            return;
        self->m_current = track;
        // Noted before showLabels(), which writes the author over the error line.
        const bool errorShown = self->m_errorForID == id;
        self->showLabels(track);
        // The engine's error may come before the title: it stays in sight.
        if (errorShown)
            self->m_channelLabel->setText(errorLine);
        self->loadThumbnail(id);
        self->m_duration = 0;
        self->m_progress->setFraction(0);
        self->m_timeLabel->setText(QStringLiteral("0:00 / 0:00"));
    });
}

void QRVNYouTubePlayer::showLabels(const YTTrack &track)
{
    m_titleLabel->setText(track.title);
    m_channelLabel->setText(track.author);
}

// Shows a track and, with `autoplay`, gets it playing. The position and length are reset because
// they still describe the track before; the polls fill them again.
void QRVNYouTubePlayer::showTrack(const YTTrack &track, bool autoplay)
{
    showLabels(track);
    loadThumbnail(track.id);
    m_duration = 0;
    m_progress->setFraction(0);
    m_timeLabel->setText(QStringLiteral("0:00 / 0:00"));
    if (!autoplay)
        return;
    const PlayerEngine::Kind kind = kindFor(track.id);
    // Made before the readiness test, so that an engine needed for the first time begins to start
    // and can later report ready.
    engineFor(kind);
    if (isReady(kind))
        loadIntoEngine(track.id);
    else
        m_pendingVideoID = track.id;
    startPolling();
}

// The kind is worked out from the id each time and not stored: a valid video id goes to the web
// engine, everything else to the media engine.
PlayerEngine::Kind QRVNYouTubePlayer::kindFor(const QString &id) const
{
    return YouTubeLink::isValidID(id) ? PlayerEngine::Kind::web : PlayerEngine::Kind::media;
}

// Makes at most one engine of each kind, on first use, and keeps it until the player is destroyed.
// Its signals are connected once, after the factory has returned, so an engine must not report
// ready from inside the factory: that signal would be lost and its track would go on waiting.
PlayerEngine *QRVNYouTubePlayer::engineFor(PlayerEngine::Kind kind)
{
    if (PlayerEngine *made = m_engines.value(kind))
        return made;
    PlayerEngine *engine = m_makeEngine(kind, m_engineHost);
    engine->setParent(this);
    m_engines.insert(kind, engine);
    connect(engine, &PlayerEngine::ready, this, [this, kind] { onReady(kind); });
    connect(engine, &PlayerEngine::stateChanged, this, [this, engine](int state) { onState(engine, state); });
    connect(engine, &PlayerEngine::errorOccurred, this, [this, engine] { onError(engine); });
    connect(engine, &PlayerEngine::metadataChanged, this, &QRVNYouTubePlayer::onMetadata);
    return engine;
}

// The engine that holds the loaded track comes first, because the track shown may still be waiting
// for another engine while the old one plays. Before anything is loaded it is the shown track's
// engine. The result is null when that engine has not been made yet.
PlayerEngine *QRVNYouTubePlayer::activeEngine() const
{
    if (m_loadedVideoID)
        return m_engines.value(kindFor(*m_loadedVideoID));
    return m_current ? m_engines.value(kindFor(m_current->id)) : nullptr;
}

// After a change of engine, the one just paused may still report its pause. Without this test that
// report would turn the play button and the bars off for the new track.
bool QRVNYouTubePlayer::fromLoadedEngine(PlayerEngine *engine) const
{
    return engine == activeEngine();
}

// Call this only once the engine for `id` is ready. The previous engine is looked up first, since
// activeEngine() changes its answer as soon as m_loadedVideoID is set.
void QRVNYouTubePlayer::loadIntoEngine(const QString &id)
{
    PlayerEngine *previous = activeEngine();
    PlayerEngine *engine = engineFor(kindFor(id));
    // One track plays at a time: the other engine stops when this one takes over.
    if (previous && previous != engine)
        previous->pause();
    // Set before load(), so that signals the engine sends from within load() or play() already
    // count as the loaded engine's.
    m_loadedVideoID = id;
    m_errorForID.reset();
    engine->load(id);
    engine->play();
    // An engine made after the slider was last moved has not heard of the volume, so it is given
    // with each track.
    engine->setVolume(savedVolume());
}

void QRVNYouTubePlayer::onReady(PlayerEngine::Kind kind)
{
    m_readyKinds.insert(kind);
    // Only a track of this kind is taken. When the web engine reports ready while a media track is
    // waiting, the track goes on waiting for its own engine.
    if (m_pendingVideoID && kindFor(*m_pendingVideoID) == kind) {
        const QString id = *m_pendingVideoID;
        // The slot is emptied before loading, so a repeated ready signal does not load the track
        // again.
        m_pendingVideoID.reset();
        loadIntoEngine(id);
    }
}

void QRVNYouTubePlayer::onState(PlayerEngine *engine, int state)
{
    if (!fromLoadedEngine(engine))
        return;
    // Only state 1 counts as playing; every other number shows the play symbol and lets the bars
    // settle.
    m_isPlaying = state == 1;
    setPlayIcon(m_isPlaying);
    if (m_isPlaying)
        m_equalizer->start();
    else
        stopEqualizer();
}

void QRVNYouTubePlayer::onError(PlayerEngine *engine)
{
    if (!fromLoadedEngine(engine))
        return;
    m_isPlaying = false;
    setPlayIcon(false);
    stopEqualizer();
    m_channelLabel->setText(errorLine);
    // Remembered so that a title arriving after the error does not wipe the error line;
    // loadIntoEngine() forgets it for the next track.
    m_errorForID = m_loadedVideoID;
}

// Takes in what the media says about itself, as long as it is about the track shown. An empty
// title keeps the present one, so a message with just an author changes only the author. The cover
// is handled apart from the texts and may come alone.
void QRVNYouTubePlayer::onMetadata(const QString &id, const QString &title, const QString &author, const QImage &cover)
{
    if (!m_current || m_current->id != id)
        return;
    if (!title.isEmpty() || !author.isEmpty()) {
        const YTTrack track{id, title.isEmpty() ? m_current->title : title, author};
        // Engines may repeat the same texts; only a real change is stored and shown.
        if (track != *m_current) {
            m_current = track;
            m_history.add(track);
            showLabels(track);
        }
    }
    if (!cover.isNull())
        showArt(cover);
}

void QRVNYouTubePlayer::stopEqualizer()
{
    m_equalizer->stop();
}

void QRVNYouTubePlayer::setPlayIcon(bool playing)
{
    const QString symbol = playing ? QStringLiteral("pause.circle.fill") : QStringLiteral("play.circle.fill");
    m_playButton->setIcon(PlayerSymbols::icon(symbol, Theme::accent(), 24));
    m_playButton->setProperty("symbol", symbol);
    m_playButton->setToolTip(playing ? QStringLiteral("Pause") : QStringLiteral("Play"));
}

// With no track it starts the first entry of the history, if there is one. A playing track is
// paused. A paused one that its engine already holds goes on from where it was, and one that is
// merely shown is loaded first, as in showTrack() but without resetting the display.
void QRVNYouTubePlayer::togglePlay()
{
    if (!m_current) {
        if (!m_history.items().isEmpty())
            load(m_history.items().first().id);
        return;
    }
    if (m_isPlaying) {
        if (PlayerEngine *engine = activeEngine())
            engine->pause();
        return;
    }
    const QString id = m_current->id;
    if (m_loadedVideoID == id) {
        engineFor(kindFor(id))->play();
        // Needed here as well, because a track can be resumed without passing through showTrack().
        startPolling();
        return;
    }
    const PlayerEngine::Kind kind = kindFor(id);
    engineFor(kind);
    if (isReady(kind))
        loadIntoEngine(id);
    else
        m_pendingVideoID = id;
    startPolling();
}

void QRVNYouTubePlayer::seekBack()
{
    if (PlayerEngine *engine = activeEngine())
        engine->seek(std::max(m_currentTimeCache - 15, 0.0));
}

void QRVNYouTubePlayer::seekForward()
{
    if (PlayerEngine *engine = activeEngine())
        engine->seek(m_currentTimeCache + 15);
}

// Runs for moves made with the mouse, as setFraction() sends no signal. At fraction 0.25 of a
// 200-second track it shows "0:50 / 3:20" while the handle is still held.
void QRVNYouTubePlayer::progressChanged()
{
    m_timeLabel->setText(fmt(m_progress->fraction() * std::max(m_duration, 0.0)) + QStringLiteral(" / ") + fmt(m_duration));
}

void QRVNYouTubePlayer::volumeChanged()
{
    const int volume = m_volume->value();
    UserDefaults::standard().setValue(QLatin1String(volumeKey), volume);
    // Both engines are told, including one that is paused, so a later switch does not bring back
    // an old volume.
    for (PlayerEngine *engine : std::as_const(m_engines))
        engine->setVolume(volume);
}

// Without a stored value the volume is 100. A stored number is forced into the slider's range: 250
// gives 100 and -5 gives 0.
int QRVNYouTubePlayer::savedVolume()
{
    return int(qBound(qint64(0), UserDefaults::standard().integerValue(QLatin1String(volumeKey)).value_or(100), qint64(100)));
}

void QRVNYouTubePlayer::startPolling()
{
    // The old timer is replaced, not joined by a second one, so there is one poll per interval
    // however often play is pressed.
    delete m_pollTimer;
    m_pollTimer = new QTimer(this);
    m_pollTimer->setInterval(500);
    connect(m_pollTimer, &QTimer::timeout, this, &QRVNYouTubePlayer::poll);
    m_pollTimer->start();
}

// Asks the active engine for a JSON object whose numbers "t" and "d" are the time and the length
// in seconds. The answer may come after the player is gone, which the guarded pointer catches. An
// answer that is no object changes nothing.
void QRVNYouTubePlayer::poll()
{
    PlayerEngine *engine = activeEngine();
    if (!engine)
        return;
    QPointer<QRVNYouTubePlayer> self(this);
    engine->poll([self](const QString &answer) {
        if (!self)
            return;
        const QJsonDocument document = QJsonDocument::fromJson(answer.toUtf8());
        if (!document.isObject())
            return;
        const QJsonObject object = document.object();
        const QJsonValue t = object.value(QLatin1String("t"));
        const QJsonValue d = object.value(QLatin1String("d"));
        const double time = t.isDouble() ? t.toDouble() : 0;
        self->m_currentTimeCache = time;
        // A length of 0 or none at all does not replace one already known, so the total does not
        // flicker back to 0:00.
        if (d.isDouble() && d.toDouble() > 0)
            self->m_duration = d.toDouble();
        // During a drag the time and length are still recorded, but the display belongs to the
        // user until the mouse is released.
        if (self->m_isUserSeeking)
            return;
        // Guards the division: without a length the handle stays where it is and only the time
        // text moves.
        if (self->m_duration > 0)
            self->m_progress->setFraction(time / self->m_duration);
        self->m_timeLabel->setText(fmt(time) + QStringLiteral(" / ") + fmt(self->m_duration));
    });
}

// The menu has no parent, so the caller has to delete it. It is built afresh from the history each
// time, with a tick on the track shown.
QMenu *QRVNYouTubePlayer::historyMenu()
{
    auto *menu = new QMenu;
    menu->setObjectName(QStringLiteral("historyMenu"));
    if (m_history.items().isEmpty()) {
        menu->addAction(QStringLiteral("No history yet"))->setEnabled(false);
        return menu;
    }
    for (const YTTrack &track : m_history.items()) {
        QAction *item = menu->addAction(track.title);
        item->setData(track.id);
        item->setCheckable(true);
        item->setChecked(m_current && m_current->id == track.id);
        QPointer<QRVNYouTubePlayer> self(this);
        // The id is captured by value, because the history may change between opening the menu and
        // choosing from it.
        connect(item, &QAction::triggered, this, [self, id = track.id] {
            if (self)
                self->load(id);
        });
    }
    return menu;
}

void QRVNYouTubePlayer::showHistory()
{
    QMenu *menu = historyMenu();
    // popup() returns at once, so the menu is left to delete itself on closing.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    m_openMenu = menu;
    menu->popup(m_historyButton->mapToGlobal(QPoint(0, m_historyButton->height() + 4)));
}

void QRVNYouTubePlayer::loadThumbnail(const QString &id)
{
    // The old picture goes first; if the new one fails to load, the space stays empty and does not
    // show another track's art.
    m_artView->clear();
    if (kindFor(id) != PlayerEngine::Kind::web)
        return; // a media track's art is the cover its media carries
    QPointer<QRVNYouTubePlayer> self(this);
    YouTubeMetadata::get(YouTubeMetadata::thumbnailURL(id), this, [self, id](std::optional<QByteArray> body) {
        // The user may have moved on while the picture was loading; it is shown only if its track
        // still is.
        if (!self || !body || !self->m_current || self->m_current->id != id)
            return;
        const QImage image = QImage::fromData(*body);
        if (!image.isNull())
            self->showArt(image);
    });
}

// Cuts the centre square out of the picture, and the label scales it to its own size. A 320 by 180
// image gives a side of 180 starting at x = 70. The image must not be null, since the side is used
// as a divisor's counterpart in the scaling; both callers check that.
void QRVNYouTubePlayer::showArt(const QImage &image)
{
    const int side = std::min(image.width(), image.height());
    const QImage square = image.copy((image.width() - side) / 2, (image.height() - side) / 2, side, side);
    // Rounded corners of 6 on the 54-point view, clipped into the picture itself.
    QImage rounded(side, side, QImage::Format_ARGB32_Premultiplied);
    rounded.fill(Qt::transparent);
    QPainter painter(&rounded);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    // Scaled up with the picture so that it comes out as 6 after the label shrinks it: a side of
    // 180 needs 20.
    const double radius = 6.0 * side / 54.0;
    clip.addRoundedRect(QRectF(0, 0, side, side), radius, radius);
    painter.setClipPath(clip);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(0, 0, square);
    // Drawing must be finished before the image is turned into a pixmap below.
    painter.end();
    m_artView->setPixmap(QPixmap::fromImage(rounded));
}

QString QRVNYouTubePlayer::fmt(double seconds)
{
    // Tested before the conversion, as turning a NaN or an infinite value into an integer is
    // undefined.
    if (!std::isfinite(seconds) || seconds < 0)
        return QStringLiteral("0:00");
    // Fractions are cut off, and minutes are not carried into hours: 59.9 gives "0:59" and 3725
    // gives "62:05".
    const qint64 s = qint64(seconds);
    return QString::asprintf("%lld:%02lld", s / 60, s % 60);
}

#include "moc_QRVNYouTubePlayer.cpp"
