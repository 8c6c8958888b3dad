/*
 * Builds the tab bar, the banner and the content area, and swaps views in and out of that area as
 * sessions, files and settings change. Notifications lead to rebuildTabs() or showContent(), which
 * picks the selected file's editor, else the active session's terminal and chat, else an
 * empty-project view. Views that leave the area move to the hidden m_parking and keep their state,
 * so coming back does not build them again. The installed session id and chat mode record what was
 * shown last and decide whether the keyboard focus moves.
 */
#include "QRVNTerminalPane.h"

#include "Agent/Providers/AgentProvider.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Terminal/AgentTerminalWidget.h"
#include "AppSettings.h"
#include "CrownChatView.h"
#include "Platform/NotificationCenter.h"
#include "QRVNFileEditor.h"
#include "QRVNHiddenSessionsChip.h"
#include "QRVNProjectQuickStart.h"
#include "QRVNTabStripScrollView.h"
#include "QRVNTmuxCheatsheet.h"
#include "QRVNWindowController.h"
#include "Remote/QRVNRemoteProjectEmptyView.h"
#include "Session.h"
#include "SessionManager.h"
#include "TailTruncatingLabel.h"
#include "TerminalTheme.h"
#include "Theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {
// Name of the dynamic property through which install() hands a view's inset to
// ContentContainer::place().
const char *const kInset = "qrvnContentInset";

// Lays every child over its whole area, less the inset the child carries; the pane
// decides which children there are.
class ContentContainer : public QWidget
{
public:
    using QWidget::QWidget;

    // A child without the property reads as inset 0 and fills the area. With inset 10 in an 800 by
    // 600 container the child gets 780 by 580 at (10, 10).
    void place(QWidget *child)
    {
        const int inset = child->property(kInset).toInt();
        child->setGeometry(rect().adjusted(inset, inset, -inset, -inset));
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        // Direct children only: widgets deeper down are laid out by the views they belong to.
        for (QWidget *child : findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
            place(child);
    }
};

// The palette colour alone is not enough: a plain child widget paints its Window colour when
// auto-fill is on.
void fill(QWidget *widget, const QColor &colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, colour);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

QPushButton *borderlessButton(int pointSize, const QColor &tint, QWidget *parent)
{
    auto *button = new QPushButton(parent);
    button->setFlat(true);
    // A click on such a button leaves the keyboard focus where it was, for example in the
    // terminal.
    button->setFocusPolicy(Qt::NoFocus);
    QFont font = button->font();
    font.setPointSize(pointSize);
    font.setWeight(QFont::Medium);
    button->setFont(font);
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; color: %1; }").arg(tint.name(QColor::HexArgb)));
    return button;
}

// Point sizes for terminals and editors pass through here, so zooming stops at 8 and 40.
double clampFont(double size)
{
    return std::clamp(size, 8.0, 40.0);
}

bool isCrownWithChatFeed(const Session *session)
{
    return session && session->role() == SessionRole::orchestrator && session->agent().canBuildChatFeed();
}
}

QRVNTerminalPane::QRVNTerminalPane(QWidget *parent)
    : QWidget(parent)
    , m_chatViewFactory([](Session *session) { return CrownChatView::make(session, {}); })
{
    fill(this, Theme::bg());
    setFocusPolicy(Qt::StrongFocus);
    setupUI();
    // Must come after setupUI(), which creates the m_hiddenChip button passed here.
    m_hiddenSessions = new QRVNHiddenSessionsChip(this, m_hiddenChip);

    NotificationCenter &center = NotificationCenter::defaultCenter();
    for (const QLatin1String name : {Session::sessionListDidChange, Session::sessionStateDidChange,
                                     Session::activeSessionDidChange}) {
        // The notification's object is passed on so that sessionsChanged() can drop changes of
        // another window's manager.
        center.addObserver(name, nullptr, this, [this](const Notification &n) { sessionsChanged(n.object); });
    }
    center.addObserver(AppSettings::crownChatModeDidChange, nullptr, this,
                       [this](const Notification &) { crownChatModeChanged(); });
}

