/*
 * Presents one session as a chat with a feed above and a message box below. Feed events enter
 * through apply(), which turns them into rows; typed text leaves through submit(), which adds a
 * dimmed pending row that stays until the transcript echoes the text. The pending ledger and
 * m_pendingRows share ids and have to change together, while session notifications move entries
 * between queued, sent and undelivered. Edits in the field drive a completion menu whose lists
 * arrive asynchronously and are dropped when a newer load has begun. The constructor builds the
 * widgets first, then starts the feed, then observes the session and draws its current state.
 */
#include "CrownChatView.h"

#include "Agent/Catalog/AgentIcons.h"
#include "Agent/Catalog/ModelCatalog.h"
#include "Agent/Providers/AgentProvider.h"
#include "Chat/ChatComposerFormat.h"
#include "Chat/ChatCompletionSources.h"
#include "Chat/FileCompletionSource.h"
#include "ChatCompletionMenuView.h"
#include "Chat/ChatTranscriptFeed.h"
#include "ChatRows.h"
#include "Diagnostics/Diag.h"
#include "FlippedStack.h"
#include "Platform/DialogPresenter.h"
#include "Platform/NotificationCenter.h"
#include "QRVNUsagePopoverController.h"
#include "Remote/HostProjectLink.h"
#include "Remote/HostTranscriptFeed.h"
#include "Remote/HostUpload.h"
#include "Remote/HostUploadPasteboard.h"
#include "Session.h"
#include "SessionManager.h"
#include "SessionOwner.h"
#include "SystemBeep.h"
#include "Theme.h"
#include "VoiceManager.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCoreApplication>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QThreadPool>
#include <QTimeZone>
#include <QTimer>
#include <QToolButton>
#include <QUuid>

namespace {

void fill(QWidget *widget, const QColor &colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, colour);
    widget->setPalette(palette);
    // Without this Qt does not paint the Window colour of a child widget, and the palette set
    // above would have no visible effect.
    widget->setAutoFillBackground(true);
}

// The 6 by 6 dot beside the state word. It knows nothing of sessions: refreshState() picks the
// colour and the dot repaints itself.
class StateDot : public QWidget
{
public:
    explicit StateDot(QWidget *parent = nullptr) : QWidget(parent) { setFixedSize(6, 6); }
    void setColour(const QColor &colour)
    {
        m_colour = colour;
        update();
    }
    QColor colour() const { return m_colour; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(m_colour);
        p.drawEllipse(rect());
    }

private:
    QColor m_colour = Theme::text3();
};

// Keeps the placeholder over the field as wide as the field allows.
class PlaceholderFollower : public QObject
{
public:
    // The field is the parent, so the follower is deleted with it and the caller need not keep a
    // pointer.
    PlaceholderFollower(QWidget *field, QLabel *placeholder)
        : QObject(field)
        , m_placeholder(placeholder)
    {
        field->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Resize) {
            auto *field = static_cast<QWidget *>(watched);
            // The label keeps 9 points free on both sides: a field 300 wide gives it 300 - 18 =
            // 282. A field narrower than 18 gives 0 rather than a negative width.
            m_placeholder->setGeometry(9, 7, qMax(0, field->width() - 18), m_placeholder->sizeHint().height());
        }
        // False passes the event on; true would keep the field from handling its own resize.
        return false;
    }

private:
    QLabel *m_placeholder;
};

// Calls back when a watched widget moves or changes size.
class GeometryFollower : public QObject
{
public:
    // One follower can be installed on several widgets, since the callback is not told which of
    // them moved. The parent owns it, so the callback may use the parent for as long as it runs.
    GeometryFollower(QObject *parent, std::function<void()> changed)
        : QObject(parent)
        , m_changed(std::move(changed))
    {
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Move || event->type() == QEvent::Resize)
            m_changed();
        return false;
    }

private:
    std::function<void()> m_changed;
};

// Full opacity removes the effect instead of painting through one at 1.0. setGraphicsEffect()
// deletes the effect it replaces, so repeated calls leave at most one on the row.
void setAlpha(QWidget *row, double alpha)
{
    if (alpha >= 1) {
        row->setGraphicsEffect(nullptr);
        return;
    }
    auto *effect = new QGraphicsOpacityEffect(row);
    effect->setOpacity(alpha);
    row->setGraphicsEffect(effect);
}

// Closes and forgets a popover (nothing without one).
void closePopover(QPointer<QRVNUsagePopover> &popover)
{
    if (!popover)
        return;
    popover->close();
    // Deletion waits for the event loop because the call can come from inside the popover, as it
    // does when a model is picked and onPick closes it.
    popover->deleteLater();
    // Forgotten at once, so a click that arrives before the deferred deletion already finds no
    // popover.
    popover.clear();
}

// The button comes without a parent; the layouts in buildComposer() take it over.
QToolButton *composerButton(const QString &tooltip)
{
    auto *button = new QToolButton;
    button->setAutoRaise(true);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    button->setFixedSize(22, 20);
    button->setToolTip(tooltip);
    // The button shows an icon without text, so a screen reader needs the tooltip as its name.
    button->setAccessibleName(tooltip);
    button->setCursor(Qt::PointingHandCursor);
    // A click leaves the keyboard focus, and with it the cursor, in the message field.
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

QLabel *smallLabel(double points)
{
    auto *label = new QLabel;
    // Otherwise QLabel would guess the format and could render text that looks like HTML as
    // markup.
    label->setTextFormat(Qt::PlainText);
    label->setFont(ChatFonts::system(points));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Theme::text3());
    label->setPalette(palette);
    // The text's length puts no minimum on the width, so a long status is cut off rather than
    // widening the composer.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return label;
}

} // namespace

