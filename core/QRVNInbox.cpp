/*
 * Lists, across the application's windows, the sessions that wait for their owner, in a small
 * popup. reload() discards the old rows, collects matching sessions window by window and makes a
 * row for each, with a state dot, a title and a line taken from the terminal's screen. The same
 * collection answers hasUrgent(), which needs no popup. The list is a snapshot that changes only
 * when reload() is called, so a click looks the session up again by id before showing it.
 */
#include "QRVNInbox.h"

#include <algorithm>

#include "Agent/Providers/AgentProvider.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "ClickableRow.h"
#include "QRVNAppDelegate.h"
#include "QRVNWindowController.h"
#include "Session.h"
#include "SessionInWindow.h"
#include "SessionManager.h"
#include "SessionTabLabel.h"
#include "Theme.h"
#include "WindowText.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {
const QString kSeparator = QStringLiteral(" \u00B7 ");
constexpr int kRowHeight = 38;

// Shell sessions are left out in whatever state they are. Of the three states accepted here only
// needsAttention also makes hasUrgent() true; the other two are just listed.
bool waitsForOwner(const Session &session)
{
    if (session.agent().id() == QLatin1String("shell"))
        return false;
    const SessionState state = session.state();
    return state == SessionState::userInput || state == SessionState::needsAttention
        || state == SessionState::exited;
}

QString projectName(const QRVNInboxEntry &entry)
{
    if (!entry.wc)
        return {};
    const std::optional<QString> dir = entry.wc->sessionManager()->projectDir();
    if (!dir || dir->isEmpty())
        return {};
    // Cleaning the path first matters for a trailing slash: "/work/demo/" becomes "/work/demo" and
    // gives "demo", while the uncleaned path would give an empty name.
    return QFileInfo(QDir::cleanPath(*dir)).fileName();
}

QString withProject(const QString &text, const QString &project)
{
    // Without a project the text stands alone, with no separator left dangling.
    return project.isEmpty() ? text : text + kSeparator + project;
}

QString rowName(const Session &session)
{
    // A role's title wins over the session's own name, which is shortened in the middle only when
    // it is used.
    return SessionTabLabel::roleTitle(session.role())
        .value_or(SessionTabLabel::truncatedMiddle(session.name(), SessionTabLabel::tabStripLimit));
}

QString screenText(const Session &session)
{
    const AgentTerminalView *view = session.terminalView();
    // A session without a terminal view yields empty text, which the callers treat as having no
    // preview.
    return view ? view->currentScreenText() : QString();
}

// Spaces and tabs only: a line's end is never part of a piece.
QString trimSpacesAndTabs(const QString &piece)
{
    qsizetype start = 0;
    qsizetype end = piece.size();
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (start < end && blank(piece.at(start)))
        ++start;
    while (end > start && blank(piece.at(end - 1)))
        --end;
    // Blanks inside the piece stay. In an all-blank piece start runs up to end, the length is 0
    // and the result is empty.
    return piece.mid(start, end - start);
}
}

QRVNInbox::QRVNInbox(QWidget *parent)
    : QWidget(parent, Qt::Popup)
{
    // The size is fixed, so the positions worked out below are computed once and need no resize
    // handling.
    setFixedSize(320, 280);
    WindowText::setBackground(this, Theme::surface1());

    auto *title = WindowText::label(QStringLiteral("INBOX"), WindowText::monospaced(9, QFont::Medium), Theme::text3(),
                                    this);
    title->adjustSize();
    title->move(14, 12);

    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroll->setWidgetResizable(true);
    m_scroll->viewport()->setAutoFillBackground(false);
    // bottom() is the last pixel row inside the title, hence the 1 before the gap of 8. A title 11
    // high at y 12 has its bottom at 22, so the list starts at 31 and is 239 high.
    const int scrollTop = title->geometry().bottom() + 1 + 8;
    m_scroll->setGeometry(10, scrollTop, width() - 20, height() - scrollTop - 10);

    m_stack = new QWidget;
    m_stack->setAutoFillBackground(false);
    m_stackLayout = new QVBoxLayout(m_stack);
    m_stackLayout->setContentsMargins(0, 0, 0, 0);
    m_stackLayout->setSpacing(2);
    // The stretch has to remain the layout's last item, because reload() inserts each row just
    // before it.
    m_stackLayout->addStretch(1);
    // The scroll area takes ownership here, which is why the widget was created without a parent.
    m_scroll->setWidget(m_stack);

    m_emptyLabel = WindowText::label(QStringLiteral("Nothing waiting"), WindowText::monospaced(11), Theme::text3(), this);
    m_emptyLabel->adjustSize();
    m_emptyLabel->move((width() - m_emptyLabel->width()) / 2, (height() - m_emptyLabel->height()) / 2);
}

