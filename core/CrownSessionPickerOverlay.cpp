/*
 * Lays a card over the parent widget and turns mouse and key input there into one answer for the
 * caller. present() stores the lists and the completion, then render() turns them into m_rows and
 * builds a PickerRowView for each row. Input comes back as a row index, so m_rows, m_rowViews and
 * selectedIndex must agree; render() is where they are rebuilt together. Choosing or cancelling
 * ends in finish(), which hands over the completion. Deleting goes through requestDelete(), which
 * removes the file, then the journal record, then the list entry, and renders again.
 */
#include "CrownSessionPickerOverlay.h"

#include "Agent/Catalog/AgentIcons.h"
#include "Agent/Watchers/ClaudeTranscriptLocator.h"
#include "Agent/Watchers/SessionJSONLWatcher.h"
#include "CrownSessionJournal.h"
#include "FlippedStack.h"
#include "PickerRowView.h"
#include "Platform/DialogPresenter.h"
#include "QRVNSeparator.h"
#include "Theme.h"
#include "WindowText.h"

#include <QApplication>
#include <QCursor>
#include <QFileInfo>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <cerrno>
#include <unistd.h>

namespace {
constexpr int kFirstEntries = 12;
constexpr int kCardWidth = 480;
constexpr int kCardHeight = 440;
constexpr int kHeaderHeight = 40;
const QString kNoMessageYet = QStringLiteral("(no message yet)");

QString displayTitle(const CrownSessionEntry &entry)
{
    return entry.title.isEmpty() ? kNoMessageYet : entry.title;
}

bool confirmDeleteAlert(const CrownSessionEntry &entry)
{
    DialogPresenter::Alert alert;
    alert.message = QStringLiteral("Delete this conversation?");
    alert.informativeText = QStringLiteral("“") + displayTitle(entry)
                            + QStringLiteral("” will be deleted permanently, including its transcript file on disk.");
    alert.buttons = {QStringLiteral("Cancel"), QStringLiteral("Delete")};
    alert.destructiveButton = 1;
    alert.style = DialogPresenter::Style::warning;
    // The result is an index into alert.buttons, so only 1, "Delete", counts as consent.
    // Reordering the buttons means changing destructiveButton and this comparison with them.
    return DialogPresenter::shared().runAlert(alert) == 1;
}

void informAlert(const QString &message, const QString &informativeText)
{
    DialogPresenter::shared().runAlert(
        {message, informativeText, {QStringLiteral("OK")}, DialogPresenter::Style::informational});
}
}

// The dimmed layer behind the card: a click on it cancels.
class PickerBackdropView : public QWidget
{
public:
    using QWidget::QWidget;
    std::function<void()> onClick;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), QColor(0, 0, 0, qRound(0.45 * 255)));
    }
    void mousePressEvent(QMouseEvent *event) override
    {
        event->accept();
        if (onClick)
            onClick();
    }
};

// The card swallows clicks between its rows so they never reach the backdrop.
class PickerCardView : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Theme::surface3(), 1));
        painter.setBrush(Theme::surface1());
        // The one-pixel pen is centred on the path, so the rectangle is drawn in by half a pixel.
        // Drawn on the widget's very edge, half of the outline would be clipped.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    }
    void mousePressEvent(QMouseEvent *event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent *event) override { event->accept(); }
};

CrownSessionPickerOverlay::CrownSessionPickerOverlay(QWidget *parent)
    : QWidget(parent)
    , confirmDelete(confirmDeleteAlert)
    , explainCannotDeleteOpenConversation([] {
        informAlert(QStringLiteral("Close its tab first"),
                    QStringLiteral("This conversation is open in a tab. Close that tab, then delete it from here — "
                                   "removing its transcript out from under a running session would break it."));
    })
    , explainConversationIsRunning([] {
        informAlert(QStringLiteral("This conversation is running"),
                    QStringLiteral("This conversation is active right now — maybe in another window or another app "
                                   "on this machine. Wait for it to finish, or pick a different one."));
    })
    , projectsRootForDeletion(ClaudeTranscriptLocator::projectsRoot())
    , journalForDeletion(CrownSessionJournal::open(CrownSessionJournal::defaultPath()))
{
    setFocusPolicy(Qt::StrongFocus);
    buildLayout();
    // Hidden explicitly, because Qt would otherwise show this child along with its parent before
    // present() has given it anything to list.
    setVisible(false);
}