// A null feed is replaced by one that suits the session: a host transcript feed when the session
// has a host binding, the local transcript feed otherwise, also without a session. A feed passed
// in becomes a child of the view and is deleted with it.
CrownChatView::CrownChatView(Session *session, const std::optional<ChatCompletionPaths> &completionPaths,
                             QWidget *parent, ChatEventFeed *feed)
    : QWidget(parent)
    , m_session(session)
    , m_completionPathsOverride(completionPaths)
    , m_feed(feed)
    , m_scrollView(new QScrollArea)
    , m_document(new QWidget)
    , m_rowStack(new FlippedStack)
    , m_composer(new ChatBox(Theme::surface1(), 10, Theme::surface3()))
    , m_input(new ChatInputTextView)
    , m_placeholder(smallLabel(13))
    , m_stateDot(new StateDot)
    , m_stateLabel(smallLabel(10))
    , m_hintLabel(smallLabel(10))
    , m_modelChip(new QToolButton)
    , m_limitsRing(new ChatLimitsRingView)
    , m_compactButton(composerButton(QStringLiteral("Summarize the conversation to save context (/compact)")))
    , m_attachButton(composerButton(QStringLiteral("Attach files as @mentions")))
    , m_micButton(composerButton(QStringLiteral("Dictate into the message box")))
    , m_sendButton(composerButton(QStringLiteral("Send (\u21A9) \u00B7 Shift+\u21A9 for a newline")))
    , m_clock(new QTimer(this))
    , m_now([] { return QDateTime::currentDateTimeUtc(); })
{
    QPointer<CrownChatView> weak(this);
    // Delayed work goes through this function. The view is the timer's context object, so work
    // still waiting when the view is deleted is dropped.
    m_schedule = [weak](int ms, std::function<void()> work) {
        if (weak)
            QTimer::singleShot(ms, weak.data(), std::move(work));
    };
    if (!m_feed) {
        if (session && session->hostBinding())
            m_feed = new HostTranscriptFeed(session);
        else
            m_feed = new ChatTranscriptFeed;
    }
    m_feed->setParent(this);
    setFocusPolicy(Qt::StrongFocus);
    // Focus given to the view as a whole lands in the message field.
    setFocusProxy(m_input);
    fill(this, Theme::bg());
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);

    // Feed area: rows from the top down, 8 points of air above and below.
    auto *documentLayout = new QVBoxLayout(m_document);
    documentLayout->setContentsMargins(0, 8, 0, 8);
    documentLayout->setSpacing(0);
    documentLayout->addWidget(m_rowStack);
    // Takes up the spare height of a short chat; without it the row stack would be stretched to
    // fill the viewport.
    documentLayout->addStretch(1);
    m_rowStack->layout()->setSpacing(2);
    fill(m_document, Theme::bg());
    m_scrollView->setWidget(m_document);
    // The document takes the viewport's width, so rows fit the visible width although there is no
    // horizontal scroll bar.
    m_scrollView->setWidgetResizable(true);
    m_scrollView->setFrameShape(QFrame::NoFrame);
    m_scrollView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scrollView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    fill(m_scrollView->viewport(), Theme::bg());
    connect(m_scrollView->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { feedDidScroll(); });
    // Rows lay out after the batch that brought them: while following, the end stays in view.
    connect(m_scrollView->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int maximum) {
        if (m_followsBottom)
            m_scrollView->verticalScrollBar()->setValue(maximum);
    });

    buildComposer();

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 12);
    layout->setSpacing(10);
    layout->addWidget(m_scrollView, 1);
    auto *composerRow = new QHBoxLayout;
    composerRow->setContentsMargins(24, 0, 24, 0);
    composerRow->addWidget(m_composer);
    layout->addLayout(composerRow);

    // Over the feed, just above the message field, as wide as it.
    m_completionMenu = new ChatCompletionMenuView(this);
    // The menu is watched along with the field and the composer, because its height changes with
    // its rows while its lower edge has to stay just above the field.
    auto *follower = new GeometryFollower(this, [this] { placeCompletionMenu(); });
    m_input->installEventFilter(follower);
    m_composer->installEventFilter(follower);
    m_completionMenu->installEventFilter(follower);
    // updateCompletionMenu() uses the timer without a null check, so it has to exist before text
    // can be typed.
    setHostFileSearchTimer(new QTimer);

    m_feed->setOnEvents([weak](const QList<ChatFeedEvent> &events) {
        if (weak)
            weak->apply(events);
    });
    m_feed->setOnReset([weak] {
        if (weak)
            weak->clearRows();
    });
    // Both callbacks are set by now, so events the feed delivers straight away are not lost.
    m_feed->follow(session);

    observe();
    // Notifications report later changes only, so the present state, model, limits and microphone
    // are drawn once by hand here.
    refreshState();
    refreshComposerChrome();
    updateSendButton();
    refreshMic();

    m_clock->setInterval(60 * 1000);
    connect(m_clock, &QTimer::timeout, this, &CrownChatView::refreshTimes);
    m_clock->start();
}

// Fills the composer: the message field on top, a bar of controls below it. The widgets were
// created without a parent in the constructor's initialiser list and get one from the layouts
// here.
void CrownChatView::buildComposer()
{
    m_input->chatDelegate = this;
    m_input->setFixedHeight(kInitialInputHeight);
    QPalette caret = m_input->palette();
    caret.setColor(QPalette::Highlight, Theme::accent());
    m_input->setPalette(caret);
    connect(m_input, &QTextEdit::textChanged, this, [this] { chatInputTextDidChange(); });
    // The menu belongs to the text at the cursor: moved away from the "@" or "/" it was
    // opened for (Home, a click elsewhere), it closes rather than replace text there.
    connect(m_input, &QTextEdit::cursorPositionChanged, this, [this] {
        // Cursor moves re-evaluate a menu that is already open but do not open one, so walking
        // through old text past an "@" shows nothing.
        if (m_completionController.trigger())
            updateCompletionMenu();
    });

    m_placeholder->setParent(m_input);
    m_placeholder->setText(QStringLiteral("Message the crown \u00B7 / commands, @ files"));
    // A click on the hint text goes through to the field and places the cursor there.
    m_placeholder->setAttribute(Qt::WA_TransparentForMouseEvents);
    // A first geometry that holds until the field's first resize, when PlaceholderFollower sets
    // the width.
    m_placeholder->setGeometry(9, 7, 200, m_placeholder->sizeHint().height());
    new PlaceholderFollower(m_input, m_placeholder);

    m_modelChip->setAutoRaise(true);
    m_modelChip->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // The chevron follows the title.
    m_modelChip->setLayoutDirection(Qt::RightToLeft);
    m_modelChip->setFont(ChatFonts::system(11, QFont::Medium));
    m_modelChip->setToolTip(QStringLiteral("Model and effort for this session"));
    m_modelChip->setFixedHeight(20);
    m_modelChip->setCursor(Qt::PointingHandCursor);
    m_modelChip->setFocusPolicy(Qt::NoFocus);
    // The chip may shrink but does not grow beyond the width of its title.
    m_modelChip->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    QPalette chip = m_modelChip->palette();
    chip.setColor(QPalette::ButtonText, Theme::text2());
    m_modelChip->setPalette(chip);
    m_modelChip->setIcon(AgentIcons::symbolImage(QStringLiteral("chevron.down"), Theme::text3(), 7).toIcon());
    m_modelChip->setIconSize(QSize(7, 7));
    m_limitsRing->setToolTip(QStringLiteral("Subscription limits \u2014 no usage data yet"));

    setButtonSymbol(m_compactButton, QStringLiteral("arrow.down.right.and.arrow.up.left"), Theme::text3(), 13);
    setButtonSymbol(m_attachButton, QStringLiteral("plus"), Theme::text3(), 13);
    setButtonSymbol(m_sendButton, QStringLiteral("arrow.up.circle.fill"), Theme::text3(), 17);

    connect(m_modelChip, &QToolButton::clicked, this, &CrownChatView::modelChipClicked);
    connect(m_compactButton, &QToolButton::clicked, this, &CrownChatView::compactClicked);
    connect(m_attachButton, &QToolButton::clicked, this, &CrownChatView::attachClicked);
    connect(m_micButton, &QToolButton::clicked, this, &CrownChatView::micClicked);
    connect(m_sendButton, &QToolButton::clicked, this, &CrownChatView::sendClicked);
    QPointer<CrownChatView> weak(this);
    m_limitsRing->onClick = [weak] {
        if (weak)
            weak->limitsClicked();
    };

    auto *box = new QVBoxLayout(m_composer);
    box->setContentsMargins(12, 10, 12, 8);
    box->setSpacing(7);
    box->addWidget(m_input);
    auto *bottom = new QHBoxLayout;
    bottom->setContentsMargins(0, 0, 0, 0);
    bottom->setSpacing(0);
    bottom->addWidget(m_modelChip, 0, Qt::AlignVCenter);
    bottom->addSpacing(10);
    bottom->addWidget(m_stateDot, 0, Qt::AlignVCenter);
    bottom->addSpacing(6);
    bottom->addWidget(m_stateLabel, 0, Qt::AlignVCenter);
    bottom->addSpacing(10);
    bottom->addWidget(m_compactButton, 0, Qt::AlignVCenter);
    bottom->addSpacing(8);
    bottom->addWidget(m_limitsRing, 0, Qt::AlignVCenter);
    bottom->addSpacing(10);
    // The one item with a stretch: it takes the spare width and so pushes the attach, microphone
    // and send buttons to the right edge.
    bottom->addWidget(m_hintLabel, 1, Qt::AlignVCenter);
    bottom->addSpacing(10);
    bottom->addWidget(m_attachButton, 0, Qt::AlignVCenter);
    bottom->addSpacing(8);
    bottom->addWidget(m_micButton, 0, Qt::AlignVCenter);
    bottom->addSpacing(8);
    bottom->addWidget(m_sendButton, 0, Qt::AlignVCenter);
    // A layout cannot be given a fixed height, so a plain widget carries the bar and holds it at
    // 20 points.
    auto *bottomHolder = new QWidget;
    bottomHolder->setFixedHeight(20);
    bottomHolder->setLayout(bottom);
    box->addWidget(bottomHolder);
}

