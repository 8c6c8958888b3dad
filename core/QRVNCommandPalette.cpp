/*
 * Keeps one top-level panel with a query field above a scrolling list of commands. present() takes
 * a new list, clears the field and shows the panel; an edit of the field goes to applyFilter(),
 * which narrows the full list, and on to renderRows(), which builds the row widgets anew. An event
 * filter on the field takes the arrow, Return and Escape keys, so typing and moving the selection
 * work without a change of focus. The selection is an index into the filtered list, not the full
 * one, and is brought back into range after each filtering.
 */
#include "QRVNCommandPalette.h"

#include "Agent/Catalog/AgentIcons.h"
#include "FlippedStack.h"
#include "QRVNSeparator.h"
#include "TailTruncatingLabel.h"
#include "Theme.h"
#include "WindowText.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {
constexpr int kPanelWidth = 540;
constexpr int kPanelHeight = 360;
// Measured from the top of the primary screen's full geometry, which includes any menu bar or
// dock.
constexpr int kTopOffset = 160;

// The panel's rounded, clipped background.
class PalettePanel : public QWidget
{
public:
    PalettePanel() : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
    {
        // Without this the corners outside the rounded path would show an opaque window
        // background.
        setAttribute(Qt::WA_TranslucentBackground);
        setFixedSize(kPanelWidth, kPanelHeight);
        setWindowTitle(QStringLiteral("Command Palette"));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 10, 10);
        painter.fillPath(path, Theme::surface1());
    }
};

// The label keeps its fixed size even when no symbol is found, so the text beside it stays
// aligned.
QLabel *iconLabel(const QString &name, const QColor &colour, int side, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setFixedSize(side, side);
    const AgentIcon icon = AgentIcons::symbolImage(name, colour, side);
    if (!icon.isNull())
        label->setPixmap(icon.toIcon().pixmap(side, side));
    return label;
}
}

QRVNCommandPalette &QRVNCommandPalette::shared()
{
    // Allocated on the first call and never deleted, so no widget is destroyed during static
    // destruction, after the application object may have gone.
    static QRVNCommandPalette *palette = new QRVNCommandPalette;
    return *palette;
}

QRVNCommandPalette::QRVNCommandPalette()
{
    m_panel = new PalettePanel;
    buildUI();
}

void QRVNCommandPalette::buildUI()
{
    auto *layout = new QVBoxLayout(m_panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(18, 18, 16, 14);
    header->setSpacing(10);
    header->addWidget(iconLabel(QStringLiteral("magnifyingglass"), Theme::text3(), 16, m_panel));
    m_field = new QLineEdit(m_panel);
    m_field->setPlaceholderText(QStringLiteral("Type a command, search anything…"));
    m_field->setFont(WindowText::monospaced(15));
    m_field->setFrame(false);
    m_field->setAttribute(Qt::WA_MacShowFocusRect, false);
    m_field->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; }"));
    WindowText::setTextColour(m_field, Theme::text1());
    // The filter sees a key press before the line edit does; that is how the palette gets its
    // navigation keys while the field has the focus.
    m_field->installEventFilter(this);
    // textChanged also fires for changes made by code, which is why present() blocks signals while
    // it clears the field.
    connect(m_field, &QLineEdit::textChanged, this, &QRVNCommandPalette::applyFilter);
    header->addWidget(m_field, 1);
    layout->addLayout(header);

    layout->addWidget(qrvnSeparator(m_panel));

    m_scroll = new QScrollArea(m_panel);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_stack = new FlippedStack;
    m_scroll->setWidget(m_stack);
    // The list shows the panel's colour; the platform style would paint its own base.
    WindowText::setBackground(m_scroll->viewport(), Theme::surface1());
    WindowText::setBackground(m_stack, Theme::surface1());
    layout->addWidget(m_scroll, 1);
    // The free strip is as high as the corner radius, so the square viewport does not paint over
    // the panel's rounded bottom corners.
    layout->addSpacing(10);
}

// May be called while the panel is already up: list, query and selection start over. The new list
// must be stored before applyFilter() runs, since that reads m_all.
void QRVNCommandPalette::present(const QList<PaletteCommand> &commands)
{
    m_all = commands;
    m_selected = 0;
    {
        // Emptying the field filters once, below, with everything listed.
        const QSignalBlocker blocker(m_field);
        m_field->clear();
    }
    applyFilter(QString());
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect frame = screen->geometry();
        // On a screen 1920 wide starting at 0, the centre is 959 and the panel's left edge lands
        // at 959 - 270 = 689.
        m_panel->move(frame.center().x() - m_panel->width() / 2, frame.top() + kTopOffset);
    }
    m_panel->show();
    m_panel->raise();
    m_panel->activateWindow();
    m_field->setFocus(Qt::OtherFocusReason);
}