// Defined here because the unique_ptr to the journal needs the complete type to destroy it, and
// the header only declares that class.
CrownSessionPickerOverlay::~CrownSessionPickerOverlay() = default;

QWidget *CrownSessionPickerOverlay::backdrop() const
{
    return m_backdrop;
}

QWidget *CrownSessionPickerOverlay::card() const
{
    return m_card;
}

// Creation order matters: the backdrop comes first, so the card, a later sibling, is stacked above
// it. Neither is in a layout; resizeEvent() places both.
void CrownSessionPickerOverlay::buildLayout()
{
    m_backdrop = new PickerBackdropView(this);
    // The callbacks hold a guarded pointer, which turns null when the overlay is destroyed, so a
    // late call does nothing.
    QPointer<CrownSessionPickerOverlay> self(this);
    m_backdrop->onClick = [self] {
        if (self)
            self->finish(std::nullopt);
    };

    m_card = new PickerCardView(this);
    m_card->setFixedSize(kCardWidth, kCardHeight);
    auto *shadow = new QGraphicsDropShadowEffect(m_card);
    shadow->setColor(QColor(0, 0, 0, qRound(0.5 * 255)));
    shadow->setBlurRadius(24);
    shadow->setOffset(0, 4); // the card's shadow falls below it
    m_card->setGraphicsEffect(shadow);

    auto *layout = new QVBoxLayout(m_card);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_header = new QWidget(m_card);
    m_header->setFixedHeight(kHeaderHeight);
    auto *header = new QHBoxLayout(m_header);
    header->setContentsMargins(16, 0, 16, 0);
    header->addWidget(WindowText::label(QStringLiteral("Crown a Session"), WindowText::monospaced(13, QFont::DemiBold),
                                        Theme::text1(), m_header));
    header->addStretch(1);
    header->addWidget(WindowText::label(QStringLiteral("↑↓ select · ⏎ open · esc cancel"), WindowText::monospaced(10),
                                        Theme::text3(), m_header));
    layout->addWidget(m_header);
    layout->addWidget(qrvnSeparator(m_card));

    m_scroll = new QScrollArea(m_card);
    m_scroll->setFrameShape(QFrame::NoFrame);
    // Focus stays on the overlay itself. A scroll area holding it would take the arrow keys for
    // scrolling, and they would not reach moveSelection().
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroll->viewport()->setAutoFillBackground(false);
    // A thin handle on the card's own colour, no arrows or track: the platform's light bar
    // would stand out on the dark card.
    m_scroll->verticalScrollBar()->setStyleSheet(
        QStringLiteral("QScrollBar:vertical { background: transparent; width: 8px; margin: 2px 2px 2px 0; }"
                       "QScrollBar::handle:vertical { background: %1; border-radius: 3px; min-height: 24px; }"
                       "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                       "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }")
            .arg(Theme::surface3().name()));
    m_stack = new FlippedStack;
    m_stack->setAutoFillBackground(false);
    if (auto *rows = qobject_cast<QVBoxLayout *>(m_stack->layout())) {
        rows->setContentsMargins(8, 8, 8, 8);
        rows->setSpacing(2);
    }
    // Created without a parent above, since the scroll area takes ownership of it here.
    m_scroll->setWidget(m_stack);
    layout->addWidget(m_scroll, 1);
}

void CrownSessionPickerOverlay::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_backdrop->setGeometry(rect());
    // A window lower than the card still shows all of it but the bottom of its list.
    m_card->setFixedSize(std::min(kCardWidth, width()), std::min(kCardHeight, height()));
    // Uses the size just set, so it must follow the resize. In a 1000 by 800 window the 480 by 440
    // card lands at (260, 180); in one of 400 by 300 it fills the window from (0, 0).
    m_card->move((width() - m_card->width()) / 2, (height() - m_card->height()) / 2);
}