// Draws the symbol in the given tint and size. The properties record the symbol and tint now
// shown, because a finished QIcon cannot be asked for either.
void CrownChatView::setButtonSymbol(QToolButton *button, const QString &symbol, const QColor &tint, double points)
{
    button->setIcon(AgentIcons::symbolImage(symbol, tint, points).toIcon());
    button->setIconSize(QSize(int(points), int(points)));
    button->setProperty("symbol", symbol);
    button->setProperty("tint", tint);
}

// The manager set here is used in place of the shared one. Passing null makes the next microphone
// click fall back to VoiceManager::shared().
void CrownChatView::setVoiceManager(VoiceManager *voice)
{
    m_voice = voice;
    refreshMic();
}

CrownChatView::~CrownChatView()
{
    // The observers capture the view as a raw pointer, so they have to go before its members do.
    NotificationCenter::defaultCenter().removeObservers(this);
    m_clock->stop();
    // The feed is a child, which QWidget's destructor deletes only after the members of this class
    // are gone. It is stopped here, while the view is still whole.
    m_feed->stop();
}

CrownChatView *CrownChatView::make(Session *session, const std::optional<ChatCompletionPaths> &completionPaths)
{
    return new CrownChatView(session, completionPaths);
}

// Session notifications are observed for the session's manager, which other sessions may share, so
// those handlers pass isOurs() before acting. Voice and catalog changes concern no single session
// and are not filtered.
void CrownChatView::observe()
{
    const void *manager = m_session ? static_cast<const void *>(m_session->manager()) : nullptr;
    NotificationCenter &centre = NotificationCenter::defaultCenter();
    centre.addObserver(Session::sessionUsageDidChange, manager, this, [this](const Notification &n) {
        if (!isOurs(n))
            return;
        m_feed->follow(m_session);
        refreshComposerChrome();
    });
    centre.addObserver(Session::sessionStateDidChange, manager, this, [this](const Notification &n) {
        if (!isOurs(n))
            return;
        refreshState();
        // The pickup is noted before the delivery check, so the check judges the entries with the
        // agent's start already recorded.
        notePickupIfWorking();
        checkDelivery(now());
    });
    centre.addObserver(Session::sessionSendQueueDidChange, manager, this, [this](const Notification &n) {
        if (isOurs(n))
            sendQueueChanged();
    });
    centre.addObserver(Session::sessionSendDidFail, manager, this, [this](const Notification &n) {
        if (isOurs(n))
            sendFailed(n);
    });
    centre.addObserver(VoiceManager::voiceListeningDidChange, nullptr, this, [this](const Notification &) {
        refreshMic();
    });
    centre.addObserver(QLatin1String(ModelCatalog::didChangeNotification), nullptr, this,
                       [this](const Notification &) { refreshComposerChrome(); });
}

bool CrownChatView::isOurs(const Notification &notification) const
{
    if (!m_session)
        return false;
    const QVariant id = notification.userInfo.value(Session::sessionIDKey);
    // The exact type is required. QVariant would also convert a string to a QUuid, and a missing
    // id would come out as the null QUuid.
    return id.metaType() == QMetaType::fromType<QUuid>() && id.value<QUuid>() == m_session->id();
}

QList<QWidget *> CrownChatView::rows() const
{
    return m_rowStack->arrangedSubviews();
}

// needsAttention counts as busy, while userInput, idle and exited do not. The pending ledger is
// given this answer along with sends and checks, so changing the set changes when a message is
// held to be undelivered.
bool CrownChatView::agentBusy() const
{
    if (!m_session)
        return false;
    const SessionState state = m_session->state();
    return state == SessionState::generating || state == SessionState::thinking
        || state == SessionState::needsAttention;
}

// In the order the texts were first submitted. A row that has been deleted elsewhere appears as
// null.
QList<ChatOwnerRowView *> CrownChatView::pendingRows() const
{
    QList<ChatOwnerRowView *> out;
    for (const auto &[id, row] : m_pendingRows)
        out << row.data();
    return out;
}

// Null stands both for an unknown id and for a row already deleted, so callers test the result
// before using it.
ChatOwnerRowView *CrownChatView::pendingRow(qint64 id) const
{
    for (const auto &[rowID, row] : m_pendingRows) {
        if (rowID == id)
            return row;
    }
    return nullptr;
}

void CrownChatView::append(QWidget *row)
{
    m_rowStack->addArrangedSubview(row);
}

// The assembler turns an event into zero or more row changes, which are applied in order. After
// the batch the pending rows are moved to the end, the oldest rows are trimmed and, if the reader
// was at the end, the feed scrolls there.
void CrownChatView::apply(const QList<ChatFeedEvent> &events)
{
    // Taken before the rows change, so it tells whether the reader was at the end when the batch
    // arrived.
    const bool follow = m_followsBottom;
    using Kind = ChatTurnAssembler::Change::Kind;
    for (const ChatFeedEvent &event : events) {
        for (const ChatTurnAssembler::Change &change : m_assembler.consume(event)) {
            switch (change.kind) {
            case Kind::owner:
                // A match means the text was sent from here: its dimmed pending row goes and a row
                // with the transcript's own timestamp takes over. Without a match the turn came
                // from elsewhere, which the ledger is told.
                if (const std::optional<ChatPendingEcho::Entry> echoed = m_pendingEcho.resolve(change.message->text)) {
                    for (qsizetype i = 0; i < m_pendingRows.size(); ++i) {
                        if (m_pendingRows[i].first != echoed->id)
                            continue;
                        // takeAt() drops the entry even if the row is already gone, so
                        // m_pendingRows keeps no id that the ledger has resolved.
                        if (QWidget *row = m_pendingRows.takeAt(i).second) {
                            m_rowStack->layout()->removeWidget(row);
                            delete row;
                        }
                        break;
                    }
                } else {
                    m_pendingEcho.noteForeignTurn();
                }
                // A new turn gets its own tool group and footer. Clearing forgets the old rows as
                // targets for updates; the widgets stay in the feed.
                m_currentGroupRow.clear();
                m_currentFooterRow.clear();
                append(new ChatOwnerRowView(change.message->text, change.message->timestamp));
                break;
            case Kind::notice:
                m_currentGroupRow.clear();
                m_currentFooterRow.clear();
                append(ChatRowBuilder::noticeRow(change.message->text));
                break;
            case Kind::crown:
                append(ChatRowBuilder::crownRow(change.message->text));
                break;
            case Kind::toolGroupOpened: {
                auto *row = new ChatToolGroupRowView(*change.group);
                m_currentGroupRow = row;
                append(row);
                break;
            }
            case Kind::toolGroupUpdated:
                // The group's row may have been trimmed or forgotten since it was opened; the
                // update is then dropped.
                if (m_currentGroupRow)
                    m_currentGroupRow->setGroup(*change.group);
                break;
            case Kind::footer:
                if (m_currentFooterRow) {
                    // One footer per turn, moved below the turn's newest row.
                    m_rowStack->layout()->removeWidget(m_currentFooterRow);
                    m_currentFooterRow->setFooter(*change.footer, QDateTime::currentDateTimeUtc());
                    append(m_currentFooterRow);
                } else {
                    auto *row = new ChatTurnFooterRowView(*change.footer);
                    m_currentFooterRow = row;
                    append(row);
                }
                break;
            }
        }
    }
    // Texts still waiting for their echo stay below every transcript row.
    for (const auto &[id, row] : std::as_const(m_pendingRows)) {
        if (!row)
            continue;
        // removeWidget() does not delete the row, so the same widget goes back in at the end. Rows
        // A, p1, p2 followed by a new B become A, B, p1, p2, with the pending rows in their old
        // order.
        m_rowStack->layout()->removeWidget(row);
        append(row);
    }
    // Trimming comes after the pending rows have moved down, so transcript rows are removed before
    // them.
    trimRows();
    if (follow)
        scrollToBottom();
}

