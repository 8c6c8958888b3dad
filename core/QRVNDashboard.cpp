/*
 * Shows a window's sessions as a scrolling grid of cards, placed by arithmetic instead of Qt
 * layouts. rebuildCards() deletes the cards and makes new ones from the manager's list, then
 * layoutCards() positions them; smaller changes go through refreshCard(), which finds a card by
 * session id and has it read its live values again. Notifications drive both paths unless the
 * dashboard is hidden, so changes made meanwhile appear with the next rebuildCards(). The card
 * buttons act through the manager after a short delay and name their session by id, because card
 * and session may be gone by then.
 */
#include "QRVNDashboard.h"

#include "Platform/KeyMapper.h"
#include "Platform/NotificationCenter.h"
#include "PixelAvatar.h"
#include "QRVNWindowController.h"
#include "Session.h"
#include "SessionManager.h"
#include "SessionTabLabel.h"
#include "Theme.h"
#include "WindowText.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>

namespace {
// A step is a card plus the 16 gap after it: 316 across and 176 down.
constexpr int kColumnStep = DashboardCard::width + 16;
constexpr int kRowStep = DashboardCard::height + 16;
constexpr int kMargin = 10;
// Longer than the flash, so the button's colour is due back before the action can take the card
// away.
constexpr int kButtonActionDelayMs = 150;
constexpr int kFlashMs = 120;

QColor withAlpha(const QColor &colour, qreal alpha)
{
    QColor c = colour;
    c.setAlphaF(alpha);
    return c;
}

QString modelLine(const Session &session)
{
    return QStringLiteral("Model: ") + (session.model().isEmpty() ? QStringLiteral("\u2014") : session.model());
}

QString stateWord(const Session &session)
{
    return SessionTabLabel::statusLabel(session.state(), session.isAuthStalled(), session.remoteLinkIfRemote());
}

QString commandKey(const char *key)
{
    return KeyMapper::spell(KeyMapper::Modifier::command, QString::fromLatin1(key));
}
}

// --- button ---

DashboardCardButton::DashboardCardButton(const QString &title, const QColor &colour, QWidget *parent)
    : SingleClickButton(title, parent)
    , m_colour(colour)
    , m_background(withAlpha(colour, 0.15))
{
    setFlat(true);
    setFont(WindowText::monospaced(10, QFont::Medium));
    // A click leaves the keyboard focus where it was.
    setFocusPolicy(Qt::NoFocus);
}

void DashboardCardButton::setBackground(const QColor &background)
{
    m_background = background;
    update();
}

// Paints the whole button without the base class, so the platform style's frame and pressed look
// do not appear.
void DashboardCardButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 4, 4);
    painter.fillPath(shape, m_background);
    painter.setPen(m_colour);
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text());
}

// --- card ---