// The lists and flags are stored before anything is shown, because render() reads them all. Each
// call starts folded, with "New conversation" selected, whatever the last presentation left
// behind.
void CrownSessionPickerOverlay::present(const QList<CrownSessionEntry> &newEntries,
                                        const QSet<QString> &openIDs, const QSet<QString> &liveIDs,
                                        const QString &dir, bool deletable, Completion newCompletion)
{
    allowsDelete = deletable;
    entries = newEntries;
    openSessionIDs = openIDs;
    liveSessionIDs = liveIDs;
    historyDir = dir;
    // The earlier presentation's completion is destroyed uncalled, with whatever it holds.
    completion = std::move(newCompletion);
    showingAll = false;
    selectedIndex = 0;
    // Presented again while shown, the focus to give back is still the one from before.
    QWidget *focus = QApplication::focusWidget();
    // With no focus widget at all, the saved one becomes null and finish() restores nothing.
    if (!focus || (focus != this && !isAncestorOf(focus)))
        previousResponder = focus;
    // Shown first so that the card is laid out when the rows are built and scrolled.
    if (parentWidget())
        setGeometry(parentWidget()->rect());
    show();
    raise();
    render();
    // render() scrolls only as far as the selected row needs, which after an earlier scroll can
    // leave the margin above it hidden. Zero shows the list from its very start.
    m_scroll->verticalScrollBar()->setValue(0);
    setFocus(Qt::OtherFocusReason);
}

QList<CrownSessionPickerOverlay::Row> CrownSessionPickerOverlay::buildRows() const
{
    // A default Row is the "New conversation" row. It is always present, so the list is never
    // empty and entries.at(i) sits at row i + 1.
    QList<Row> rows{Row{}};
    // With 15 entries a folded list has 14 rows: "New conversation", 12 entries and "Show 3
    // more…". With exactly 12 there is nothing left to unfold, and the last row is an entry.
    const qsizetype shown = showingAll ? entries.size() : std::min<qsizetype>(entries.size(), kFirstEntries);
    for (qsizetype i = 0; i < shown; ++i)
        rows.append(Row{Row::Kind::entry, entries.at(i), 0});
    if (!showingAll && entries.size() > kFirstEntries)
        rows.append(Row{Row::Kind::showMore, {}, int(entries.size() - kFirstEntries)});
    return rows;
}

void CrownSessionPickerOverlay::render()
{
    m_rows = buildRows();
    // Keeps the selection on an existing row when the list shrinks: with 3 entries and row 3
    // selected, deleting that entry leaves rows 0 to 2 and selects row 2. When the list unfolds
    // the index stays, so a selected "Show more" at row 13 becomes the first entry that was
    // hidden.
    selectedIndex = std::min(std::max(int(m_rows.size()) - 1, 0), std::max(selectedIndex, 0));
    // Rows go later, not now: render runs from inside a row's own click or delete button.
    for (QWidget *view : m_stack->arrangedSubviews()) {
        // Taken out of the layout and hidden at once, because deleteLater() acts only when control
        // is back in the event loop. Until then the old rows would share the stack with the new
        // ones.
        m_stack->layout()->removeWidget(view);
        view->hide();
        view->deleteLater();
    }
    m_rowViews.clear();
    for (int i = 0; i < m_rows.size(); ++i) {
        PickerRowView *view = makeRowView(m_rows.at(i), i);
        m_stack->addArrangedSubview(view);
        m_rowViews.append(view);
        // The separator goes into the stack but not into m_rowViews, so view indexes keep matching
        // m_rows.
        if (i == 0 && !entries.isEmpty())
            m_stack->addArrangedSubview(qrvnSeparator());
    }
    updateSelectionHighlight(true);
}

bool CrownSessionPickerOverlay::isOpen(const CrownSessionEntry &entry) const
{
    return openSessionIDs.contains(entry.sessionID);
}