QRVNTerminalPane::~QRVNTerminalPane()
{
    // The observers capture this pane, so they must be gone before it is.
    NotificationCenter::defaultCenter().removeObservers(this);
}

void QRVNTerminalPane::setupUI()
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_tabBar = new QWidget(this);
    m_tabBar->setFixedHeight(42);
    fill(m_tabBar, Theme::surface1());
    auto *separator = new QWidget(m_tabBar);
    fill(separator, Theme::surface3());
    separator->setFixedHeight(1);

    m_tabScroll = new QRVNTabStripScrollView(m_tabBar);
    m_tabScroll->setFrameShape(QFrame::NoFrame);
    m_tabScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Qt's scroll bars take room instead of floating over the tabs: the strip scrolls by
    // the wheel and to the active tab without one.
    m_tabScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The strip keeps the width its own layout gives it; stretched or squeezed to the viewport it
    // would have nothing to scroll.
    m_tabScroll->setWidgetResizable(false);
    // Fits into the 41 pixels that the 42 pixel bar has left above its 1 pixel separator.
    m_tabScroll->setFixedHeight(38);
    m_tabScroll->viewport()->setAutoFillBackground(false);
    m_tabScroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    m_tabStack = new QWidget;
    m_tabStack->setAutoFillBackground(false);
    auto *stackLayout = new QHBoxLayout(m_tabStack);
    stackLayout->setContentsMargins(0, 0, 0, 0);
    stackLayout->setSpacing(0);
    stackLayout->setAlignment(Qt::AlignVCenter);
    // The strip is as wide as its tabs; the scroll area shows the part that fits.
    stackLayout->setSizeConstraint(QLayout::SetFixedSize);
    m_tabScroll->setWidget(m_tabStack);
    // setWidget() gives the strip an opaque background; the bar's colour shows through.
    m_tabStack->setAutoFillBackground(false);

    // Fitting comes first, because the tabs' positions depend on the widths it hands out.
    m_tabScroll->onViewportResized = [this] {
        fitTabs();
        scrollActiveTabIntoView();
    };
    m_tabScroll->onEdgesChanged = [this] { updateTabOverflow(); };
    m_tabOverflow = borderlessButton(13, Theme::text2(), m_tabBar);
    m_tabOverflow->setText(QStringLiteral("\u00BB"));
    m_tabOverflow->setFixedWidth(22);
    m_tabOverflow->setToolTip(QStringLiteral("All Tabs"));
    m_tabOverflow->setVisible(false);
    connect(m_tabOverflow, &QPushButton::clicked, this, [this] { showTabOverflowMenu(); });

    m_addButton = borderlessButton(15, Theme::text2(), m_tabBar);
    m_addButton->setText(QStringLiteral("+"));
    m_addButton->setFixedWidth(24);
    connect(m_addButton, &QPushButton::clicked, this, [this] { addTabClicked(); });
    m_hiddenChip = borderlessButton(10, Theme::text3(), m_tabBar);
    m_hiddenChip->setFixedWidth(0);
    m_hiddenChip->setVisible(false);
    m_chatToggle = borderlessButton(10, Theme::text3(), m_tabBar);
    // Width and visibility are changed together from here on, in updateChatToggle() and when an
    // empty view is shown.
    m_chatToggle->setFixedWidth(0);
    m_chatToggle->setVisible(false);
    connect(m_chatToggle, &QPushButton::clicked, this, [this] { chatToggleClicked(); });

    // From the right: "+", chip, toggle, the overflow control at the strip's end, then the
    // strip filling the rest.
    m_tabBarLayout = new QHBoxLayout;
    m_tabBarLayout->setSpacing(0);
    m_tabBarLayout->addWidget(m_tabScroll, 1, Qt::AlignVCenter);
    m_tabBarLayout->addWidget(m_tabOverflow, 0, Qt::AlignVCenter);
    m_tabBarLayout->addSpacing(4);
    m_tabBarLayout->addWidget(m_chatToggle, 0, Qt::AlignVCenter);
    m_tabBarLayout->addSpacing(2);
    m_tabBarLayout->addWidget(m_hiddenChip, 0, Qt::AlignVCenter);
    m_tabBarLayout->addSpacing(2);
    m_tabBarLayout->addWidget(m_addButton, 0, Qt::AlignVCenter);
    auto *barColumn = new QVBoxLayout(m_tabBar);
    barColumn->setContentsMargins(0, 0, 0, 0);
    barColumn->setSpacing(0);
    barColumn->addLayout(m_tabBarLayout, 1);
    barColumn->addWidget(separator);
    // Applies the members' initial values, 4 and -8, as margins; both setters need m_tabBarLayout
    // to exist.
    setTabStackLeading(m_tabStackLeading);
    setAddBtnTrailing(m_addBtnTrailing);

    m_hostBannerView = new QWidget(this);
    QColor banner = Theme::yellow();
    banner.setAlphaF(0.16);
    fill(m_hostBannerView, banner);
    m_hostBannerView->setFixedHeight(0);
    m_hostBannerView->setVisible(false);
    m_hostBannerLabel = new TailTruncatingLabel(m_hostBannerView);
    m_hostBannerLabel->setTextFormat(Qt::PlainText);
    QFont bannerFont = m_hostBannerLabel->font();
    bannerFont.setPointSize(11);
    bannerFont.setWeight(QFont::Medium);
    m_hostBannerLabel->setFont(bannerFont);
    QPalette bannerText = m_hostBannerLabel->palette();
    bannerText.setColor(QPalette::WindowText, Theme::text1());
    m_hostBannerLabel->setPalette(bannerText);
    m_hostBannerButton = new QPushButton(QStringLiteral("Reconnect"), m_hostBannerView);
    connect(m_hostBannerButton, &QPushButton::clicked, this, [this] { hostReconnectClicked(); });
    auto *bannerRow = new QHBoxLayout(m_hostBannerView);
    bannerRow->setContentsMargins(10, 0, 8, 0);
    bannerRow->setSpacing(8);
    bannerRow->addWidget(m_hostBannerLabel, 1);
    bannerRow->addWidget(m_hostBannerButton);

    // install() casts this widget to ContentContainer without a check, so it has to stay of that
    // type.
    m_terminalContainer = new ContentContainer(this);
    fill(m_terminalContainer, Theme::bg());
    // Being hidden itself, it keeps its children off the screen, and as their parent it deletes
    // them with the pane.
    m_parking = new QWidget(this);
    m_parking->setVisible(false);

    column->addWidget(m_tabBar);
    column->addWidget(m_hostBannerView);
    column->addWidget(m_terminalContainer, 1);
}