DashboardCard::DashboardCard(Session *session, ManagerSource manager, QWidget *parent)
    : QWidget(parent)
    , m_session(session)
    , m_sessionID(session->id())
    , m_manager(std::move(manager))
{
    // Inside this class, width and height are the card's constants, which hide the QWidget
    // functions of the same name. Every position below is worked out from them, so the card must
    // keep this size.
    resize(width, height);
    const QColor stateColour = SessionTabLabel::stateColour(session->state());

    auto *avatar = new PixelAvatar(session->name(), this);
    avatar->setGeometry(14, 24, 36, 36);

    const int textLeft = 14 + 36 + 10;
    // The marker prefix, the name and the location are read only here; refreshDynamic() leaves
    // them alone, so a change to them shows after the next rebuild.
    m_nameLabel = WindowText::label(SessionTabLabel::markerPrefix(session->role(), session->isAuthStalled(),
                                                                  session->hasUnrelayedNotice(), session->isRemote())
                                        + session->name(),
                                    WindowText::monospaced(14, QFont::Bold), Theme::text1(), this);
    m_nameLabel->setGeometry(textLeft, 24 + 2, width - textLeft - 14, m_nameLabel->sizeHint().height());

    m_dot = new QWidget(this);
    m_dot->setObjectName(QStringLiteral("stateDot"));
    // QRect::bottom() is the last row inside the rectangle, so + 1 gives the first free one and +
    // 4 the gap. A label at 26 with height 18 has its bottom at 43, which puts the dot at 48.
    const int dotTop = m_nameLabel->geometry().bottom() + 1 + 4;
    m_dot->setGeometry(textLeft, dotTop, 8, 8);
    // Built with the state's colour alone; a stall turns the dot red from the next refresh.
    setDotColour(stateColour);

    m_statusLabel = WindowText::label(stateWord(*session), WindowText::monospaced(11, QFont::Medium),
                                      session->isAuthStalled() ? Theme::red() : stateColour, this);
    const int wordHeight = m_statusLabel->sizeHint().height();
    const int wordLeft = textLeft + 8 + 5;
    // Centres the word on the 8-high dot, whose middle is dotTop + 4: a word 14 high starts 3
    // above the dot's top.
    m_statusLabel->setGeometry(wordLeft, dotTop + 4 - wordHeight / 2, width - wordLeft - 14, wordHeight);

    m_locationLabel = WindowText::label(session->worktreePath().value_or(QStringLiteral("main")),
                                        WindowText::monospaced(10), Theme::text3(), this);
    m_locationLabel->setGeometry(14, 24 + 36 + 12, width - 28, m_locationLabel->sizeHint().height());

    m_modelLabel = WindowText::label(modelLine(*session), WindowText::monospaced(10), Theme::text3(), this);
    m_modelLabel->setGeometry(14, m_locationLabel->geometry().bottom() + 1 + 4, width - 28,
                              m_modelLabel->sizeHint().height());

    // The buttons are placed from the right edge: Restart starts at 300 - 14 - 70 = 216, and
    // Terminate at 216 - 8 - 80 = 128, both 124 down.
    const int buttonTop = height - 12 - 24;
    m_restart = new DashboardCardButton(QStringLiteral("Restart"), Theme::accent(), this);
    m_restart->setGeometry(width - 14 - 70, buttonTop, 70, 24);
    m_terminate = new DashboardCardButton(QStringLiteral("Terminate"), Theme::red(), this);
    m_terminate->setGeometry(m_restart->x() - 8 - 80, buttonTop, 80, 24);
    connect(m_terminate, &QPushButton::clicked, this, [this] { terminateSession(m_terminate); });
    connect(m_restart, &QPushButton::clicked, this, [this] { restartSession(m_restart); });
}

void DashboardCard::setDotColour(const QColor &colour)
{
    m_dotColour = colour;
    // HexArgb writes the alpha as well, so a translucent colour survives the style sheet. The
    // radius is half of the dot's 8, which makes it a circle.
    m_dot->setStyleSheet(QStringLiteral("background-color: %1; border-radius: 4px;").arg(colour.name(QColor::HexArgb)));
}

void DashboardCard::refreshDynamic()
{
    if (!m_session)
        return;
    const Session &s = *m_session;
    // An auth stall overrides the state's own colour, for the dot and the word alike.
    const QColor colour = s.isAuthStalled() ? Theme::red() : SessionTabLabel::stateColour(s.state());
    setDotColour(colour);
    m_statusLabel->setText(stateWord(s));
    WindowText::setTextColour(m_statusLabel, colour);
    m_modelLabel->setText(modelLine(s));
}

void DashboardCard::flashButton(DashboardCardButton *button, const QColor &colour)
{
    const QColor remembered = button->background();
    button->setBackground(withAlpha(colour, 0.5));
    // The button is the timer's context, so if a rebuild deletes the card first, the callback is
    // dropped and never touches a dead button.
    QTimer::singleShot(kFlashMs, button, [button, remembered] { button->setBackground(remembered); });
}

void DashboardCard::terminateSession(DashboardCardButton *sender)
{
    if (!m_session)
        return;
    flashButton(sender, Theme::red());
    // Asked at the click, not when the card was built. The source may be empty, or return null
    // once the dashboard is gone; the click then only flashes.
    QPointer<SessionManager> manager = m_manager ? m_manager() : nullptr;
    if (!manager)
        return;
    // Looked up by id when it runs: a second click, or a tab closed meanwhile, finds the
    // session gone or moved and never closes another one.
    const QUuid id = m_sessionID;
    // The manager, not the card, is the timer's context: the action still runs if a rebuild
    // deletes this card during the delay, and is dropped if the manager is destroyed.
    QTimer::singleShot(kButtonActionDelayMs, manager, [manager, id] {
        const QList<Session *> &sessions = manager->sessions();
        for (qint64 i = 0; i < sessions.size(); ++i) {
            if (sessions.at(i)->id() == id) {
                manager->closeSession(i);
                // Leaves at once, because closing may change the list being walked and the index
                // would no longer hold.
                return;
            }
        }
    });
}