// Open wins over running: a session in both sets counts as open, gets the OPEN badge and can be
// activated, while one that is only live is refused.
bool CrownSessionPickerOverlay::isRunning(const CrownSessionEntry &entry) const
{
    return !isOpen(entry) && liveSessionIDs.contains(entry.sessionID);
}

PickerRowView *CrownSessionPickerOverlay::makeRowView(const Row &row, int index)
{
    auto *view = new PickerRowView;
    view->setRestingPointer(QCursor::pos());
    QPointer<CrownSessionPickerOverlay> self(this);
    // The index is right only for the m_rows this view was built from, which is why render()
    // replaces the views whenever it replaces the rows. activate() and hover() check the range
    // again.
    view->onActivate = [self, index] {
        if (self)
            self->activate(index);
    };
    view->onHover = [self, index] {
        if (self)
            self->hover(index);
    };
    const QFont subtitleFont = WindowText::monospaced(10);
    switch (row.kind) {
    case Row::Kind::newConversation:
        view->setLeadingIcon(AgentIcons::symbolImage(QStringLiteral("plus.circle"), Theme::text2(), 14));
        view->setTexts(QStringLiteral("New conversation"), WindowText::monospaced(12, QFont::DemiBold), Theme::text1(),
                       QStringLiteral("Start the crown fresh"), subtitleFont, Theme::text3());
        break;
    case Row::Kind::showMore:
        view->setTexts(QStringLiteral("Show ") + QString::number(row.remaining) + QStringLiteral(" more…"),
                       WindowText::monospaced(12, QFont::Medium), Theme::text1(), QString(), subtitleFont,
                       Theme::text3());
        break;
    case Row::Kind::entry: {
        const CrownSessionEntry &entry = row.entry;
        const bool open = isOpen(entry);
        const bool running = isRunning(entry);
        view->setTexts(displayTitle(entry), WindowText::monospaced(12, QFont::Medium),
                       running ? Theme::text3() : Theme::text1(), subtitle(entry), subtitleFont, Theme::text3());
        if (open) {
            view->setBadge(QStringLiteral("OPEN"), Theme::accent());
        } else if (running) {
            view->setBadge(QStringLiteral("RUNNING"), Theme::text3());
        } else if (allowsDelete) {
            // Captures a copy of the entry, not an index or a reference into m_rows, so the
            // deletion keeps naming the same session after the rows are rebuilt. Open and running
            // rows get no such callback, nor does any row when allowsDelete is false.
            view->onDelete = [self, entry] {
                if (self)
                    self->requestDelete(entry);
            };
            view->setDeletable();
        }
        break;
    }
    }
    return view;
}

// Marks the one selected row and, if asked, scrolls it into view. Hovering passes false, since
// scrolling would move the rows away under the pointer; keys and render() pass true.
void CrownSessionPickerOverlay::updateSelectionHighlight(bool scrollIntoView)
{
    for (int i = 0; i < m_rowViews.size(); ++i)
        m_rowViews.at(i)->setSelected(i == selectedIndex);
    if (!scrollIntoView || selectedIndex >= m_rowViews.size())
        return;
    // The stack's size follows its rows only at the next layout pass; scroll against the
    // rows as they are now.
    m_card->layout()->activate();
    m_stack->layout()->activate();
    // At least as tall as the viewport, and taller when the rows need it: rows of 700 pixels in a
    // viewport of 390 give a stack of 700, which can scroll.
    m_stack->resize(m_scroll->viewport()->width(),
                    std::max(m_stack->layout()->sizeHint().height(), m_scroll->viewport()->height()));
    // With zero margins this scrolls just enough to show the row, and not at all if it is already
    // in view.
    m_scroll->ensureWidgetVisible(m_rowViews.at(selectedIndex), 0, 0);
}

void CrownSessionPickerOverlay::hover(int index)
{
    if (index < 0 || index >= m_rows.size() || index == selectedIndex)
        return;
    selectedIndex = index;
    updateSelectionHighlight(false);
}