void QRVNTerminalPane::setTabStackLeading(double constant)
{
    m_tabStackLeading = constant;
    const QMargins m = m_tabBarLayout->contentsMargins();
    m_tabBarLayout->setContentsMargins(int(std::lround(constant)), m.top(), m.right(), m.bottom());
}

// The constant is an offset from the right edge, so it is negative for an inset: -8 becomes a
// right margin of 8.
void QRVNTerminalPane::setAddBtnTrailing(double constant)
{
    m_addBtnTrailing = constant;
    const QMargins m = m_tabBarLayout->contentsMargins();
    m_tabBarLayout->setContentsMargins(m.left(), m.top(), int(std::lround(-constant)), m.bottom());
}

SessionManager *QRVNTerminalPane::sessionManager() const
{
    // Looked up on each call, so the answer follows the window the pane sits in at that moment.
    if (QRVNWindowController *controller = QRVNWindowController::forWindow(window()))
        return controller->sessionManager();
    return SessionManager::current();
}

// A null object, or one that is not a session manager, counts as the pane's own. The sole case
// refused is a manager other than the window's.
bool QRVNTerminalPane::isOwnManager(const void *object) const
{
    if (!object || !SessionManager::isInstance(object))
        return true;
    return object == sessionManager();
}

// The banner is also refreshed while it still shows without a host link; otherwise this path would
// leave it standing after the link is gone.
void QRVNTerminalPane::sessionsChanged(const void *object)
{
    if (!isOwnManager(object))
        return;
    rebuildTabs();
    // A mirrored session may have started or stopped waiting for a sign-in.
    if (sessionManager()->hostLink() || !m_hostBannerView->isHidden())
        updateHostBanner();
}