void DashboardCard::restartSession(DashboardCardButton *sender)
{
    if (!m_session)
        return;
    flashButton(sender, Theme::accent());
    QPointer<SessionManager> manager = m_manager ? m_manager() : nullptr;
    if (!manager)
        return;
    const QUuid id = m_sessionID;
    // Unlike closing, restarting takes the id itself, so no index has to be looked up here.
    QTimer::singleShot(kButtonActionDelayMs, manager, [manager, id] { manager->restartSession(id); });
}

void DashboardCard::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // Inset by half a pixel, so that the 1-wide outline, which is centred on the path, falls
    // inside the widget instead of being cut at its edge.
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    painter.fillPath(shape, Theme::surface2());
    painter.setPen(QPen(Theme::surface3(), 1));
    painter.drawPath(shape);
}

// --- dashboard ---

QRVNDashboard::QRVNDashboard(QWidget *parent)
    : QWidget(parent)
{
    WindowText::setBackground(this, Theme::bg());

    m_title = WindowText::label(QStringLiteral("DASHBOARD"), WindowText::monospaced(14, QFont::Bold), Theme::text1(),
                                this);
    m_subtitle = WindowText::label(QStringLiteral("All sessions at a glance. Press %1 to close.").arg(commandKey("d")),
                                   WindowText::monospaced(11), Theme::text3(), this);
    // No layout sizes these labels, and placeChildren() stacks the subtitle and the scroll area by
    // their heights, so they need their real size before it runs.
    for (QLabel *label : {m_title, m_subtitle})
        label->adjustSize();

    m_scrollView = new QScrollArea(this);
    m_scrollView->setFrameShape(QFrame::NoFrame);
    m_scrollView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scrollView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // layoutCards() sets the grid's size itself; a resizable scroll area would override it.
    m_scrollView->setWidgetResizable(false);
    m_scrollView->viewport()->setAutoFillBackground(false);
    m_gridContainer = new QWidget;
    m_gridContainer->setAutoFillBackground(false);
    m_scrollView->setWidget(m_gridContainer);
    placeChildren();

    // The null sender subscribes to posts from every window's manager, so each handler has to sort
    // out its own with isOwnManager().
    NotificationCenter &centre = NotificationCenter::defaultCenter();
    centre.addObserver(Session::sessionListDidChange, nullptr, this, [this](const Notification &n) {
        if (!isHidden() && isOwnManager(n.object))
            rebuildCards();
    });
    // Both posts lead to the same refresh of a single card, found by the session id they carry.
    for (const QLatin1String name : {Session::sessionStateDidChange, Session::sessionUsageDidChange}) {
        centre.addObserver(name, nullptr, this, [this](const Notification &n) {
            if (!isHidden() && isOwnManager(n.object))
                refreshCard(n.userInfo.value(Session::sessionIDKey));
        });
    }
    // Hidden explicitly, which is the state that isHidden() reports to the observers and to
    // resizeEvent().
    setVisible(false);
}

QRVNDashboard::~QRVNDashboard()
{
    // The observers capture this, so they have to go before the object does.
    NotificationCenter::defaultCenter().removeObservers(this);
}

SessionManager *QRVNDashboard::sessionManager() const
{
    // Looked up on each call and not stored, so the answer follows the window the dashboard is in
    // at that moment.
    if (QRVNWindowController *controller = QRVNWindowController::forWindow(this))
        return controller->sessionManager();
    return SessionManager::current();
}

bool QRVNDashboard::isOwnManager(const void *object) const
{
    // A post with no sender, or one not recognised as a manager, counts as the window's own: a
    // needless refresh is preferred to a missed one. The sender is compared by address and not
    // dereferenced here.
    if (!object || !SessionManager::isInstance(object))
        return true;
    return object == sessionManager();
}