void CrownSessionPickerOverlay::moveSelection(int delta)
{
    if (m_rows.isEmpty())
        return;
    // Clamped, not wrapped: Up on the first row and Down on the last stay where they are.
    selectedIndex = std::clamp(selectedIndex + delta, 0, int(m_rows.size()) - 1);
    updateSelectionHighlight(true);
}

void CrownSessionPickerOverlay::activate(int index)
{
    if (index < 0 || index >= m_rows.size())
        return;
    // A copy, because render() below replaces m_rows while this row is still in scope.
    const Row row = m_rows.at(index);
    switch (row.kind) {
    case Row::Kind::entry:
        // An open conversation goes back to the caller, which switches to its tab.
        if (isRunning(row.entry)) {
            if (explainConversationIsRunning)
                explainConversationIsRunning();
            // Returns without finish(), so the picker stays up and its completion stays pending
            // for another choice.
            return;
        }
        finish(CrownSessionPickerChoice{row.entry});
        return;
    case Row::Kind::newConversation:
        // A choice without an entry means a new conversation. Cancelling is different: it passes
        // no choice at all.
        finish(CrownSessionPickerChoice{});
        return;
    case Row::Kind::showMore:
        // Stays set until the next present(), so a deletion after unfolding does not fold the list
        // again.
        showingAll = true;
        render();
        return;
    }
}

// The keyboard's way to delete. It has to check allowsDelete itself, because requestDelete() does
// not, and it ignores the rows that are not entries.
void CrownSessionPickerOverlay::requestDeleteSelected()
{
    if (!allowsDelete || selectedIndex < 0 || selectedIndex >= m_rows.size())
        return;
    const Row &row = m_rows.at(selectedIndex);
    if (row.kind == Row::Kind::entry)
        requestDelete(row.entry);
}

// True means the transcript is no longer on disk. Any other failure of unlink, such as missing
// permission, gives false, and requestDelete() then leaves the journal and the list alone.
bool CrownSessionPickerOverlay::removeTranscript(const CrownSessionEntry &entry) const
{
    if (!entry.transcriptPath.endsWith(QLatin1String(".jsonl")))
        return false;
    // Only a transcript of this folder's own history: never a path that climbs out of it,
    // nor another working directory's conversation.
    const QString expected = QDir::cleanPath(projectsRootForDeletion + QLatin1Char('/')
                                             + SessionJSONLWatcher::encodePath(historyDir));
    // Cleaning resolves ".." in the text before the folders are compared: "/r/p/../q/a.jsonl"
    // becomes "/r/q/a.jsonl", whose folder "/r/q" is not "/r/p". The match is exact, so a file in
    // a subfolder is refused as well.
    const QString transcript = QDir::cleanPath(entry.transcriptPath);
    if (QFileInfo(transcript).path() != expected)
        return false;
    // One cleared since the list was read is as good as deleted: its row and record go too.
    return ::unlink(QFile::encodeName(transcript).constData()) == 0 || errno == ENOENT;
}

// Both refusals are needed although such rows have no delete callback, since the Delete key
// reaches them through requestDeleteSelected(). The file goes before the record and the row, so a
// failed removal leaves the session listed and journalled.
void CrownSessionPickerOverlay::requestDelete(const CrownSessionEntry &entry)
{
    if (isOpen(entry)) {
        if (explainCannotDeleteOpenConversation)
            explainCannotDeleteOpenConversation();
        return;
    }
    if (liveSessionIDs.contains(entry.sessionID)) {
        if (explainConversationIsRunning)
            explainConversationIsRunning();
        return;
    }
    // Without a confirmDelete callback nothing is deleted: a missing answer counts as no.
    if (!confirmDelete || !confirmDelete(entry))
        return;
    if (!removeTranscript(entry))
        return;
    if (journalForDeletion)
        journalForDeletion->remove(entry.sessionID);
    // Matches by session ID, so duplicates of the same session leave the list together.
    entries.removeIf([&](const CrownSessionEntry &e) { return e.sessionID == entry.sessionID; });
    // Deleting the last entry answers as if "New conversation" had been chosen, and the caller
    // gets a choice, not a cancellation.
    if (entries.isEmpty()) {
        finish(CrownSessionPickerChoice{});
        return;
    }
    render();
}