QList<QRVNWindowController *> QRVNInbox::delegateWindows()
{
    if (QRVNAppDelegate *delegate = QRVNAppDelegate::shared())
        return delegate->windowControllers();
    return {};
}

QList<QRVNWindowController *> QRVNInbox::windows() const
{
    // A window source set on this inbox replaces the application's own list. The static
    // hasUrgent() without arguments does not consult it.
    return m_windows ? m_windows() : delegateWindows();
}

QList<QRVNInbox::Entry> QRVNInbox::collectEntries(const QList<QRVNWindowController *> &windows)
{
    QList<Entry> entries;
    for (QRVNWindowController *wc : windows) {
        if (!wc)
            continue;
        const QList<Session *> &sessions = wc->sessionManager()->sessions();
        // Entries follow the order of the windows and, within each, the order of its sessions. The
        // index is the position at this moment only.
        for (int i = 0; i < sessions.size(); ++i) {
            if (waitsForOwner(*sessions.at(i)))
                entries.append(Entry{wc, i, sessions.at(i)});
        }
    }
    return entries;
}

bool QRVNInbox::hasUrgent(const QList<QRVNWindowController *> &windows)
{
    const QList<Entry> entries = collectEntries(windows);
    // One session in need of attention is enough; an empty list gives false.
    return std::any_of(entries.begin(), entries.end(), [](const Entry &entry) {
        return entry.session && entry.session->state() == SessionState::needsAttention;
    });
}

bool QRVNInbox::hasUrgent()
{
    return hasUrgent(delegateWindows());
}

QString QRVNInbox::lastNonBlankLine(const QString &text)
{
    const QStringList pieces = text.split(QLatin1Char('\n'));
    // Walks from the bottom up, so the blank lines a terminal leaves under its text are passed
    // over. Text with nothing but blanks gives an empty string.
    for (auto it = pieces.crbegin(); it != pieces.crend(); ++it) {
        const QString trimmed = trimSpacesAndTabs(*it);
        if (!trimmed.isEmpty())
            return trimmed;
    }
    return {};
}

namespace {
// A rule of an agent's input box: a long run of horizontal box-drawing lines.
bool isRule(const QString &line)
{
    // Indentation does not matter, but one other character between the lines, such as a caption,
    // means it is no rule. Seven line characters are too few, eight are enough.
    const QString trimmed = line.trimmed();
    if (trimmed.size() < 8)
        return false;
    return std::all_of(trimmed.cbegin(), trimmed.cend(), [](QChar c) {
        return c == QChar(0x2500) || c == QChar(0x2501) || c == QChar(0x2550) || c == QChar(0x254C);
    });
}

// How Claude Code (● or ⏺) and Codex (•) begin a message of their own.
const QStringList &messageMarkers()
{
    // The blank belongs to each marker, so a line that merely starts with the sign, such as "•x",
    // is not taken for a message.
    static const QStringList markers{QStringLiteral("● "), QStringLiteral("⏺ "), QStringLiteral("• ")};
    return markers;
}
}