// Returns the chat to its initial state. The ledger and m_pendingRows are emptied together, and a
// fresh assembler keeps a half-built turn from running into the next transcript. The session's own
// send queue is not touched.
void CrownChatView::clearRows()
{
    m_rowStack->removeAllArrangedSubviews();
    m_pendingEcho.entries.clear();
    m_pendingRows.clear();
    m_assembler = ChatTurnAssembler();
    m_currentGroupRow.clear();
    m_currentFooterRow.clear();
    m_followsBottom = true;
}

void CrownChatView::trimRows()
{
    // A copy of the list, so the indexes below stay valid while rows are deleted.
    const QList<QWidget *> all = rows();
    // Signed on purpose: three rows over kRowLimit give 3 and remove indexes 0 to 2, the oldest,
    // while a count below the limit gives a negative number and the loop does not run.
    const qsizetype excess = all.size() - kRowLimit;
    for (qsizetype i = 0; i < excess; ++i) {
        for (qsizetype p = 0; p < m_pendingRows.size(); ++p) {
            if (m_pendingRows[p].second == all[i]) {
                // A trimmed pending row takes its ledger entry with it; otherwise a later echo
                // would resolve to an id that has no row. The loop stops here because takeAt() has
                // shifted the indexes.
                m_pendingEcho.remove(m_pendingRows.takeAt(p).first);
                break;
            }
        }
        m_rowStack->layout()->removeWidget(all[i]);
        delete all[i];
    }
}

// Scrolls in a later turn of the event loop, once the rows just added can be laid out. Several
// calls before then share one scroll.
void CrownChatView::scrollToBottom()
{
    if (m_scrollQueued)
        return;
    m_scrollQueued = true;
    QPointer<CrownChatView> weak(this);
    QTimer::singleShot(0, this, [weak] {
        if (!weak)
            return;
        // Reset before the layout passes, so a request made while they run queues a scroll of its
        // own instead of being swallowed.
        weak->m_scrollQueued = false;
        // Let the rows appended in this turn lay out, so the end is where they end.
        for (int pass = 0; pass < 3; ++pass)
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        // The maximum is read after the layout passes; before them it could still be that of the
        // old rows.
        QScrollBar *bar = weak->m_scrollView->verticalScrollBar();
        bar->setValue(bar->maximum());
        // Set by hand because setValue() emits nothing when the bar already stands at its maximum,
        // and feedDidScroll() would then not run.
        weak->m_followsBottom = true;
    });
}

void CrownChatView::feedDidScroll()
{
    const QScrollBar *bar = m_scrollView->verticalScrollBar();
    const int documentHeight = m_document->height();
    const int viewportHeight = m_scrollView->viewport()->height();
    // Compares what lies below the visible part with the slack. A document 1000 high, scrolled to
    // 590 in a viewport of 400, has 1000 - 990 = 10 points left below and is followed if
    // kFollowSlack is at least 10.
    m_followsBottom = documentHeight - (bar->value() + viewportHeight) <= kFollowSlack;
}

// One time is taken for the whole pass, so rows are measured against the same moment. Rows that do
// not implement ChatTimeRefreshing are passed over.
void CrownChatView::refreshTimes()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (QWidget *row : rows()) {
        if (auto *timed = dynamic_cast<ChatTimeRefreshing *>(row))
            timed->refreshTime(now);
    }
}

// Derives the dot and the word from the session's state, with a missing session treated as idle,
// which shows a grey dot and no word.
void CrownChatView::refreshState()
{
    const SessionState state = m_session ? m_session->state() : SessionState::idle;
    QColor dot = Theme::text3();
    QString word;
    switch (state) {
    case SessionState::generating:
        dot = Theme::green();
        word = QStringLiteral("Generating");
        break;
    case SessionState::thinking:
        dot = Theme::yellow();
        word = QStringLiteral("Thinking");
        break;
    case SessionState::userInput:
        dot = Theme::accent();
        word = QStringLiteral("Input");
        break;
    case SessionState::idle:
        break;
    case SessionState::needsAttention:
        dot = Theme::red();
        word = QStringLiteral("Attention");
        break;
    case SessionState::exited:
        word = QStringLiteral("Exited");
        break;
    }
    // The cast holds because the constructor creates a StateDot for this member; the class itself
    // is known only inside this source file.
    static_cast<StateDot *>(m_stateDot)->setColour(dot);
    QColor colour = Theme::text3();
    // An upload status takes the place of the word, red for an error, while the dot goes on
    // showing the session's state.
    if (m_uploadStatus) {
        word = m_uploadStatus->first;
        colour = m_uploadStatus->second ? Theme::red() : Theme::text2();
    }
    m_stateLabel->setText(word);
    QPalette palette = m_stateLabel->palette();
    palette.setColor(QPalette::WindowText, colour);
    m_stateLabel->setPalette(palette);
}

QColor CrownChatView::stateTextColour() const
{
    return m_stateLabel->palette().color(QPalette::WindowText);
}

// Read back from the label, so it includes an upload status that currently covers the state word.
QString CrownChatView::stateText() const
{
    return m_stateLabel->text();
}

QColor CrownChatView::stateDotColour() const
{
    return static_cast<StateDot *>(m_stateDot)->colour();
}

// ---------------------------------------------------------------- sending and delivery

void CrownChatView::submit()
{
    const QString text = m_input->toPlainText().trimmed();
    // The ledger keeps the text as it is typed: the agent echoes what it received, and a
    // pasted control character the session leaves out would make every echo differ.
    const QString typed = Session::typableText(text);
    // Tests the text after the untypable characters are left out, so a message made of nothing
    // else is not sent and stays in the field.
    if (typed.trimmed().isEmpty() || !m_session)
        return;
    // Taken before sending, as the send itself may change the session's state.
    const bool busy = agentBusy();
    const QDateTime at = now();
    std::optional<ChatPendingEcho::Entry> entry;
    bool held = false;
    // The callback runs inside sendNoting(), before failures gathered during the send are applied,
    // so they find the entry recorded here.
    sendNoting(text, [&](bool isHeld, qint64 ticket) {
        held = isHeld;
        entry = m_pendingEcho.record(typed, at, isHeld, ticket, busy);
    });
    m_input->clear();
    if (!entry)
        return;
    // Asks the ledger again: a failure reported during the send has changed the stored entry but
    // not the copy held in entry.
    const bool undelivered = m_pendingEcho.entry(entry->id).value_or(*entry).undelivered;
    auto *row = new ChatOwnerRowView(entry->text, at);
    setAlpha(row, kPendingAlpha);
    row->setQueued(held);
    if (undelivered)
        row->setUndelivered(true);
    QPointer<CrownChatView> weak(this);
    const qint64 id = entry->id;
    // The callback keeps the id and not the row or the entry, since resend() looks both up as they
    // are at the time of the click.
    row->onResend = [weak, id] {
        if (weak)
            weak->resend(id);
    };
    m_pendingRows.append({id, row});
    append(row);
    scrollToBottom();
    // A held text has not gone out yet; sendQueueChanged() starts its check when it is released.
    // An undelivered one is already marked.
    if (!held && !undelivered)
        scheduleDeliveryCheck();
}