void QRVNDashboard::refreshCard(const QVariant &sessionID)
{
    // A post without a session id, or with one of another type, is ignored; so is an id that has
    // no card.
    if (sessionID.typeId() != QMetaType::QUuid)
        return;
    const QUuid id = sessionID.toUuid();
    const auto card = std::find_if(m_cardViews.cbegin(), m_cardViews.cend(),
                                   [&](const DashboardCard *c) { return c->sessionID() == id; });
    if (card != m_cardViews.cend())
        (*card)->refreshDynamic();
}

void QRVNDashboard::placeChildren()
{
    m_title->move(40, 40);
    m_subtitle->move(40, m_title->geometry().bottom() + 1 + 4);
    const int top = m_subtitle->geometry().bottom() + 1 + 20;
    // The margins are 30 on each side, hence the 60. A window smaller than its margins gives a
    // size of 0 instead of a negative one.
    m_scrollView->setGeometry(30, top, std::max(0, width() - 60), std::max(0, height() - top - 30));
    if (m_emptyLabel) {
        // The empty text has no grid to lay out; it stays centred over the visible area.
        m_gridContainer->resize(m_scrollView->viewport()->size());
        m_emptyLabel->move((m_gridContainer->width() - m_emptyLabel->width()) / 2, 40);
    }
}

void QRVNDashboard::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeChildren();
    // While hidden the cards are not moved; rebuildCards() lays them out for the current size when
    // the dashboard is next shown.
    if (!isHidden())
        layoutCards();
}

void QRVNDashboard::rebuildCards()
{
    // The window shows the dashboard before this; its children take their real size first.
    placeChildren();
    // Direct children only, since each card deletes its own labels and buttons; a recursive list
    // would delete those twice. The card list and the empty label point at what was just deleted,
    // so they are reset before anything can use them.
    qDeleteAll(m_gridContainer->findChildren<QWidget *>(Qt::FindDirectChildrenOnly));
    m_cardViews.clear();
    m_emptyLabel = nullptr;

    SessionManager *manager = sessionManager();
    const QList<Session *> sessions = manager ? manager->sessions() : QList<Session *>();
    if (sessions.isEmpty()) {
        m_emptyLabel = WindowText::label(QStringLiteral("No active sessions. Press %1 to create one.").arg(commandKey("t")),
                                         WindowText::monospaced(12), Theme::text3(), m_gridContainer);
        m_emptyLabel->adjustSize();
        // A child added to a parent that is already visible stays hidden until it is shown itself;
        // the same holds for the cards below.
        m_emptyLabel->show();
        // Called a second time because the label exists and has its size only now, and this is
        // where it gets centred.
        placeChildren();
        return;
    }
    // Each card keeps a copy of this function, and the weak pointer makes it return null instead
    // of reaching a destroyed dashboard.
    QPointer<QRVNDashboard> self(this);
    const DashboardCard::ManagerSource source = [self]() -> SessionManager * {
        return self ? self->sessionManager() : nullptr;
    };
    for (Session *session : sessions) {
        auto *card = new DashboardCard(session, source, m_gridContainer);
        card->show();
        m_cardViews.append(card);
    }
    layoutCards();
}

void QRVNDashboard::layoutCards()
{
    if (m_cardViews.isEmpty())
        return;
    const int available = std::max(m_scrollView->width(), width() - 60);
    // n columns need 316n - 16, as the last has no gap after it, so 16 is added before dividing:
    // 1000 available gives 1016 / 316 = 3. A narrower window still gets one column, which also
    // keeps the divisions below from dividing by zero.
    const int columns = std::max(1, (available + 16) / kColumnStep);
    for (int i = 0; i < m_cardViews.size(); ++i) {
        // Fills row by row: with 3 columns, card 4 is in column 1 of row 1, at 326 across and 186
        // down.
        m_cardViews.at(i)->setGeometry((i % columns) * kColumnStep + kMargin, (i / columns) * kRowStep + kMargin,
                                       DashboardCard::width, DashboardCard::height);
    }
    // Rounds up, so that a part-filled last row counts: 7 cards in 3 columns give 9 / 3 = 3 rows.
    const int rows = (int(m_cardViews.size()) + columns - 1) / columns;
    // At least as high as the visible area, and no higher: a grid taller than its scroll
    // view would keep a scroll bar up for cards that all fit.
    m_gridContainer->resize(available, std::max(rows * kRowStep + 20, m_scrollView->viewport()->height()));
}

#include "moc_QRVNDashboard.cpp"