void QRVNTerminalPane::crownChatModeChanged()
{
    // The tabs stay as they are; showActiveTerminal() reads the new setting itself.
    showContent();
}

// Compares both view caches with the ids the manager still has. erase() returns the next entry, so
// the loops step forward by hand only when they keep one.
void QRVNTerminalPane::dropViewsOfGoneSessions()
{
    QSet<QUuid> live;
    for (const Session *session : sessionManager()->sessions())
        live.insert(session->id());
    for (auto it = m_chatViews.begin(); it != m_chatViews.end();) {
        if (live.contains(it.key())) {
            ++it;
            continue;
        }
        // The pointer may already be null if the view was destroyed elsewhere; the entry is erased
        // either way. deleteLater() waits for the event loop, so a view still handling an event is
        // not deleted under it.
        if (it.value())
            it.value()->deleteLater();
        it = m_chatViews.erase(it);
    }
    for (auto it = m_terminalWidgets.begin(); it != m_terminalWidgets.end();) {
        if (live.contains(it.key())) {
            ++it;
            continue;
        }
        if (it.value())
            it.value()->deleteLater();
        it = m_terminalWidgets.erase(it);
    }
}

// Parks the children instead of deleting them. A null in `keep` matches no child, so callers may
// pass a chat view that does not exist.
void QRVNTerminalPane::removeFromContainerExcept(const QList<QWidget *> &keep)
{
    for (QWidget *child : m_terminalContainer->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!keep.contains(child))
            child->setParent(m_parking);
    }
}

void QRVNTerminalPane::install(QWidget *view, int inset)
{
    // A view already in the container is left untouched, hidden or not. showActiveTerminal()
    // relies on this: a terminal behind its chat is not shown again by each refresh.
    if (view->parentWidget() == m_terminalContainer)
        return;
    // Set before place(), which reads it. Placing by hand is needed because a new child causes no
    // resize of the container, and show() because changing the parent hides a widget.
    view->setProperty(kInset, inset);
    view->setParent(m_terminalContainer);
    static_cast<ContentContainer *>(m_terminalContainer)->place(view);
    view->show();
}

void QRVNTerminalPane::showContent()
{
    if (m_selectedFile) {
        // A selected path without an editor falls through to the active session.
        if (QRVNFileEditor *editor = m_fileEditors.value(*m_selectedFile)) {
            removeFromContainerExcept({editor});
            if (editor->parentWidget() != m_terminalContainer) {
                install(editor, 0);
                // Focus moves only when the editor enters the container, so a later refresh does
                // not take it from another widget.
                editor->textView()->setFocus(Qt::OtherFocusReason);
            }
            // Forgetting the session makes the return to it count as a change, which gives its
            // terminal or chat the focus again.
            m_installedSessionID.reset();
            m_installedChatMode.reset();
            return;
        }
    }
    showActiveTerminal();
}