// sendText() can report a failure before it returns, when the ledger does not yet know the ticket.
// While m_failedWhileSending has a value, sendFailed() collects such tickets in it. If ticket 7
// fails during the call, the list is [7], note records 7, and markFailedTicket(7) then finds its
// entry.
void CrownChatView::sendNoting(const QString &text, const std::function<void(bool held, qint64 ticket)> &note)
{
    m_failedWhileSending.emplace();
    QPointer<CrownChatView> self(this);
    const Session::SendReceipt receipt = m_session->sendText(text, true);
    // Handlers run by sendText() may delete the view. In that case note is not called and no
    // member is touched here.
    if (!self)
        return;
    const QList<qint64> failed = m_failedWhileSending.value_or(QList<qint64>());
    // Collecting ends before note runs, so a failure reported from here on is handled directly.
    m_failedWhileSending.reset();
    note(receipt.held, receipt.ticket);
    for (const qint64 ticket : failed)
        markFailedTicket(ticket);
}

// A newer check replaces an older one. Two sends in quick succession take generations 4 and 5: the
// first timer finds 5 and does nothing, and the second covers both messages, because
// checkDelivery() looks at the whole ledger.
void CrownChatView::scheduleDeliveryCheck()
{
    const quint64 generation = ++m_deliveryCheckGeneration;
    QPointer<CrownChatView> weak(this);
    m_schedule(kDeliveryCheckDelayMs, [weak, generation] {
        if (weak && weak->m_deliveryCheckGeneration == generation)
            weak->checkDelivery(weak->now());
    });
}

// The ledger decides which entries are overdue, given the time, the timeout and whether the agent
// is busy. The rows merely follow the entries it returns.
void CrownChatView::checkDelivery(const QDateTime &at)
{
    const QList<ChatPendingEcho::Entry> marked = m_pendingEcho.markStale(at, kDeliveryTimeoutSeconds, agentBusy());
    if (marked.isEmpty())
        return;
    Diag::Details details = m_session ? m_session->diagDetails() : Diag::Details{};
    // The count is added to the session's details; the texts of the messages are left out of the
    // log.
    details.insert(QStringLiteral("count"), QString::number(marked.size()));
    Diag::log(DiagLevel::warning, QStringLiteral("chat_not_delivered"), QStringLiteral("Chat"),
              QStringLiteral("crown chat marked sent messages \"Not delivered\""), details);
    for (const ChatPendingEcho::Entry &entry : marked) {
        if (ChatOwnerRowView *row = pendingRow(entry.id); row && !row->isUndelivered())
            row->setUndelivered(true);
    }
    scrollToBottom();
}

// A working agent shows that messages arrived after all, so rows already marked as not delivered
// lose that mark. The ledger names the entries concerned.
void CrownChatView::notePickupIfWorking()
{
    if (!agentBusy())
        return;
    for (const ChatPendingEcho::Entry &entry : m_pendingEcho.noteAgentWorking()) {
        if (ChatOwnerRowView *row = pendingRow(entry.id); row && row->isUndelivered())
            row->setUndelivered(false);
    }
}

// Finds released messages by comparing tickets. With queued entries 3, 4 and 5 and the session
// still holding 4 and 5, entry 3 counts as sent. An entry without a ticket cannot be held and is
// treated as released too.
void CrownChatView::sendQueueChanged()
{
    if (!m_session)
        return;
    const QSet<qint64> held = m_session->heldTickets();
    const QDateTime at = now();
    bool released = false;
    for (const ChatPendingEcho::Entry &entry : m_pendingEcho.queuedEntries()) {
        if (entry.ticket && held.contains(*entry.ticket))
            continue;
        // The entry is given the time of its release, so the wait in the queue is not counted as
        // time without delivery.
        m_pendingEcho.markSent(entry.id, at, agentBusy());
        if (ChatOwnerRowView *row = pendingRow(entry.id); row && row->isQueued())
            row->setQueued(false);
        released = true;
    }
    if (released)
        scheduleDeliveryCheck();
}

void CrownChatView::sendFailed(const Notification &notification)
{
    const QVariant value = notification.userInfo.value(Session::ticketKey);
    bool ok = false;
    const qint64 ticket = value.toLongLong(&ok);
    // A failed conversion yields 0, which must not be taken for a ticket.
    if (!value.isValid() || !ok)
        return;
    // A send is in progress and its ticket may not be recorded yet; sendNoting() applies the
    // failure once it is.
    if (m_failedWhileSending) {
        m_failedWhileSending->append(ticket);
        return;
    }
    markFailedTicket(ticket);
}

// A ticket that the ledger does not know changes nothing. That covers the /compact sent by the
// button, which has no entry.
void CrownChatView::markFailedTicket(qint64 ticket)
{
    const std::optional<ChatPendingEcho::Entry> entry = m_pendingEcho.markUndelivered(ticket);
    if (!entry)
        return;
    if (ChatOwnerRowView *row = pendingRow(entry->id); row && !row->isUndelivered())
        row->setUndelivered(true);
    scrollToBottom();
}

// Sends the text again under the same id, so the existing row is reused and no second pending row
// appears. The ledger replaces the ticket through markResent().
void CrownChatView::resend(qint64 id)
{
    if (!m_session)
        return;
    const std::optional<ChatPendingEcho::Entry> entry = m_pendingEcho.entry(id);
    if (!entry)
        return;
    const bool busy = agentBusy();
    if (ChatOwnerRowView *row = pendingRow(id); row && row->isUndelivered())
        row->setUndelivered(false);
    bool held = false;
    sendNoting(entry->text, [&](bool isHeld, qint64 ticket) {
        held = isHeld;
        m_pendingEcho.markResent(id, now(), isHeld, ticket, busy);
    });
    // Read after the send, so a failure reported during it counts here and no delivery check is
    // started for it.
    const std::optional<ChatPendingEcho::Entry> sent = m_pendingEcho.entry(id);
    const bool undelivered = sent && sent->undelivered;
    if (ChatOwnerRowView *row = pendingRow(id); row && row->isQueued() != held)
        row->setQueued(held);
    if (!held && !undelivered)
        scheduleDeliveryCheck();
}

// Goes to the session without a ledger entry, so it gets no pending row and no delivery check.
void CrownChatView::compactClicked()
{
    if (m_session)
        m_session->sendText(QStringLiteral("/compact"), true);
}

// ---------------------------------------------------------------- the message field

void CrownChatView::chatInputTextDidChange()
{
    // Runs for changes made by code as well as typing: the clear() in submit() comes through here
    // and so brings back the placeholder and the initial height.
    updatePlaceholder();
    updateInputHeight();
    updateSendButton();
    updateCompletionMenu();
}

void CrownChatView::updatePlaceholder()
{
    // The document is tested untrimmed, so a single space hides the placeholder although the send
    // button stays disabled.
    m_placeholder->setVisible(m_input->document()->isEmpty());
}

