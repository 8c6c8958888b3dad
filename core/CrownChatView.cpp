#include "CrownChatView.h"

#include "Chat/ChatTranscriptFeed.h"
#include "ChatRows.h"
#include "FlippedStack.h"
#include "Platform/NotificationCenter.h"
#include "Session.h"
#include "SessionOwner.h"
#include "Theme.h"

#include <QBoxLayout>
#include <QCoreApplication>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QUuid>

namespace {

void fill(QWidget *widget, const QColor &colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, colour);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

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

} // namespace

CrownChatView::CrownChatView(Session *session, const QStringList &completionPaths, QWidget *parent,
                             ChatEventFeed *feed)
    : QWidget(parent)
    , m_session(session)
    , m_completionPaths(completionPaths)
    , m_feed(feed)
    , m_scrollView(new QScrollArea)
    , m_document(new QWidget)
    , m_rowStack(new FlippedStack)
    , m_composer(new ChatBox(Theme::surface1(), 10, Theme::surface3()))
    , m_stateDot(new StateDot)
    , m_stateLabel(new QLabel)
    , m_hintLabel(new QLabel)
    , m_clock(new QTimer(this))
{
    if (!m_feed) {
        if (session && session->hostBinding())
            m_feed = new ChatResetOnlyFeed;
        else
            m_feed = new ChatTranscriptFeed;
    }
    m_feed->setParent(this);
    setFocusPolicy(Qt::StrongFocus);
    fill(this, Theme::bg());
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);

    // Feed area: rows from the top down, 8 points of air above and below.
    auto *documentLayout = new QVBoxLayout(m_document);
    documentLayout->setContentsMargins(0, 8, 0, 8);
    documentLayout->setSpacing(0);
    documentLayout->addWidget(m_rowStack);
    documentLayout->addStretch(1);
    m_rowStack->layout()->setSpacing(2);
    fill(m_document, Theme::bg());
    m_scrollView->setWidget(m_document);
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

    // Composer box: the field and its buttons come with the composer; the bottom line
    // already shows the session's state.
    m_stateLabel->setTextFormat(Qt::PlainText);
    m_stateLabel->setFont(ChatFonts::system(10));
    m_hintLabel->setTextFormat(Qt::PlainText);
    m_hintLabel->setFont(ChatFonts::system(10));
    QPalette hint = m_hintLabel->palette();
    hint.setColor(QPalette::WindowText, Theme::text3());
    m_hintLabel->setPalette(hint);
    auto *box = new QVBoxLayout(m_composer);
    box->setContentsMargins(12, 10, 12, 8);
    box->setSpacing(7);
    box->addSpacing(34);
    auto *bottom = new QHBoxLayout;
    bottom->setSpacing(6);
    bottom->addWidget(m_stateDot, 0, Qt::AlignVCenter);
    bottom->addWidget(m_stateLabel, 0, Qt::AlignVCenter);
    bottom->addStretch(1);
    bottom->addWidget(m_hintLabel, 0, Qt::AlignVCenter);
    auto *bottomHolder = new QWidget;
    bottomHolder->setFixedHeight(20);
    bottomHolder->setLayout(bottom);
    bottom->setContentsMargins(0, 0, 0, 0);
    box->addWidget(bottomHolder);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 12);
    layout->setSpacing(10);
    layout->addWidget(m_scrollView, 1);
    auto *composerRow = new QHBoxLayout;
    composerRow->setContentsMargins(24, 0, 24, 0);
    composerRow->addWidget(m_composer);
    layout->addLayout(composerRow);

    QPointer<CrownChatView> weak(this);
    m_feed->setOnEvents([weak](const QList<ChatFeedEvent> &events) {
        if (weak)
            weak->apply(events);
    });
    m_feed->setOnReset([weak] {
        if (weak)
            weak->clearRows();
    });
    m_feed->follow(session);

    observe();
    refreshState();

    m_clock->setInterval(60 * 1000);
    connect(m_clock, &QTimer::timeout, this, &CrownChatView::refreshTimes);
    m_clock->start();
}