QList<PaletteCommand> QRVNCommandPalette::filtered(const QList<PaletteCommand> &commands, const QString &query)
{
    // Blanks and tabs only: a line break in the query stays and matches nothing.
    QString needle = query.toLower();
    auto isBlank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    // Both ends close in on the text without passing each other: " new\t" gives start 1 and end 4,
    // hence "new". A query of blanks alone ends with start equal to end, so it counts as empty and
    // lists everything.
    qsizetype start = 0, end = needle.size();
    while (start < end && isBlank(needle.at(start)))
        ++start;
    while (end > start && isBlank(needle.at(end - 1)))
        --end;
    needle = needle.mid(start, end - start);
    if (needle.isEmpty())
        return commands;
    QList<PaletteCommand> kept;
    for (const PaletteCommand &command : commands) {
        // The fields are joined by single blanks, so a query can run across them: "tab window"
        // finds the title "New Tab" with the subtitle "Window list". Matches keep the order of the
        // given list.
        const QString haystack =
            (command.title + QLatin1Char(' ') + command.subtitle + QLatin1Char(' ') + command.category).toLower();
        if (haystack.contains(needle))
            kept.append(command);
    }
    return kept;
}

void QRVNCommandPalette::applyFilter(const QString &query)
{
    m_filtered = filtered(m_all, query);
    // With row 5 selected and 3 matches left, the selection drops to 2, the last row. With no
    // match it becomes 0, which is still outside the empty list, so runSelected() checks the range
    // again.
    m_selected = std::min(m_selected, std::max<qsizetype>(m_filtered.size() - 1, 0));
    renderRows();
}

void QRVNCommandPalette::renderRows()
{
    // Both lists are emptied together and refilled in the same order, so m_rowViews[i] is the row
    // of m_filtered[i] and no pointer to an earlier row stays behind.
    m_stack->removeAllArrangedSubviews();
    m_rowViews.clear();
    for (qsizetype i = 0; i < m_filtered.size(); ++i) {
        QWidget *row = makeRow(m_filtered.at(i), i == m_selected);
        m_stack->addArrangedSubview(row);
        m_rowViews.append(row);
    }
}

// The highlight is fixed when the row is built; a moved selection shows only after renderRows()
// has made the rows again.
QWidget *QRVNCommandPalette::makeRow(const PaletteCommand &command, bool highlighted)
{
    auto *row = new QWidget;
    row->setFixedHeight(rowHeight);
    WindowText::setBackground(row, highlighted ? Theme::surface3() : QColor(Qt::transparent));
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(16, 0, 16, 0);
    layout->setSpacing(12);
    layout->addWidget(iconLabel(command.icon, highlighted ? Theme::accent() : Theme::text2(), 18, row));

    auto *texts = new QVBoxLayout;
    texts->setContentsMargins(0, 7, 0, 0);
    texts->setSpacing(1);
    // A title that names a session may be longer than the row: it is cut in its middle,
    // so that its closing quote and the category at the row's end stay in view.
    auto *title = new TailTruncatingLabel(row);
    title->setTextFormat(Qt::PlainText);
    title->setText(command.title);
    title->setFont(WindowText::monospaced(13, QFont::Medium));
    WindowText::setTextColour(title, Theme::text1());
    title->setNaturalWidth(true);
    title->setElideMode(Qt::ElideMiddle);
    texts->addWidget(title);
    QLabel *subtitle = WindowText::label(command.subtitle, WindowText::monospaced(10), Theme::text3(), row);
    subtitle->setMinimumWidth(0);
    // The subtitle's own width is ignored, so a long one is cut off instead of pushing the
    // category out of the row.
    subtitle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    texts->addWidget(subtitle);
    texts->addStretch(1);
    layout->addLayout(texts, 1);
    layout->addSpacing(10);
    layout->addWidget(WindowText::label(command.category.toUpper(), WindowText::monospaced(9), Theme::text3(), row));
    return row;
}

void QRVNCommandPalette::move(qsizetype delta)
{
    const qsizetype n = m_filtered.size();
    if (n == 0)
        return;
    // Wraps at both ends. Adding n before the second remainder is needed because C++ keeps the
    // sign: from row 0 of 5, -1 % 5 is -1, then 4, the last row.
    m_selected = ((m_selected + delta) % n + n) % n;
    renderRows();
    // Aims at the middle of the row with half a row as margin, so the whole row comes into view:
    // row 3 gives 161 with 23 either side, that is 138 to 184.
    m_scroll->ensureVisible(0, int(m_selected * rowHeight + rowHeight / 2), 0, rowHeight / 2);
}

void QRVNCommandPalette::runSelected()
{
    if (m_selected < 0 || m_selected >= m_filtered.size())
        return;
    // Copied out of the list, because the action may call present() again and replace m_filtered
    // while it is still running.
    const std::function<void()> action = m_filtered.at(m_selected).action;
    // Closed first, so an action that opens a sheet or a window finds the palette gone.
    m_panel->hide();
    if (action)
        action();
}

bool QRVNCommandPalette::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_field && event->type() == QEvent::KeyPress) {
        // Returning true keeps the key from the line edit; keys not listed fall through to it and
        // edit the query as usual.
        switch (static_cast<QKeyEvent *>(event)->key()) {
        case Qt::Key_Down:
            move(1);
            return true;
        case Qt::Key_Up:
            move(-1);
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            runSelected();
            return true;
        case Qt::Key_Escape:
            m_panel->hide();
            return true;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

#include "moc_QRVNCommandPalette.cpp"