void CrownChatView::updateInputHeight()
{
    m_input->setFixedHeight(m_input->fittingHeight());
}

int CrownChatView::inputHeight() const
{
    return m_input->height();
}

void CrownChatView::updateSendButton()
{
    // Whitespace alone does not enable the button, in line with submit(), which sends nothing for
    // it.
    const bool enabled = !m_input->toPlainText().trimmed().isEmpty();
    m_sendButton->setEnabled(enabled);
    setButtonSymbol(m_sendButton, QStringLiteral("arrow.up.circle.fill"), enabled ? Theme::accent() : Theme::text3(),
                    17);
}

// ---------------------------------------------------------------- completion

void CrownChatView::setHostFileSearchTimer(QTimer *timer)
{
    // Deleting the old timer also removes its connection and any search it had pending. The new
    // one must not be null and belongs to the view from here on.
    delete m_hostFileSearchTimer;
    m_hostFileSearchTimer = timer;
    timer->setParent(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this] { runHostFileSearch(m_scheduledHostFileQuery); });
}

// Gives the controller the text and cursor and acts on the transition it reports: closing ends
// host searches, refiltering may start one, opening loads the list.
void CrownChatView::updateCompletionMenu()
{
    using Type = ChatCompletionController::OpenTransition::Type;
    const ChatCompletionController::OpenTransition transition =
        m_completionController.textDidChange(m_input->toPlainText(), m_input->textCursor().selectionStart());
    // Drawn before loading starts, so the menu reacts at once with what the controller already has
    // and is drawn again when items arrive.
    redrawCompletionMenu();
    switch (transition.type) {
    case Type::closed:
        // A search still waiting must not run for a closed menu. The query is forgotten as well,
        // so typing the same one later searches again.
        m_hostFileSearchTimer->stop();
        m_hostFileQuery.reset();
        break;
    case Type::refiltered:
        // A command list, and a local file list, is filtered by the controller alone.
        if (m_completionController.trigger()->kind == ChatCompletionTrigger::Kind::file && liveHostLink())
            scheduleHostFileSearch(m_completionController.trigger()->query, kHostFileSearchDelayMs);
        break;
    case Type::opened:
        // Dismissing the menu does not pass through the closed case, so the last query may still
        // be set. Left there, scheduleHostFileSearch() would skip an equal query and the reopened
        // menu would get no fresh results.
        if (transition.kind == ChatCompletionTrigger::Kind::file)
            m_hostFileQuery.reset();
        reloadCompletionSource(transition.kind);
        break;
    }
}

void CrownChatView::redrawCompletionMenu()
{
    // The rows come first because placeCompletionMenu() works from the height they give the menu.
    m_completionMenu->update(m_completionController.rows());
    placeCompletionMenu();
}

void CrownChatView::placeCompletionMenu()
{
    if (!m_completionMenu)
        return;
    // The field sits inside the composer, so its position has to be translated into the view's
    // coordinates, which the menu as a direct child uses.
    const QRect field(m_input->mapTo(this, QPoint(0, 0)), m_input->size());
    const int height = m_completionMenu->height();
    // Places the menu upwards from the field: with the field's top at 500 and a menu 120 high, the
    // menu starts at 380 less the gap.
    const QRect place(field.left(), field.top() - kCompletionMenuGap - height, field.width(), height);
    // The menu's own moves are watched and lead back here; leaving an equal geometry alone ends
    // that round.
    if (m_completionMenu->geometry() != place)
        m_completionMenu->setGeometry(place);
    m_completionMenu->raise();
}

void CrownChatView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeCompletionMenu();
}

ChatCompletionPaths CrownChatView::usualCompletionPaths() const
{
    ChatCompletionPaths paths;
    paths.skillsDirectory = SkillCompletionSource::defaultDirectory();
    paths.userCommandsDirectory = CommandCompletionSource::defaultDirectory();
    // The project's commands are included only when a folder is known: for /work/app the directory
    // is /work/app/.claude/commands.
    if (const std::optional<QString> dir = currentProjectDir())
        paths.projectCommandsDirectory = *dir + QStringLiteral("/.claude/commands");
    return paths;
}

// Returns the function that will deliver a list, valid until the next load of the same kind. If
// load 3 is overtaken by load 4, the late answer to 3 finds the counter at 4 and is dropped.
// Commands and files have separate counters, so they do not cancel each other.
CrownChatView::ListApplier CrownChatView::newListLoad(quint64 CrownChatView::*generation,
                                                      void (ChatCompletionController::*set)(const QList<ChatCompletionItem> &))
{
    const quint64 expected = ++(this->*generation);
    QPointer<CrownChatView> weak(this);
    return [weak, generation, expected, set](const QList<ChatCompletionItem> &items) {
        if (!weak || weak.data()->*generation != expected)
            return;
        (weak->m_completionController.*set)(items);
        weak->redrawCompletionMenu();
    };
}

// The read function runs on a pool thread, so it must work from copied values and touch no widget
// or session. The apply function runs later on the application's thread.
void CrownChatView::loadInBackground(std::function<QList<ChatCompletionItem>()> read, ListApplier apply)
{
    QThreadPool::globalInstance()->start([read = std::move(read), apply = std::move(apply)] {
        QList<ChatCompletionItem> items = read();
        // Posted to the application object rather than to the view, which may be deleted during
        // the read. The applier checks its weak pointer after arriving on the main thread.
        QMetaObject::invokeMethod(
            qApp, [apply, items = std::move(items)] { apply(items); }, Qt::QueuedConnection);
    });
}

void CrownChatView::reloadCompletionSource(ChatCompletionTrigger::Kind kind)
{
    // Paths given to the constructor take precedence over the host, so such a view reads its lists
    // locally even with a live link.
    if (HostProjectLink *link = liveHostLink(); link && !m_completionPathsOverride) {
        reloadHostCompletionSource(kind, link);
        return;
    }
    if (kind == ChatCompletionTrigger::Kind::command) {
        ListApplier apply = newListLoad(&CrownChatView::m_slashLoadGeneration, &ChatCompletionController::setSlashItems);
        // Resolved here and not in the background, because finding the project folder reads the
        // session.
        const ChatCompletionPaths paths = m_completionPathsOverride.value_or(usualCompletionPaths());
        loadInBackground([paths] { return ChatCompletionSources::slashCommands(paths); }, std::move(apply));
        return;
    }
    // Made before the folder is looked up: even when there is none, the counter has moved on and
    // an older load can no longer fill the list.
    ListApplier apply = newListLoad(&CrownChatView::m_fileLoadGeneration, &ChatCompletionController::setFileItems);
    if (const std::optional<QString> dir = currentProjectDir())
        loadInBackground([dir = *dir] { return FileCompletionSource::load(dir); }, std::move(apply));
}

void CrownChatView::reloadHostCompletionSource(ChatCompletionTrigger::Kind kind, HostProjectLink *link)
{
    if (kind == ChatCompletionTrigger::Kind::file) {
        const std::optional<ChatCompletionTrigger> &trigger = m_completionController.trigger();
        // A delay of 0 searches at once, so a menu that has just opened does not wait for a pause
        // in typing.
        scheduleHostFileSearch(trigger ? trigger->query : QString(), 0);
        return;
    }
    ListApplier apply = newListLoad(&CrownChatView::m_slashLoadGeneration, &ChatCompletionController::setSlashItems);
    link->listCommands(m_session, [apply = std::move(apply)](const HostProjectLink::Result<QList<ChatCompletionItem>> &answer) {
        // A failed answer changes nothing: the menu keeps what it shows.
        if (answer.value)
            apply(*answer.value);
    });
}