CrownChatView::~CrownChatView()
{
    NotificationCenter::defaultCenter().removeObservers(this);
    m_clock->stop();
    m_feed->stop();
}

CrownChatView *CrownChatView::make(Session *session, const QStringList &completionPaths)
{
    return new CrownChatView(session, completionPaths);
}

void CrownChatView::observe()
{
    const void *manager = m_session ? static_cast<const void *>(m_session->manager()) : nullptr;
    NotificationCenter &centre = NotificationCenter::defaultCenter();
    centre.addObserver(Session::sessionUsageDidChange, manager, this, [this](const Notification &n) {
        if (isOurs(n))
            m_feed->follow(m_session);
    });
    centre.addObserver(Session::sessionStateDidChange, manager, this, [this](const Notification &n) {
        if (isOurs(n))
            refreshState();
    });
}

bool CrownChatView::isOurs(const Notification &notification) const
{
    if (!m_session)
        return false;
    const QVariant id = notification.userInfo.value(Session::sessionIDKey);
    return id.metaType() == QMetaType::fromType<QUuid>() && id.value<QUuid>() == m_session->id();
}

QList<QWidget *> CrownChatView::rows() const
{
    return m_rowStack->arrangedSubviews();
}

void CrownChatView::append(QWidget *row)
{
    m_rowStack->addArrangedSubview(row);
}

void CrownChatView::apply(const QList<ChatFeedEvent> &events)
{
    const bool follow = m_followsBottom;
    using Kind = ChatTurnAssembler::Change::Kind;
    for (const ChatFeedEvent &event : events) {
        for (const ChatTurnAssembler::Change &change : m_assembler.consume(event)) {
            switch (change.kind) {
            case Kind::owner:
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
    trimRows();
    if (follow)
        scrollToBottom();
}

void CrownChatView::clearRows()
{
    m_rowStack->removeAllArrangedSubviews();
    m_assembler = ChatTurnAssembler();
    m_currentGroupRow.clear();
    m_currentFooterRow.clear();
    m_followsBottom = true;
}

void CrownChatView::trimRows()
{
    const QList<QWidget *> all = rows();
    const qsizetype excess = all.size() - kRowLimit;
    for (qsizetype i = 0; i < excess; ++i) {
        m_rowStack->layout()->removeWidget(all[i]);
        delete all[i];
    }
}

void CrownChatView::scrollToBottom()
{
    if (m_scrollQueued)
        return;
    m_scrollQueued = true;
    QPointer<CrownChatView> weak(this);
    QTimer::singleShot(0, this, [weak] {
        if (!weak)
            return;
        weak->m_scrollQueued = false;
        // Let the rows appended in this turn lay out, so the end is where they end.
        for (int pass = 0; pass < 3; ++pass)
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QScrollBar *bar = weak->m_scrollView->verticalScrollBar();
        bar->setValue(bar->maximum());
        weak->m_followsBottom = true;
    });
}

void CrownChatView::feedDidScroll()
{
    const QScrollBar *bar = m_scrollView->verticalScrollBar();
    const int documentHeight = m_document->height();
    const int viewportHeight = m_scrollView->viewport()->height();
    m_followsBottom = documentHeight - (bar->value() + viewportHeight) <= kFollowSlack;
}

void CrownChatView::refreshTimes()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (QWidget *row : rows()) {
        if (auto *timed = dynamic_cast<ChatTimeRefreshing *>(row))
            timed->refreshTime(now);
    }
}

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
    static_cast<StateDot *>(m_stateDot)->setColour(dot);
    m_stateLabel->setText(word);
    QPalette palette = m_stateLabel->palette();
    palette.setColor(QPalette::WindowText, Theme::text3());
    m_stateLabel->setPalette(palette);
}

QString CrownChatView::stateText() const
{
    return m_stateLabel->text();
}

QColor CrownChatView::stateDotColour() const
{
    return static_cast<StateDot *>(m_stateDot)->colour();
}

#include "moc_CrownChatView.cpp"