QString QRVNInbox::previewLine(const QString &screen)
{
    // Below an agent's input box sit only its hints ("auto mode on (shift+tab to
    // cycle)"); what the owner wants to see is the agent's last message above the box.
    QStringList lines = screen.split(QLatin1Char('\n'));
    // The search starts at the bottom, so rules drawn earlier in the output do not hide the lowest
    // one, which is taken as the box's edge.
    qsizetype box = -1;
    for (qsizetype i = lines.size() - 1; i >= 0; --i) {
        if (isRule(lines.at(i))) {
            box = i;
            break;
        }
    }
    if (box < 0)
        return lastNonBlankLine(screen);
    // The box's upper rule, when it has one a few lines up.
    for (qsizetype i = box - 1; i >= 0 && i >= box - 15; --i) {
        if (isRule(lines.at(i))) {
            box = i;
            break;
        }
    }
    lines.resize(box);
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        // The lowest marked line wins, and only that line is shown even if the message runs on
        // below it. "  ● Done  " gives "Done"; a marker with no text loses its blank in the trim
        // and no longer matches.
        const QString trimmed = trimSpacesAndTabs(*it);
        for (const QString &marker : messageMarkers()) {
            if (trimmed.startsWith(marker) && trimmed.size() > marker.size())
                return trimSpacesAndTabs(trimmed.mid(marker.size()));
        }
    }
    // With no marked message, the last written line above the box has to do. If there is nothing
    // above it, the whole screen is searched, hints included.
    const QString above = lastNonBlankLine(lines.join(QLatin1Char('\n')));
    return above.isEmpty() ? lastNonBlankLine(screen) : above;
}

QString QRVNInbox::titleText(const Entry &entry)
{
    if (!entry.session)
        return {};
    const Session &s = *entry.session;
    const QString prefix = SessionTabLabel::markerPrefix(s.role(), s.isAuthStalled(), s.hasUnrelayedNotice(),
                                                         s.isRemote());
    return withProject(prefix + rowName(s), projectName(entry));
}

QString QRVNInbox::statusText(const Entry &entry)
{
    if (!entry.session)
        return {};
    const Session &s = *entry.session;
    // A local session that ended shows its exit code when one is known, for example "Exited (1)".
    // A remote one goes on to the general label, which also receives the state of its link.
    if (s.state() == SessionState::exited && !s.isRemote()) {
        if (const std::optional<qint32> code = s.exitCode())
            return QStringLiteral("Exited (%1)").arg(*code);
        return QStringLiteral("Exited");
    }
    return SessionTabLabel::statusLabel(s.state(), s.isAuthStalled(), s.remoteLinkIfRemote());
}

QString QRVNInbox::detailText(const Entry &entry)
{
    if (!entry.session)
        return {};
    const QString line = previewLine(screenText(*entry.session));
    // An empty preview falls back to status and project, the same choice makeRow() makes for the
    // row's second line.
    return line.isEmpty() ? toolTipText(entry) : line;
}

QString QRVNInbox::toolTipText(const Entry &entry)
{
    return withProject(statusText(entry), projectName(entry));
}

void QRVNInbox::reload()
{
    // Rows are deleted at once rather than later, so the layout and m_rows never hold old and new
    // rows together.
    for (ClickableRow *row : std::as_const(m_rows)) {
        m_stackLayout->removeWidget(row);
        delete row;
    }
    m_rows.clear();

    const QList<Entry> entries = collectEntries(windows());
    m_emptyLabel->setVisible(entries.isEmpty());
    for (const Entry &entry : entries) {
        ClickableRow *row = makeRow(entry);
        // Before the stretch, which keeps the rows at the top.
        m_stackLayout->insertWidget(m_stackLayout->count() - 1, row);
        m_rows.append(row);
    }
}