// Holds a search back until typing pauses. If "s", "sr" and "src" follow one another faster than
// the delay, the timer restarts twice and the host is asked for "src" alone.
void CrownChatView::scheduleHostFileSearch(const QString &query, int delayMs)
{
    // That search already ran; a pending one for another query keeps its turn as well.
    if (m_hostFileQuery == query)
        return;
    // Stopped for an immediate search as well, or an older query could fire after it and replace
    // its results.
    m_hostFileSearchTimer->stop();
    m_scheduledHostFileQuery = query;
    if (delayMs <= 0) {
        runHostFileSearch(query);
        return;
    }
    m_hostFileSearchTimer->start(delayMs);
}

void CrownChatView::runHostFileSearch(const QString &query)
{
    // Looked up again when the timer fires, as the link may have gone during the delay.
    HostProjectLink *link = liveHostLink();
    if (!link)
        return;
    // Noted before the answer arrives, so the same query is not sent twice. A failed answer leaves
    // it noted too.
    m_hostFileQuery = query;
    ListApplier apply = newListLoad(&CrownChatView::m_fileLoadGeneration, &ChatCompletionController::setFileItems);
    link->searchFiles(query, m_session, kHostFileSearchLimit,
                      [apply = std::move(apply)](const HostProjectLink::Result<QList<ChatCompletionItem>> &answer) {
                          if (answer.value)
                              apply(*answer.value);
                      });
}

bool CrownChatView::chatInputCompletionOpen() const
{
    // A trigger makes the menu count as open even while its list is still loading and has no rows.
    return m_completionController.trigger().has_value();
}

void CrownChatView::chatInputMoveSelection(int step)
{
    m_completionController.moveSelection(step);
    redrawCompletionMenu();
}

void CrownChatView::chatInputAcceptCompletion()
{
    acceptCompletion();
}

void CrownChatView::acceptCompletion()
{
    const std::optional<ChatCompletionController::Replacement> replacement = m_completionController.accept();
    if (replacement) {
        // The field's own insertion, so the replacement is one step of its undo.
        const int end = m_input->document()->characterCount() - 1;
        // characterCount() includes the final paragraph separator, so the last valid position is
        // one less: "see @sr" counts 8 and ends at 7. Replacing 3 characters at 4 selects
        // positions 4 to 7, and insertText() then overwrites that selection.
        QTextCursor cursor = m_input->textCursor();
        cursor.setPosition(std::clamp(replacement->location, 0, end));
        cursor.setPosition(std::clamp(replacement->location + replacement->length, 0, end), QTextCursor::KeepAnchor);
        cursor.insertText(replacement->text);
        m_input->setTextCursor(cursor);
    }
    // Emptied after the insertion, because the textChanged it causes redraws the menu on the way.
    m_completionMenu->update({});
    if (!replacement)
        return;
    updatePlaceholder();
    updateInputHeight();
    updateSendButton();
}

void CrownChatView::chatInputDismissCompletion()
{
    m_completionController.dismiss();
    m_completionMenu->update({});
}

// Inserts at the cursor, replacing a selection, with a space in front when the preceding character
// is not whitespace. After "see", "@a.txt" becomes " @a.txt"; after "see " or in an empty field it
// goes in unchanged.
void CrownChatView::insertIntoInput(const QString &text)
{
    QTextCursor cursor = m_input->textCursor();
    const int start = cursor.selectionStart();
    const QString before = m_input->toPlainText().left(start);
    QString inserted = text;
    if (!before.isEmpty() && !before.back().isSpace())
        inserted.prepend(QLatin1Char(' '));
    cursor.insertText(inserted);
    m_input->setTextCursor(cursor);
    // Comes after the insertion, since an inserted "@path" can itself open the completion menu.
    chatInputDismissCompletion();
    updatePlaceholder();
    updateInputHeight();
    updateSendButton();
    if (window())
        m_input->setFocus(Qt::OtherFocusReason);
}

// ---------------------------------------------------------------- controls

void CrownChatView::refreshComposerChrome()
{
    // Without a session there is nothing to show, and the controls keep their last appearance.
    if (!m_session)
        return;
    const ModelCatalog &catalog = ModelCatalog::shared();
    const AgentProvider &agent = m_session->agent();
    // An agent for which the catalog lists no models gets no chip, as there would be nothing to
    // choose.
    m_modelChip->setVisible(!catalog.modelIDs(agent).isEmpty());
    QString name = catalog.displayModelID(m_session->model(), agent);
    if (!name.isEmpty())
        name = catalog.displayName(name, agent);
    // The trailing space separates the title from the chevron.
    m_modelChip->setText(ChatComposerFormat::modelChip(name, m_session->effort()) + QLatin1Char(' '));
    m_limitsRing->setVisible(agent.limitsService() != nullptr);
    m_limitsRing->limits = m_session->limits();
    m_limitsRing->update();
    const std::optional<QString> tooltip = ChatComposerFormat::limitsTooltip(
        m_session->limits(), m_session->contextPercent(), m_session->contextTokens(), m_session->contextWindowSize(),
        now(), QTimeZone::systemTimeZone(), QLocale());
    m_limitsRing->setToolTip(tooltip.value_or(QStringLiteral("Subscription limits \u2014 no usage data yet")));
    // An open popover shows the same session's choice, so it is brought up to date together with
    // the chip.
    if (m_modelPopover && m_modelPopover->isVisible() && m_modelController)
        m_modelController->reflect();
}

// A second click on the chip closes the popover it opened.
void CrownChatView::modelChipClicked()
{
    if (m_modelPopover && m_modelPopover->isVisible()) {
        closePopover(m_modelPopover);
        return;
    }
    if (!m_session)
        return;
    auto *controller = new ChatModelPopoverController(m_session, ModelCatalog::shared());
    QPointer<CrownChatView> weak(this);
    controller->onPick = [weak] {
        if (!weak)
            return;
        // The chrome is refreshed while the popover still exists; after closePopover() the pointer
        // to it is cleared.
        weak->refreshComposerChrome();
        closePopover(weak->m_modelPopover);
    };
    // The popover may be hidden but not yet deleted; that one is disposed of before its pointer is
    // overwritten.
    closePopover(m_modelPopover);
    m_modelController = controller;
    m_modelPopover = new QRVNUsagePopover(controller);
    m_modelPopover->showAbove(m_modelChip);
}

void CrownChatView::limitsClicked()
{
    if (m_usagePopover && m_usagePopover->isVisible()) {
        closePopover(m_usagePopover);
        return;
    }
    closePopover(m_usagePopover);
    // A crown on a host shows the host's meters, as the window's usage bar does; a local
    // one every metered agent of this computer.
    const HostProjectLink *link = liveHostLink();
    m_usagePopover = new QRVNUsagePopover(
        new QRVNUsagePopoverController(link ? std::optional(link->usageSpecs()) : std::nullopt));
    m_usagePopover->showAbove(m_limitsRing);
}

// Null without a session, for a session with no host binding, and for a binding whose link is
// gone. Callers ask again at each use instead of keeping the pointer, since a link can disappear
// between events.
HostProjectLink *CrownChatView::liveHostLink() const
{
    if (!m_session)
        return nullptr;
    const std::optional<HostSessionBinding> binding = m_session->hostBinding();
    return binding ? binding->link.data() : nullptr;
}

// The session's worktree comes before the manager's project folder, so completion and mentions
// refer to the checkout the session works in.
std::optional<QString> CrownChatView::currentProjectDir() const
{
    if (!m_session)
        return std::nullopt;
    if (const std::optional<QString> worktree = m_session->worktreePath())
        return worktree;
    if (SessionOwner *manager = m_session->manager())
        return manager->projectDir();
    return std::nullopt;
}