void CrownSessionPickerOverlay::finish(const std::optional<CrownSessionPickerChoice> &choice)
{
    // Moved out and cleared before the call. The completion may then present the picker again
    // without its new completion being wiped, and a second finish() finds nothing to call.
    Completion taken = std::move(completion);
    completion = nullptr;
    hide();
    // A guarded pointer: if the widget was destroyed while the picker was up, this is null and
    // focus is left alone.
    if (previousResponder)
        previousResponder->setFocus(Qt::OtherFocusReason);
    previousResponder.clear();
    if (taken)
        taken(choice);
}

// QWidget::event() would use Tab and Backtab to move the focus before keyPressEvent() saw them, so
// key presses bypass it.
bool CrownSessionPickerOverlay::event(QEvent *event)
{
    // Every key is the picker's, Tab included: focus must not wander behind the card.
    if (event->type() == QEvent::KeyPress) {
        keyPressEvent(static_cast<QKeyEvent *>(event));
        return true;
    }
    return QWidget::event(event);
}

void CrownSessionPickerOverlay::keyPressEvent(QKeyEvent *event)
{
    // Accepted even for keys the switch ignores; an ignored key event would travel on to the
    // parent widgets.
    event->accept();
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        activate(selectedIndex);
        break;
    case Qt::Key_Backspace:
    case Qt::Key_Delete:
        requestDeleteSelected();
        break;
    case Qt::Key_Escape:
        finish(std::nullopt);
        break;
    case Qt::Key_Down:
        moveSelection(1);
        break;
    case Qt::Key_Up:
        moveSelection(-1);
        break;
    default:
        break;
    }
}

// Takes the largest unit that fits and drops the rest: 119 seconds give "1 min ago", 7 days "1 wk
// ago". Months are 30 days and years 365, so 364 days read "12 mo ago".
QString CrownSessionPickerOverlay::relativeTime(const QDateTime &when, const QDateTime &now)
{
    const qint64 seconds = when.secsTo(now);
    const qint64 magnitude = std::abs(seconds);
    struct Unit
    {
        qint64 seconds;
        const char *name;
        bool plural;
    };
    // Must run from largest to smallest, as the loop stops at the first unit that fits. Only "day"
    // takes a plural s.
    static const Unit units[] = {{365 * 86400, "yr", false}, {30 * 86400, "mo", false}, {7 * 86400, "wk", false},
                                 {86400, "day", true},       {3600, "hr", false},       {60, "min", false},
                                 {1, "sec", false}};
    QString amount = QStringLiteral("0 sec");
    for (const Unit &unit : units) {
        if (magnitude >= unit.seconds) {
            const qint64 count = magnitude / unit.seconds;
            amount = QString::number(count) + QLatin1Char(' ') + QLatin1String(unit.name)
                     + (unit.plural && count != 1 ? QStringLiteral("s") : QString());
            break;
        }
    }
    // Negative means that when lies after now. Equal times count as past and read "0 sec ago".
    return seconds < 0 ? QStringLiteral("in ") + amount : amount + QStringLiteral(" ago");
}

QString CrownSessionPickerOverlay::subtitle(const CrownSessionEntry &entry, const QDateTime &now)
{
    const QString separator = QStringLiteral("  ·  ");
    // Sizes use powers of 1000 and a fixed English locale, so 1,200,000 bytes read "1.2 MB"
    // whatever the system language. The "+" marks a count that covers only part of the transcript.
    return relativeTime(entry.lastActivity, now) + separator
           + QLocale(QLocale::English).formattedDataSize(entry.transcriptBytes, 1, QLocale::DataSizeSIFormat)
           + separator + QString::number(entry.messageCount)
           + (entry.messageCountIsPartial ? QStringLiteral("+") : QString()) + QStringLiteral(" messages");
}

#include "moc_CrownSessionPickerOverlay.cpp"