void QRVNTerminalPane::showActiveTerminal()
{
    SessionManager *manager = sessionManager();
    Session *session = manager->activeSession();
    // An active session that has no terminal view yet is treated like no session and gets an empty
    // view.
    if (session && session->terminalView()) {
        AgentTerminalWidget *terminal = terminalWidgetFor(session);
        CrownChatView *chat = chatView(session);
        // Both views stay in the container, the terminal under the chat, so switching modes needs
        // no new parent for either.
        removeFromContainerExcept({terminal, chat});
        install(terminal, 10);
        bool chatMode = false;
        if (!chat) {
            // install() does not show a terminal that was already in the container, so one hidden
            // earlier behind a chat is shown here.
            if (terminal->isHidden()) {
                terminal->setVisible(true);
                terminal->update();
            }
        } else {
            if (chat->parentWidget() != m_terminalContainer)
                install(chat, 0);
            // Both views cover the container and a newly added child lands on top, so the chat has
            // to be raised over the terminal.
            chat->raise();
            const bool enabled = AppSettings::crownChatEnabled();
            chat->setVisible(enabled);
            // Read before setVisible() changes it: the extra repaint is meant for a terminal that
            // was hidden until now.
            const bool wasHidden = terminal->isHidden();
            terminal->setVisible(!enabled);
            if (!enabled && wasHidden)
                terminal->update();
            chatMode = enabled;
        }
        updateChatToggle(session);
        // An empty stored value counts as a change too. For the same session going from chat to
        // terminal the ids match, but the stored mode is true and the new one false, so the focus
        // moves.
        const bool changed = m_installedSessionID != session->id() || !m_installedChatMode
                             || *m_installedChatMode != chatMode;
        m_installedSessionID = session->id();
        m_installedChatMode = chatMode;
        if (!changed)
            return;
        // Only a different session or mode takes the focus: a state change of the shown
        // session must not pull it out of wherever the owner is typing.
        if (chat && chatMode)
            chat->input()->setFocus(Qt::OtherFocusReason);
        else
            terminal->setFocus(Qt::OtherFocusReason);
        return;
    }

    QWidget *empty = nullptr;
    if (!manager->remoteProject()) {
        empty = ensureQuickStart();
    } else {
        empty = ensureRemoteEmpty();
    }
    removeFromContainerExcept({empty});
    install(empty, 0);
    // Done on every call, even when the view was already in place, so it is handed the current
    // project data each time.
    if (empty == m_quickStart)
        m_quickStart->update(manager->projectDir());
    else
        m_remoteEmpty->update(*manager->remoteProject(), manager->hostLink());
    m_installedSessionID.reset();
    m_installedChatMode.reset();
    m_chatToggle->setVisible(false);
    m_chatToggle->setFixedWidth(0);
}

double QRVNTerminalPane::terminalFontBase() const
{
    return AppSettings::terminalFontSize();
}

// Returns the cached widget or makes one. The cache holds guarded pointers: a widget destroyed
// elsewhere reads as null and is replaced by a new one.
AgentTerminalWidget *QRVNTerminalPane::terminalWidgetFor(Session *session)
{
    if (AgentTerminalWidget *widget = m_terminalWidgets.value(session->id()))
        return widget;
    // Made inside the hidden parking widget, so it cannot appear before install() moves it.
    auto *widget = new AgentTerminalWidget(session->terminalView(), m_parking);
    widget->setCheatsheetFactory([](QWidget *parent) -> QWidget * { return new QRVNTmuxCheatsheet(parent); });
    TerminalThemes::current().apply(*widget);
    const double base = terminalFontBase();
    // A new widget starts at the zoom the other terminals have: with a base of 13 and a delta of 2
    // it gets 15 points.
    widget->setTerminalFont(Theme::terminalFont(clampFont(base + sessionManager()->terminalFontDelta())));
    m_terminalWidgets.insert(session->id(), widget);
    return widget;
}

AgentTerminalWidget *QRVNTerminalPane::terminalWidget(const QUuid &sessionID) const
{
    return m_terminalWidgets.value(sessionID);
}

CrownChatView *QRVNTerminalPane::cachedChatView(const QUuid &sessionID) const
{
    return m_chatViews.value(sessionID);
}

// Null means the session has no chat here: it is not an orchestrator, it is remote, its agent
// cannot build a chat feed, or the factory is unset or gave nothing. Callers must then show the
// terminal.
CrownChatView *QRVNTerminalPane::chatView(Session *session)
{
    if (session->role() != SessionRole::orchestrator || session->isRemote() || !session->agent().canBuildChatFeed())
        return nullptr;
    if (CrownChatView *cached = m_chatViews.value(session->id()))
        return cached;
    CrownChatView *made = m_chatViewFactory ? m_chatViewFactory(session) : nullptr;
    // A null result is not cached, so the factory is asked again on the next call.
    if (!made)
        return nullptr;
    made->setParent(m_parking);
    m_chatViews.insert(session->id(), made);
    return made;
}