// A path on the host, not on this computer. Mentions of uploaded files are formed against it.
std::optional<QString> CrownChatView::hostSessionDir() const
{
    if (!m_session)
        return std::nullopt;
    const std::optional<HostSessionBinding> binding = m_session->hostBinding();
    if (!binding)
        return std::nullopt;
    // An empty worktree is the project folder.
    if (binding->info.worktree && !binding->info.worktree->isEmpty())
        return binding->info.worktree;
    // The link is needed only for the project folder; a named worktree is returned even when the
    // link is gone.
    if (!binding->link)
        return std::nullopt;
    return binding->link->projectPath();
}

void CrownChatView::attachClicked()
{
    if (!window())
        return;
    DialogPresenter::FileChoice choice;
    choice.prompt = QStringLiteral("Attach");
    choice.message = QStringLiteral("Files to mention as @paths");
    // Decided when the dialog opens and captured, so the chosen files are handled in the way its
    // message announced.
    const bool host = liveHostLink() != nullptr;
    if (host) {
        choice.allowFolders = false;
        choice.message = QStringLiteral("Files to upload to the host and mention as @paths");
    } else if (const std::optional<QString> dir = currentProjectDir()) {
        choice.startDirectory = *dir;
    }
    QPointer<CrownChatView> weak(this);
    DialogPresenter::shared().chooseFiles(choice, window(), [weak, host](std::optional<QStringList> paths) {
        // A missing list or an empty one leaves the field as it was.
        if (!weak || !paths || paths->isEmpty())
            return;
        if (host) {
            QList<HostUploadSource> sources;
            for (const QString &path : std::as_const(*paths))
                sources << HostUploadSource::fromFile(QUrl::fromLocalFile(path));
            // uploadToHost() looks for the link again, as it may have gone while the dialog was
            // open.
            weak->uploadToHost(sources, UploadInsertion::mentions);
            return;
        }
        const QString text = ChatComposerFormat::mentionInsertText(*paths, weak->currentProjectDir());
        if (!text.isEmpty())
            weak->insertIntoInput(text);
    });
}

// Runs one upload at a time: a second request beeps and is dropped, not queued. When the upload
// ends well, the host's paths go into the message field, as mentions or as plain paths depending
// on insertAs.
void CrownChatView::uploadToHost(const QList<HostUploadSource> &sources, UploadInsertion insertAs)
{
    HostProjectLink *link = liveHostLink();
    if (!link || sources.isEmpty())
        return;
    if (m_uploadRunning) {
        SystemBeep::play();
        return;
    }
    // Set before upload(), which may finish before it returns. Set afterwards, it would stay true
    // and every later upload would be refused.
    m_uploadRunning = true;
    showUploadStatus(QStringLiteral("Uploading to the host\u2026"), false, std::nullopt);
    QPointer<CrownChatView> weak(this);
    HostUpload *upload = link->upload(
        sources,
        [weak](const HostUpload::Progress &progress) {
            if (weak)
                weak->showUploadStatus(HostUploadFormat::progressText(progress), false, std::nullopt);
        },
        [weak, insertAs](const HostUpload::Outcome &outcome) {
            if (!weak)
                return;
            weak->m_uploadRunning = false;
            weak->m_hostUpload.clear();
            if (const auto *files = std::get_if<QList<HostUploadedFile>>(&outcome)) {
                weak->showUploadStatus(std::nullopt, false, std::nullopt);
                QStringList paths;
                for (const HostUploadedFile &file : *files)
                    paths << file.path;
                // Mentions are formed against the session's folder on the host; pasted or dropped
                // files are inserted as paths followed by a space.
                if (insertAs == UploadInsertion::mentions)
                    weak->insertIntoInput(ChatComposerFormat::mentionInsertText(paths, weak->hostSessionDir()));
                else
                    weak->insertIntoInput(HostUploadFormat::pathsText(*files) + QLatin1Char(' '));
                return;
            }
            // An outcome that is not a file list has to be a Failure, as std::get would throw for
            // anything else.
            const HostUpload::Failure &failure = std::get<HostUpload::Failure>(outcome);
            // A cancelled upload removes the status and shows no error.
            if (failure.kind == HostUpload::Failure::Kind::cancelled) {
                weak->showUploadStatus(std::nullopt, false, std::nullopt);
                return;
            }
            weak->showUploadStatus(QStringLiteral("Upload failed: ") + failure.description(), true, kUploadErrorMs);
        });
    // A link may finish at once; only a running upload is kept.
    if (m_uploadRunning)
        m_hostUpload = upload;
}

// No text removes the status, and no duration keeps it until the next call. If an error shown as
// generation 5 is followed by a new upload's status as 6, the timer of 5 sees the difference and
// leaves the new status alone.
void CrownChatView::showUploadStatus(const std::optional<QString> &text, bool error, std::optional<int> forMs)
{
    const quint64 generation = ++m_uploadStatusGeneration;
    if (text)
        m_uploadStatus = std::make_pair(*text, error);
    else
        m_uploadStatus.reset();
    refreshState();
    if (!forMs)
        return;
    QPointer<CrownChatView> weak(this);
    m_schedule(*forMs, [weak, generation] {
        if (!weak || weak->m_uploadStatusGeneration != generation)
            return;
        weak->m_uploadStatus.reset();
        weak->refreshState();
    });
}

// False means nothing was taken, either because there is no host link or because the data holds
// nothing to upload. True is returned even when a running upload makes uploadToHost() refuse with
// a beep.
bool CrownChatView::chatInputUpload(const QMimeData *data, bool isPaste)
{
    if (!liveHostLink())
        return false;
    const std::optional<QList<HostUploadSource>> sources = HostUploadPasteboard::sources(data, isPaste, now());
    if (!sources || sources->isEmpty())
        return false;
    uploadToHost(*sources, UploadInsertion::paths);
    return true;
}

void CrownChatView::micClicked()
{
    VoiceManager &voice = m_voice ? *m_voice : VoiceManager::shared();
    // Kept even when it is the shared manager, because refreshMic() reads the listening state
    // through m_voice.
    m_voice = &voice;
    // A click while the manager is listening stops it, whoever started the dictation.
    if (voice.isListening()) {
        voice.stopListening();
        return;
    }
    // Tells a dictation started from this button from one started elsewhere on the same manager;
    // refreshMic() fills the symbol only for the former.
    m_micOwnsDictation = true;
    QPointer<CrownChatView> weak(this);
    voice.transcriptionSink = [weak](const QString &text) {
        if (!weak)
            return;
        weak->m_micOwnsDictation = false;
        weak->insertIntoInput(text);
        weak->refreshMic();
    };
    voice.startListening();
    // Listening may fail to start. The sink and the flag are then taken back, or the text of a
    // later dictation started elsewhere would end up in this field.
    if (!voice.isListening()) {
        voice.transcriptionSink = nullptr;
        m_micOwnsDictation = false;
    }
    refreshMic();
}

void CrownChatView::refreshMic()
{
    // All three conditions are needed: a manager, a dictation in progress, and this view as the
    // one that began it.
    const bool mine = m_voice && m_voice->isListening() && m_micOwnsDictation;
    m_micSymbol = mine ? QStringLiteral("mic.fill") : QStringLiteral("mic");
    setButtonSymbol(m_micButton, m_micSymbol, mine ? Theme::accent() : Theme::text3(), 13);
}

#include "moc_CrownChatView.cpp"