ClickableRow *QRVNInbox::makeRow(const Entry &entry)
{
    auto *row = new ClickableRow(this, [this](ClickableRow *sender) { rowClicked(sender); });
    // The click handler reads the entry from the row itself and ignores a row that has none.
    row->inboxEntry = entry;
    row->setFixedHeight(kRowHeight);
    row->setToolTip(WindowText::plainToolTip(toolTipText(entry)));

    // The entry must still hold a live session here. reload() meets this by passing entries it has
    // just collected.
    const Session &s = *entry.session;
    const QColor colour = SessionTabLabel::stateColour(s.state());
    const QString line = previewLine(screenText(s));

    auto *dot = new QWidget(row);
    dot->setObjectName(QStringLiteral("stateDot"));
    dot->setFixedSize(6, 6);
    dot->setStyleSheet(QStringLiteral("background-color: %1; border-radius: 3px;").arg(colour.name(QColor::HexArgb)));

    auto *title = WindowText::label(titleText(entry), WindowText::monospaced(11), Theme::text1(), row);
    title->setObjectName(QStringLiteral("title"));
    // When the screen offers no line, status and project stand in, drawn in the state's colour to
    // set them apart from quoted terminal text.
    auto *detail = WindowText::label(line.isEmpty() ? toolTipText(entry) : line, WindowText::monospaced(9),
                                     line.isEmpty() ? colour : Theme::text3(), row);
    detail->setObjectName(QStringLiteral("detail"));
    for (QLabel *label : {title, detail}) {
        label->setTextInteractionFlags(Qt::NoTextInteraction);
        // Clicks pass through the labels to the row, which would otherwise not see a press on its
        // own text.
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        label->setMinimumWidth(0);
    }
    dot->setAttribute(Qt::WA_TransparentForMouseEvents);

    // Laid out by hand so the texts cut at their tails as the row's width allows.
    class RowLayout : public QObject
    {
    public:
        // Parented to the row, so it goes when the row is deleted and nobody needs to keep a
        // pointer to it.
        RowLayout(QWidget *row, QWidget *dot, QLabel *title, QLabel *detail)
            : QObject(row), m_row(row), m_dot(dot), m_title(title), m_detail(detail)
        {
            row->installEventFilter(this);
        }
        bool eventFilter(QObject *, QEvent *event) override
        {
            // Show is handled as well as Resize, so the texts are placed and cut when the row
            // first appears. Returning false lets the row process the event as usual.
            if (event->type() == QEvent::Resize || event->type() == QEvent::Show)
                place();
            return false;
        }
        void place()
        {
            m_dot->move(8, (m_row->height() - 6) / 2);
            const int left = 8 + 6 + 8;
            // A row 300 wide leaves 300 - 22 - 8 = 270 for the texts. The lower bound keeps a very
            // narrow row from asking for a negative width.
            const int width = std::max(0, m_row->width() - left - 8);
            const int titleHeight = m_title->sizeHint().height();
            m_title->setGeometry(left, 5, width, titleHeight);
            m_detail->setGeometry(left, 5 + titleHeight + 1, width, m_detail->sizeHint().height());
            for (QLabel *label : {m_title, m_detail}) {
                // Each pass cuts the full text afresh. Cutting the label's current text would lose
                // its tail for good, and a widened row could not show it again.
                const QString full = label->property("fullText").toString();
                label->setText(label->fontMetrics().elidedText(full, Qt::ElideRight, width));
            }
        }

    private:
        QWidget *m_row;
        QWidget *m_dot;
        QLabel *m_title;
        QLabel *m_detail;
    };
    // Stored before the layout object exists, because place() reads these properties and would
    // otherwise blank both labels.
    title->setProperty("fullText", title->text());
    detail->setProperty("fullText", detail->text());
    new RowLayout(row, dot, title, detail);
    return row;
}

void QRVNInbox::rowClicked(ClickableRow *sender)
{
    if (!sender || !sender->inboxEntry)
        return;
    // A copy, so the entry stays usable even if showing the session leads to a reload that deletes
    // the clicked row.
    const Entry entry = *sender->inboxEntry;
    // Where the session stands now, not where it stood when the list was built: tabs may
    // have closed or moved since, and a session that is gone takes nobody's place.
    if (!entry.session || !SessionInWindow::show(entry.wc.data(), entry.session->id()))
        return;
    // Emitted only after the session was really shown; a failed lookup ends above without a
    // signal.
    Q_EMIT sessionShown();
}

#include "moc_QRVNInbox.cpp"