void QRVNTerminalPane::updateChatToggle(Session *session)
{
    if (!isCrownWithChatFeed(session)) {
        m_chatToggle->setVisible(false);
        m_chatToggle->setFixedWidth(0);
        return;
    }
    if (AppSettings::crownChatEnabled()) {
        m_chatToggle->setText(QStringLiteral("Terminal"));
        m_chatToggle->setToolTip(QStringLiteral("Show the crown's raw terminal (it is running either way)"));
    } else {
        m_chatToggle->setText(QStringLiteral("Chat"));
        m_chatToggle->setToolTip(QStringLiteral("Show the crown as a conversation"));
    }
    // Measured after setText(), since the two labels differ in width; 14 pixels are added, so a 40
    // pixel label makes a 54 pixel button.
    const int titleWidth = m_chatToggle->fontMetrics().horizontalAdvance(m_chatToggle->text());
    m_chatToggle->setFixedWidth(titleWidth + 14);
    m_chatToggle->setVisible(true);
}

bool QRVNTerminalPane::canToggleCrownChat() const
{
    return isCrownWithChatFeed(sessionManager()->activeSession());
}

void QRVNTerminalPane::chatToggleClicked()
{
    // Flips just the setting, which is not kept per session. The views are swapped by
    // showContent(), which crownChatModeChanged() calls.
    if (canToggleCrownChat())
        AppSettings::setCrownChatEnabled(!AppSettings::crownChatEnabled());
}

// Takes over the editor for a path. A path that is already open keeps its place in m_openFiles,
// and its former editor is deleted unless it is the very one being added.
void QRVNTerminalPane::addFileEditor(const QString &path, QRVNFileEditor *editor)
{
    if (!m_openFiles.contains(path))
        m_openFiles.append(path);
    // Parked even if it was on show; showContent() brings it into the container.
    editor->setParent(m_parking);
    if (QRVNFileEditor *previous = m_fileEditors.value(path); previous && previous != editor)
        previous->deleteLater();
    m_fileEditors.insert(path, editor);
}

void QRVNTerminalPane::zoomActiveContent(double step)
{
    if (m_selectedFile) {
        // The resulting size is clamped and the delta derived from it, so no excess piles up. At
        // delta 26 a step of 5 would give 44, which becomes 40 and delta 27; the next step of -1
        // then shows at once as 39.
        m_editorFontDelta = clampFont(13 + m_editorFontDelta + step) - 13;
        const double size = clampFont(13 + m_editorFontDelta);
        for (QRVNFileEditor *editor : std::as_const(m_fileEditors)) {
            // Editors that already have the size are skipped, as happens for all of them once a
            // limit is reached.
            if (editor->fontSize != size) {
                editor->fontSize = size;
                editor->applyFontSize();
            }
        }
        return;
    }
    applyTerminalFontDelta(sessionManager()->terminalFontDelta() + step);
}

void QRVNTerminalPane::applyTerminalFontDelta(double delta)
{
    SessionManager *manager = sessionManager();
    const double base = terminalFontBase();
    // The manager stores the delta that is really in effect: with a base of 12 a delta of 30 would
    // mean 42, so 40 is used and 28 stored.
    manager->setTerminalFontDelta(clampFont(base + delta) - base);
    const QFont font = Theme::terminalFont(clampFont(base + manager->terminalFontDelta()));
    for (const Session *session : manager->sessions()) {
        // Sessions not shown yet have no widget; terminalWidgetFor() reads the same delta when it
        // makes one.
        if (AgentTerminalWidget *widget = m_terminalWidgets.value(session->id()))
            widget->setTerminalFont(font);
    }
}

// The pane has nothing to type into, so it passes the focus on: to the chat if that is showing,
// else to the terminal. Without an active session it keeps the focus.
void QRVNTerminalPane::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    Session *session = sessionManager()->activeSession();
    if (!session)
        return;
    // Looks in the cache without making a chat view. A parked or switched-off chat is hidden and
    // is passed over.
    if (CrownChatView *chat = m_chatViews.value(session->id()); chat && !chat->isHidden()) {
        chat->input()->setFocus(Qt::OtherFocusReason);
        return;
    }
    // The check comes first because terminalWidgetFor() makes a missing widget from this terminal
    // view.
    if (session->terminalView())
        terminalWidgetFor(session)->setFocus(Qt::OtherFocusReason);
}

#include "moc_QRVNTerminalPane.cpp"
