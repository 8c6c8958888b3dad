/*
 * Draws a terminal engine's screen in a scrollable Qt widget and turns key, input-method, mouse
 * and focus events into calls on that engine. Drawing takes two steps: refreshNow copies the
 * visible lines into m_rows and asks for a repaint of the rows that changed, and paintEvent later
 * draws from those copies. The scroll position, the selection and its anchor are kept as buffer
 * line numbers, which shift when the scrollback drops lines, so followDroppedLines has to run
 * before such a number is used or stored. m_stickToBottom decides whether a refresh moves to the
 * newest output or leaves the view where it was scrolled to.
 */
#include "Platform/TerminalEngineView.h"

#include "TerminalEngine.h"
#include "TerminalModes.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {
// The display rate: output arriving faster than this is drawn once per frame.
constexpr int kFrameMilliseconds = 16;

// A changed line is found by value. The four-iterator std::equal compares lengths too, so a row
// that has no copy yet differs from a line with cells and is never read past its end.
bool sameCells(const std::vector<TerminalCell> &a, const std::vector<TerminalCell> &b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const TerminalCell &x, const TerminalCell &y) {
        return x.character == y.character && x.span == y.span && x.pen == y.pen;
    });
}

// xterm's 256-colour table beyond the sixteen of the theme.
QColor extendedColour(int index)
{
    // The colour cube counts in base six, red being the highest digit. Index 208 gives i = 192, so
    // the steps are 5, 2 and 0 and the colour is (255, 135, 0). An index below 16 must not come
    // here; colorOf takes those from the palette.
    if (index < 232) {
        static const int steps[6] = {0, 95, 135, 175, 215, 255};
        const int i = index - 16;
        return QColor(steps[(i / 36) % 6], steps[(i / 6) % 6], steps[i % 6]);
    }
    // The grey ramp runs from level 8 at index 232 to level 238 at index 255.
    const int level = 8 + (index - 232) * 10;
    return QColor(level, level, level);
}

// Cells drawn together as one string: narrow characters that a monospaced font covers;
// anything else (wide, clusters, box drawing, symbols) gets a cell of its own.
constexpr char32_t kRunLimit = 0x2500;

// The installed colour emoji family, if any ("Noto Color Emoji" on Debian).
QString emojiFamily()
{
    // The font list is searched once per process, so a family installed while the program runs is
    // not noticed.
    static const QString family = [] {
        const QStringList families = QFontDatabase::families();
        // The outer loop runs over the wanted names, so a family with "Color Emoji" in its name
        // wins over one that merely contains "Emoji", wherever the two stand in the list.
        for (const char *wanted : {"Color Emoji", "Emoji"}) {
            for (const QString &name : families) {
                if (name.contains(QLatin1String(wanted), Qt::CaseInsensitive))
                    return name;
            }
        }
        // An empty name makes updateFontMetrics leave the emoji fonts equal to the plain faces.
        return QString();
    }();
    return family;
}

// A cluster shown as emoji: a pictograph of the supplementary planes, or any character
// with the emoji presentation selector or a skin tone.
bool isEmojiCluster(const QString &text)
{
    // toUcs4 joins surrogate pairs, so whole code points are compared. The skin tones, U+1F3FB to
    // U+1F3FF, fall inside the range tested here.
    for (const char32_t c : text.toUcs4()) {
        if ((c >= 0x1F000 && c <= 0x1FAFF) || c == 0xFE0F)
            return true;
    }
    return false;
}

// Bit 0 is bold and bit 1 italic, the same numbering updateFontMetrics uses to fill m_fonts and
// m_emojiFonts: bold italic is face 3.
int fontIndex(std::uint16_t style)
{
    return ((style & TerminalStyle::bold) ? 1 : 0) | ((style & TerminalStyle::italic) ? 2 : 0);
}
}

// The engine may be null, in which case the view paints just its background. The order of the
// steps matters: the palette needs its sixteen entries before reportDrawnColors reads them through
// colorOf, and the frame timer must exist before setTerminalFont, which schedules a refresh.
TerminalEngineView::TerminalEngineView(TerminalEngine *engine, QWidget *parent)
    : QAbstractScrollArea(parent)
    , m_engine(engine)
    , m_background(0x0D, 0x0D, 0x0D)
    , m_foreground(0xD9, 0xD9, 0xD9)
    , m_cursorColour(0xFF, 0x95, 0x00)
    , m_selectionColour(255, 165, 0, 140)
{
    // The xterm defaults until a theme is applied.
    static const char *const xterm[16] = {"#000000", "#cd0000", "#00cd00", "#cdcd00", "#0000ee", "#cd00cd",
                                          "#00cdcd", "#e5e5e5", "#7f7f7f", "#ff0000", "#00ff00", "#ffff00",
                                          "#5c5cff", "#ff00ff", "#00ffff", "#ffffff"};
    for (const char *name : xterm)
        m_palette.append(QColor(QLatin1String(name)));

    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    // A bar that is always present keeps its width reserved, so the column count does not change
    // when the first line of scrollback appears.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    // Qt does not clear the viewport before a paint event with this attribute, so paintEvent has
    // to fill the whole damaged region itself.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    // Any-event tracking (1003) wants moves with no button held too.
    viewport()->setMouseTracking(true);
    viewport()->setAutoFillBackground(false);
    viewport()->setCursor(Qt::IBeamCursor);
    // Focus given to the viewport goes to the view, whose handlers take the keys.
    viewport()->setFocusProxy(this);

    m_frameTimer = new QTimer(this);
    // A single shot per request: the timer is started again by scheduleRefresh, so an idle view
    // does not wake up.
    m_frameTimer->setSingleShot(true);
    connect(m_frameTimer, &QTimer::timeout, this, &TerminalEngineView::refreshNow);

    QFont font(QStringLiteral("monospace"));
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(13);
    setTerminalFont(font);

    if (m_engine) {
        connect(m_engine, &QObject::destroyed, this, &TerminalEngineView::engineGone);
        connect(m_engine, &TerminalEngine::alternateScreenChanged, this, [this] {
            // Buffer lines of one screen mean nothing on the other.
            m_selection.reset();
            m_stickToBottom = true;
            scheduleRefresh();
        });
        connect(m_engine, &TerminalEngine::gridSizeChanged, this, &TerminalEngineView::scheduleRefresh);
        // A drag in a tmux tab selects in tmux's copy mode, which hands the text over this
        // way; it is the mouse's selection too, as a drag in a plain tab is.
        connect(m_engine, &TerminalEngine::clipboardWritten, this, [](const QString &text) {
            QClipboard *clipboard = QGuiApplication::clipboard();
            clipboard->setText(text);
            if (clipboard->supportsSelection())
                clipboard->setText(text, QClipboard::Selection);
        });
        reportDrawnColors();
        // Counting starts at the engine's present total, so lines dropped before this view existed
        // shift nothing.
        m_droppedSeen = m_engine->screen().droppedScrollbackLines();
    }
}

TerminalEngineView::~TerminalEngineView() = default;

// With m_rows empty, paintEvent stops after filling the background, so the last picture of the
// engine's screen is wiped and nothing more is asked of it.
void TerminalEngineView::engineGone()
{
    m_frameTimer->stop();
    m_rows.clear();
    m_selection.reset();
    viewport()->update();
}

// A new font changes the cell size and with it how many columns and rows fit. The metrics have to
// come first, because applyViewportGrid divides the viewport by m_cellSize.
void TerminalEngineView::setTerminalFont(const QFont &font)
{
    m_font = font;
    // Kerning would move glyphs by pairs and take a run of cells off the grid.
    m_font.setKerning(false);
    updateFontMetrics();
    applyViewportGrid();
    invalidateAll();
}

void TerminalEngineView::updateFontMetrics()
{
    const QFontMetricsF metrics(m_font);
    const qreal advance = metrics.horizontalAdvance(QLatin1Char('M'));
    // The small allowance absorbs rounding noise: an advance of 8.004 gives a cell of 8 pixels,
    // while 8.3 gives 9. The lower bound of 1 here and for the height keeps the divisions by the
    // cell size from dividing by zero.
    const int width = std::max(1, int(std::ceil(advance - 0.01)));
    const int height = std::max(1, int(std::ceil(metrics.ascent()) + std::ceil(metrics.descent())));
    m_cellSize = QSize(width, height);
    m_ascent = int(std::ceil(metrics.ascent()));
    // Every face gets the spacing that makes its advance exactly one cell, so a run of
    // cells drawn as one string stays on the grid.
    for (int i = 0; i < 4; ++i) {
        QFont face = m_font;
        face.setBold(i & 1);
        face.setItalic(i & 2);
        const qreal faceAdvance = QFontMetricsF(face).horizontalAdvance(QLatin1Char('M'));
        // With a 9 pixel cell and a face whose advance is 8.4, each character gets 0.6 pixels
        // more. A bold face wider than the cell gets a negative spacing.
        face.setLetterSpacing(QFont::AbsoluteSpacing, width - faceAdvance);
        m_fonts[i] = face;
    }
    // Forgets what the former font could draw. Each character below kRunLimit has one entry: -1 is
    // not asked yet, 0 is missing from the font, 1 is present; runsWithNeighbours fills them in as
    // characters turn up.
    m_primaryDraws.assign(kRunLimit, -1);
    // Emoji from the colour emoji font before any other fallback: a monochrome face that
    // also has a pictograph (DejaVu has some) would take the base and leave its skin tone
    // or ZWJ partner to the emoji font, drawing one cluster as two glyphs.
    const QString emoji = emojiFamily();
    for (int i = 0; i < 4; ++i) {
        m_emojiFonts[i] = m_fonts[i];
        if (!emoji.isEmpty())
            m_emojiFonts[i].setFamilies({emoji, m_font.family()});
    }
    // The scroll bar's value counts buffer lines, so a single step is one line.
    verticalScrollBar()->setSingleStep(1);
}

void TerminalEngineView::setBackgroundColor(const QColor &colour)
{
    m_background = colour;
    reportDrawnColors();
    invalidateAll();
}

void TerminalEngineView::setForegroundColor(const QColor &colour)
{
    m_foreground = colour;
    reportDrawnColors();
    invalidateAll();
}

void TerminalEngineView::setCursorColor(const QColor &colour)
{
    m_cursorColour = colour;
    reportDrawnColors();
    invalidateAll();
}

// The selection colour is not among the colours reported to the engine, so a redraw is enough.
void TerminalEngineView::setSelectionColor(const QColor &colour)
{
    m_selectionColour = colour;
    invalidateAll();
}

void TerminalEngineView::setAnsiPalette(const QList<QColor> &colours)
{
    // colorOf looks up indexes 0 to 15 with no check of its own, so a list of any other length is
    // ignored and the old palette stays.
    if (colours.size() != 16)
        return;
    m_palette = colours;
    reportDrawnColors();
    invalidateAll();
}

// The foreground flag matters only for the default colour, which stands for a different colour in
// each role; an indexed or RGB colour is the same in both.
QColor TerminalEngineView::colorOf(const TerminalColor &colour, bool foreground) const
{
    switch (colour.kind) {
    case TerminalColor::Kind::defaultColor:
        return foreground ? m_foreground : m_background;
    case TerminalColor::Kind::indexed:
        return colour.index() < 16 ? m_palette.at(colour.index()) : extendedColour(colour.index());
    case TerminalColor::Kind::rgb:
        return QColor(colour.red, colour.green, colour.blue);
    }
    // Reached only if kind holds none of the values above.
    return m_foreground;
}

void TerminalEngineView::reportDrawnColors()
{
    if (!m_engine)
        return;
    TerminalEngine::DrawnColors colors;
    // QColor::rgb puts alpha in the top byte; the mask leaves 0xRRGGBB, so 0xffd9d9d9 is reported
    // as 0xd9d9d9.
    colors.foreground = m_foreground.rgb() & 0xffffff;
    colors.background = m_background.rgb() & 0xffffff;
    colors.cursor = m_cursorColour.rgb() & 0xffffff;
    // The table is resolved through colorOf, so the engine gets the theme's sixteen colours
    // followed by the same computed ones that are painted.
    for (int index = 0; index < 256; ++index)
        colors.palette[std::size_t(index)] = colorOf(TerminalColor::indexed(std::uint8_t(index)), true).rgb() & 0xffffff;
    m_engine->setDrawnColors(colors);
}

bool TerminalEngineView::isMouseReportingActive() const
{
    // The Shift key is not considered here; the mouse handlers test it themselves, since holding
    // it takes the mouse back from the program.
    return m_engine && m_allowMouseReporting && m_engine->mouseMode() != TerminalMouseMode::off;
}

QSize TerminalEngineView::gridForViewport() const
{
    // Whole cells only: 805 pixels at 9 per cell make 89 columns, and the 4 pixels left over show
    // the background.
    return QSize(viewport()->width() / m_cellSize.width(), viewport()->height() / m_cellSize.height());
}

// The buffer line shown in the first row. displayOffset is the line where the live screen begins,
// so a value equal to it means the view is at the bottom. The clamp is needed because the bar's
// range is brought up to date only by updateScrollBar and the offset may have shrunk since.
int TerminalEngineView::topLine() const
{
    if (!m_engine)
        return 0;
    return std::clamp(verticalScrollBar()->value(), 0, m_engine->screen().displayOffset());
}

bool TerminalEngineView::isScrolledToBottom() const
{
    return !m_engine || topLine() >= m_engine->screen().displayOffset();
}

void TerminalEngineView::scrollToBottom()
{
    // The flag must be set first, as updateScrollBar moves the bar to its end only when it is set.
    // That move is hidden from scrollContentsBy, hence the refresh asked for afterwards.
    m_stickToBottom = true;
    updateScrollBar();
    refreshNow();
}

void TerminalEngineView::setSelection(const std::optional<TerminalBufferRange> &range)
{
    // A range reckoned on the screen as it is now: lines let go before it are not its own.
    followDroppedLines();
    // An empty range clears the selection. The whole view is redrawn because refreshNow compares
    // cells, and a selection changes none of them.
    m_selection = range;
    invalidateAll();
}

// Being const, this cannot adjust the selection for dropped lines; copySelection and
// mouseReleaseEvent call followDroppedLines before it.
QString TerminalEngineView::selectedText() const
{
    if (!m_engine || !m_selection)
        return {};
    return TerminalSelection::text(m_engine->screen(), *m_selection);
}

void TerminalEngineView::selectAll()
{
    if (!m_engine)
        return;
    followDroppedLines();
    const TerminalScreen &screen = m_engine->screen();
    const int lines = TerminalSelection::lineCount(screen);
    if (lines <= 0 || screen.columns() <= 0)
        return;
    // Both ends are inclusive: 120 lines of 80 columns are selected from {0, 0} to {119, 79}.
    setSelection(TerminalBufferRange{{0, 0}, {lines - 1, screen.columns() - 1}});
}

void TerminalEngineView::copySelection()
{
    followDroppedLines();
    const QString text = selectedText();
    // With nothing selected the clipboard keeps what it holds.
    if (!text.isEmpty())
        QGuiApplication::clipboard()->setText(text);
}

void TerminalEngineView::showFindBar()
{
    if (!m_findBar) {
        // Made on first use and then kept, so the last search text is still there, selected, when
        // the bar is opened again.
        m_findBar = new QLineEdit(this);
        m_findBar->setPlaceholderText(tr("Find"));
        m_findBar->setClearButtonEnabled(true);
        m_findBar->setFixedWidth(220);
        // The filter gives eventFilter the bar's Return and Escape keys before the line edit
        // handles them.
        m_findBar->installEventFilter(this);
        // textEdited is sent for changes made by the user, not for text set by the program.
        connect(m_findBar, &QLineEdit::textEdited, this, [this](const QString &text) {
            // Each edit looks again from the bottom, as a fresh search would.
            m_selection.reset();
            find(text, true);
        });
    }
    placeFindBar();
    m_findBar->show();
    m_findBar->raise();
    m_findBar->setFocus();
    m_findBar->selectAll();
}

void TerminalEngineView::placeFindBar()
{
    // The bar stays 8 pixels from the top right corner: in a viewport 800 pixels wide, a bar of
    // 220 is placed at x = 572. resizeEvent calls this again to keep it there.
    if (m_findBar)
        m_findBar->move(viewport()->width() - m_findBar->width() - 8, 8);
}

// Selects the next match in the given direction and scrolls to it if it is out of view. The
// current selection doubles as the search position, so repeated calls walk from match to match;
// when nothing is found it is left as it was.
bool TerminalEngineView::find(const QString &text, bool backwards)
{
    if (!m_engine || text.isEmpty())
        return false;
    followDroppedLines();
    const TerminalScreen &screen = m_engine->screen();
    const int count = TerminalSelection::lineCount(screen);
    // These points lie just outside the buffer, one line past the end or one before the start, so
    // a search without a selection covers the whole of it.
    TerminalBufferPoint from = backwards ? TerminalBufferPoint{count, 0} : TerminalBufferPoint{-1, 0};
    if (m_selection)
        from = backwards ? m_selection->start : m_selection->end;
    auto match = TerminalSelection::find(screen, text, from, backwards);
    // Wrapping is of use only when the search began at a selection; otherwise the first pass
    // already started from the outer end.
    if (!match && m_selection) // wrap around
        match = TerminalSelection::find(screen, text, backwards ? TerminalBufferPoint{count, 0} : TerminalBufferPoint{-1, 0},
                                        backwards);
    if (!match)
        return false;
    setSelection(match);
    const int rows = screen.rows();
    const int top = topLine();
    if (match->start.line < top || match->start.line >= top + rows) {
        const int value = std::clamp(match->start.line - rows / 2, 0, screen.displayOffset());
        verticalScrollBar()->setValue(value);
        // Without this the next refresh would jump back to the newest output and lose the match,
        // or would stop following output after a match on the last screen.
        m_stickToBottom = value >= screen.displayOffset();
    }
    refreshNow();
    return true;
}

void TerminalEngineView::scheduleRefresh()
{
    // The refresh already pending reads the screen when it runs, so it covers this request too.
    if (m_frameTimer->isActive())
        return;
    // An idle view draws on the next pass of the event loop: a key's echo must not wait
    // out a frame. Only output that follows a refresh within a frame waits for the next.
    const qint64 since = m_sinceRefresh.isValid() ? m_sinceRefresh.elapsed() : kFrameMilliseconds;
    // With 5 ms gone since the last refresh the wait is 11 ms; with 40 ms gone, or before the
    // first refresh, it is 0.
    m_frameTimer->start(int(std::max<qint64>(0, kFrameMilliseconds - since)));
}

void TerminalEngineView::invalidateAll()
{
    // Makes the next refresh take every visible row as changed; refreshNow clears the flag.
    m_allDirty = true;
    scheduleRefresh();
}

// Fits the bar to the buffer and, when the view follows the output, moves it to the end.
// refreshNow calls this before topLine, which reads the bar's value.
void TerminalEngineView::updateScrollBar()
{
    if (!m_engine)
        return;
    const TerminalScreen &screen = m_engine->screen();
    QScrollBar *bar = verticalScrollBar();
    // setRange and setValue can call scrollContentsBy. The flag makes it return at once; otherwise
    // it would take these changes for scrolling by the user and start a refresh from within a
    // refresh.
    m_updatingScrollBar = true;
    bar->setRange(0, screen.displayOffset());
    // Scrollback cleared under a person scrolled back leaves them at the bottom, where the
    // view follows the output again.
    if (bar->value() >= bar->maximum())
        m_stickToBottom = true;
    bar->setPageStep(screen.rows());
    if (m_stickToBottom)
        bar->setValue(bar->maximum());
    m_updatingScrollBar = false;
}

// Moves the scroll position, selection and anchor up by the number of lines the scrollback has let
// go since the last call, so that they stay on the same text. A second call in a row finds no
// difference and does nothing, so it can be called freely before any use of a line number.
void TerminalEngineView::followDroppedLines()
{
    if (!m_engine)
        return;
    const qint64 dropped = m_engine->screen().droppedScrollbackLines();
    const qint64 gone = dropped - m_droppedSeen;
    // Noted before the early return, so lines dropped while the alternate screen is shown are not
    // subtracted later from positions on the main one.
    m_droppedSeen = dropped;
    // The alternate screen has no scrollback: its lines stay where they are when the
    // main one is cleared under it.
    if (gone <= 0 || m_engine->screen().isAlternateActive())
        return;
    // The cap makes the count fit an int and leaves room for subtracting it from line numbers
    // without overflow.
    const int shift = int(std::min<qint64>(gone, std::numeric_limits<int>::max() / 2));
    if (!m_stickToBottom) {
        QScrollBar *bar = verticalScrollBar();
        m_updatingScrollBar = true;
        bar->setValue(std::max(0, bar->value() - shift));
        m_updatingScrollBar = false;
    }
    if (m_selection) {
        if (m_selection->end.line - shift < 0) {
            m_selection.reset();
        } else {
            m_selection->start.line -= shift;
            m_selection->end.line -= shift;
            if (m_selection->start.line < 0)
                m_selection->start = TerminalBufferPoint{0, 0};
        }
        m_allDirty = true;
    }
    // The anchor of a drag in progress is held at the first line even if its own line has gone, so
    // the drag can go on.
    if (m_selectionAnchor)
        m_selectionAnchor->line = std::max(0, m_selectionAnchor->line - shift);
}

// Copies the visible part of the screen and asks for a repaint of what differs from the last copy.
// The order is fixed: positions follow dropped lines, then the scroll bar is fitted, and only then
// is the top line read.
void TerminalEngineView::refreshNow()
{
    // A direct call does the work of a pending one, which would otherwise run again for nothing.
    m_frameTimer->stop();
    m_sinceRefresh.start();
    if (!m_engine)
        return;
    followDroppedLines();
    // Hidden views copy nothing; showing them redraws everything.
    if (!isVisible()) {
        m_allDirty = true;
        return;
    }
    updateScrollBar();
    const TerminalScreen &screen = m_engine->screen();
    const int rows = screen.rows();
    const int top = topLine();
    // Renumbered clusters make the drawn copies unreadable: compare nothing, draw all.
    if (int(m_rows.size()) != rows || m_drawnColumns != screen.columns() || m_drawnTop != top
        || m_drawnClusterGeneration != screen.clusterGeneration())
        m_allDirty = true;
    // These values describe the copies about to be made; the next refresh compares against them to
    // see whether its rows can still be matched one to one.
    m_drawnClusterGeneration = screen.clusterGeneration();
    m_rows.resize(std::size_t(rows));
    m_drawnTop = top;
    m_drawnColumns = screen.columns();

    const int rowHeight = m_cellSize.height();
    const int width = viewport()->width();
    QRegion dirty;
    for (int row = 0; row < rows; ++row) {
        const TerminalLine &line = screen.bufferLine(top + row);
        // An unchanged row costs a comparison but no copy and no repaint. When everything is dirty
        // the comparison is skipped and each row is copied.
        if (!m_allDirty && sameCells(m_rows[std::size_t(row)], line.cells))
            continue;
        m_rows[std::size_t(row)] = line.cells;
        dirty += QRect(0, row * rowHeight, width, rowHeight);
    }

    PaintedCursor cursor;
    const int cursorLine = screen.displayOffset() + m_engine->cursorRow();
    if (m_engine->isCursorVisible() && cursorLine >= top && cursorLine < top + rows) {
        cursor.row = cursorLine - top;
        cursor.column = std::clamp(m_engine->cursorColumn(), 0, screen.columns() - 1);
        // Focus is part of what is compared, so gaining or losing it redraws the cursor even when
        // no cell has changed.
        cursor.focused = hasFocus();
        cursor.shape = std::uint8_t(m_engine->cursorShape());
    }
    // Both rows are repainted, the old one to wipe the cursor and the new one to draw it. A
    // negative row means no cursor is drawn.
    if (cursor != m_cursor) {
        if (m_cursor.row >= 0)
            dirty += QRect(0, m_cursor.row * rowHeight, width, rowHeight);
        if (cursor.row >= 0)
            dirty += QRect(0, cursor.row * rowHeight, width, rowHeight);
        m_cursor = cursor;
    }
    // A full update also covers the margin beyond the last whole column and row, which the row
    // rectangles may miss. If nothing changed, no paint is asked for.
    if (m_allDirty)
        viewport()->update();
    else if (!dirty.isEmpty())
        viewport()->update(dirty);
    m_allDirty = false;
}

void TerminalEngineView::applyGridSize(int columns, int rows)
{
    if (m_engine)
        m_engine->resize(columns, rows);
}

void TerminalEngineView::applyViewportGrid()
{
    // A hidden view leaves the engine's grid alone; showEvent calls this again once the view has a
    // place on the screen.
    if (!m_engine || !isVisible())
        return;
    const QSize grid = gridForViewport();
    // A viewport smaller than one cell gives a zero here, and the engine keeps its last size.
    if (grid.width() < 1 || grid.height() < 1)
        return;
    applyGridSize(grid.width(), grid.height());
    invalidateAll();
}

void TerminalEngineView::paste()
{
    if (!m_engine)
        return;
    const QString text = QGuiApplication::clipboard()->text();
    if (!text.isEmpty())
        m_engine->paste(text);
}

void TerminalEngineView::pastePrimarySelection()
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!m_engine || !clipboard->supportsSelection())
        return;
    const QString text = clipboard->text(QClipboard::Selection);
    if (!text.isEmpty())
        m_engine->paste(text);
}

bool TerminalEngineView::event(QEvent *event)
{
    if (event->type() == QEvent::ShortcutOverride) {
        // Control keys belong to the program (Ctrl-C, Ctrl-D, Ctrl-W ...); only
        // Ctrl+Shift combinations are left to the window's shortcuts, except our own.
        auto *key = static_cast<QKeyEvent *>(event);
        // The keypad flag is dropped so that keypad keys count like the others.
        const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
        const bool windowChord = (mods & Qt::ControlModifier) && (mods & Qt::ShiftModifier);
        const bool ownChord = windowChord && (key->key() == Qt::Key_C || key->key() == Qt::Key_V || key->key() == Qt::Key_F);
        if (!windowChord || ownChord) {
            // Accepting the override makes Qt deliver the key to keyPressEvent instead of
            // triggering a shortcut. Ctrl+T and Ctrl+Shift+C are claimed this way, while
            // Ctrl+Shift+T goes on to the window.
            event->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

bool TerminalEngineView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_findBar && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        // Closing the bar leaves the match selected and gives the keys back to the terminal.
        if (key->key() == Qt::Key_Escape) {
            m_findBar->hide();
            setFocus();
            return true;
        }
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            // Enter looks towards older lines and Shift+Enter towards newer ones. Returning true
            // keeps the key from the line edit.
            find(m_findBar->text(), !(key->modifiers() & Qt::ShiftModifier));
            return true;
        }
    }
    return QAbstractScrollArea::eventFilter(watched, event);
}

void TerminalEngineView::paintEvent(QPaintEvent *event)
{
    QPainter painter(viewport());
    const QRegion &region = event->region();
    // Filled here for the whole region, so paintRow can skip cells that have the default
    // background.
    for (const QRect &rect : region)
        painter.fillRect(rect, m_background);
    if (!m_engine || m_rows.empty())
        return;
    // Rows of the damaged region only; its bounding rectangle may span the whole screen.
    const int rowHeight = m_cellSize.height();
    std::vector<bool> wanted(m_rows.size(), false);
    for (const QRect &rect : region) {
        // Rectangle bottoms are inclusive: with rows 17 pixels high, a rectangle from 17 to 33
        // touches row 1 only.
        const int first = std::max(0, rect.top() / rowHeight);
        const int last = std::min(int(m_rows.size()) - 1, rect.bottom() / rowHeight);
        for (int row = first; row <= last; ++row)
            wanted[std::size_t(row)] = true;
    }
    for (int row = 0; row < int(m_rows.size()); ++row) {
        if (!wanted[std::size_t(row)])
            continue;
        // Glyphs may reach above or below their cell. The clip keeps them out of neighbouring
        // rows, which may not be repainted now and would keep the stray pixels.
        painter.setClipRect(QRect(0, row * rowHeight, viewport()->width(), rowHeight));
        paintRow(painter, row);
        ++m_paintedRows;
    }
    painter.setClipping(false);
    // Drawn after the rows so that it lies on top, and only if its row was repainted; otherwise
    // the cursor painted earlier is still there.
    if (m_cursor.row >= 0 && m_cursor.row < int(wanted.size()) && wanted[std::size_t(m_cursor.row)])
        paintCursor(painter);
}

void TerminalEngineView::paintRow(QPainter &painter, int row)
{
    const std::vector<TerminalCell> &cells = m_rows[std::size_t(row)];
    const TerminalScreen &screen = m_engine->screen();
    const int cw = m_cellSize.width();
    const int ch = m_cellSize.height();
    const int y = row * ch;
    // Taken from m_drawnTop, where the copies were made, and not from the scroll bar, which may
    // have moved since. The selection is matched against this line.
    const int line = m_drawnTop + row;
    const bool anySelected = m_selection && m_selection->start.line <= line && line <= m_selection->end.line;

    // A cell's pen worked out into what the painter needs. Cells may share a run when their looks
    // agree in all but the background, which is painted in a pass of its own.
    struct Look
    {
        QColor foreground;
        QColor background;
        int font = 0;
        std::uint16_t decoration = 0;
        bool visible = true;
    };
    auto lookOf = [&](const TerminalCell &cell) {
        Look look;
        look.foreground = colorOf(cell.pen.foreground, true);
        // The swap for inverse comes before dimming, so it is the colour finally used for the text
        // that fades. An invisible cell loses its glyph but keeps its background and decoration.
        look.background = colorOf(cell.pen.background, false);
        if (cell.pen.style & TerminalStyle::inverse)
            std::swap(look.foreground, look.background);
        if (cell.pen.style & TerminalStyle::dim)
            look.foreground.setAlphaF(look.foreground.alphaF() * 0.5f);
        look.font = fontIndex(cell.pen.style);
        look.decoration = cell.pen.style & (TerminalStyle::underline | TerminalStyle::crossedOut);
        look.visible = !(cell.pen.style & TerminalStyle::invisible);
        return look;
    };
    auto decorate = [&](const Look &look, int x, int width) {
        // The line goes two pixel rows below the top of the descent's start at most as far as the
        // cell's last row, so it stays inside the row's clip in a font with hardly any descent.
        if (look.decoration & TerminalStyle::underline)
            painter.fillRect(QRect(x, y + std::min(ch - 1, m_ascent + 1), width, 1), look.foreground);
        if (look.decoration & TerminalStyle::crossedOut)
            painter.fillRect(QRect(x, y + ch / 2, width, 1), look.foreground);
    };

    // Backgrounds first, so a wide glyph's overhang is not painted over by its neighbour.
    const int count = int(cells.size());
    // The head of a wide character paints both of its cells and its tail is skipped. The selection
    // is tested at the head's column alone, so such a character is highlighted whole or not at
    // all.
    for (int column = 0; column < count; ++column) {
        const TerminalCell &cell = cells[std::size_t(column)];
        if (cell.span == TerminalCell::wideTail)
            continue;
        const int width = cell.width() * cw;
        const QColor background = lookOf(cell).background;
        if (background != m_background)
            painter.fillRect(QRect(column * cw, y, width, ch), background);
        // Laid over the cell's own background, which shows through as far as the selection colour
        // is translucent; the text is drawn later and is not tinted.
        if (anySelected && m_selection->contains(line, column))
            painter.fillRect(QRect(column * cw, y, width, ch), m_selectionColour);
    }

    // Then text: runs of narrow cells of one look as one string, other glyphs alone.
    QString run;
    Look runLook;
    int runStart = -1;
    auto flush = [&] {
        if (runStart < 0)
            return;
        // A run of blanks needs no text drawn, but it still gets its underline or strike-through.
        if (runLook.visible && !run.trimmed().isEmpty()) {
            painter.setFont(m_fonts[runLook.font]);
            painter.setPen(runLook.foreground);
            painter.drawText(QPointF(runStart * cw, y + m_ascent), run);
        }
        // Each cell adds exactly one QChar to the run, so the string's length is also its width in
        // cells.
        decorate(runLook, runStart * cw, int(run.size()) * cw);
        run.clear();
        runStart = -1;
    };
    std::string utf8;
    for (int column = 0; column < count; ++column) {
        const TerminalCell &cell = cells[std::size_t(column)];
        if (cell.span == TerminalCell::wideTail)
            continue;
        const Look look = lookOf(cell);
        if (runsWithNeighbours(cell.span, cell.character)) {
            if (runStart >= 0 && (look.foreground != runLook.foreground || look.font != runLook.font
                                  || look.decoration != runLook.decoration || look.visible != runLook.visible))
                flush();
            if (runStart < 0) {
                runStart = column;
                runLook = look;
            }
            // An empty cell holds 0 and goes in as a space, which keeps the characters after it in
            // their columns.
            run += cell.character ? QChar(char16_t(cell.character)) : QLatin1Char(' ');
            continue;
        }
        // The run so far must end here, as this glyph takes the next column and is not part of the
        // string.
        flush();
        const int width = cell.width() * cw;
        if (look.visible && cell.character) {
            utf8.clear();
            screen.appendCellUtf8(utf8, cell.character);
            const QString text = QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
            painter.setFont(isEmojiCluster(text) ? m_emojiFonts[look.font] : m_fonts[look.font]);
            painter.setPen(look.foreground);
            // A glyph wider than its cell is centred and may spill over its sides; the backgrounds
            // there have already been painted.
            painter.drawText(QRectF(column * cw, y, width, ch), Qt::AlignCenter | Qt::TextDontClip, text);
        }
        decorate(look, column * cw, width);
    }
    // The last run of a line has no following cell to end it.
    flush();
}

bool TerminalEngineView::runsWithNeighbours(int span, char32_t character)
{
    // A character the terminal font lacks comes from a fallback font (fontconfig's, as
    // other terminals do) whose advance is not the cell's: drawn alone and centred in its
    // cell, it cannot push the rest of the run off the grid.
    if (span != TerminalCell::normal || character >= kRunLimit)
        return false;
    // ASCII is taken to be in any terminal font and is not looked up. The size test covers a table
    // that has not been filled yet.
    if (character < 0x80 || m_primaryDraws.size() != kRunLimit)
        return true;
    signed char &known = m_primaryDraws[character];
    // The font is asked once per character until it changes, and the answer for the regular face
    // serves the bold and italic ones too.
    if (known < 0)
        known = QFontMetricsF(m_font).inFontUcs4(uint(character)) ? 1 : 0;
    return known == 1;
}

void TerminalEngineView::paintCursor(QPainter &painter)
{
    const std::vector<TerminalCell> &cells = m_rows[std::size_t(m_cursor.row)];
    const int cw = m_cellSize.width();
    const int ch = m_cellSize.height();
    const int x = m_cursor.column * cw;
    const int y = m_cursor.row * ch;
    // A line may hold fewer cells than the cursor's column; the cursor is then drawn one cell wide
    // with no character in it.
    const TerminalCell *cell = m_cursor.column < int(cells.size()) ? &cells[std::size_t(m_cursor.column)] : nullptr;
    const int width = (cell && cell->span == TerminalCell::wideHead ? 2 : 1) * cw;
    const auto shape = TerminalCursorShape(m_cursor.shape);
    // Without focus the cursor is an outline whatever its shape. A one pixel pen draws the
    // rectangle's right and bottom edges one pixel further out, hence the width and height less
    // one.
    if (!m_cursor.focused) {
        painter.setPen(m_cursorColour);
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRect(x, y, width - 1, ch - 1));
        return;
    }
    if (shape == TerminalCursorShape::underline) {
        painter.fillRect(QRect(x, y + ch - 2, width, 2), m_cursorColour);
        return;
    }
    if (shape == TerminalCursorShape::bar) {
        painter.fillRect(QRect(x, y, 2, ch), m_cursorColour);
        return;
    }
    // The block hides the character below it, so the character is drawn again on top in the
    // background colour.
    painter.fillRect(QRect(x, y, width, ch), m_cursorColour);
    if (cell && cell->character) {
        std::string utf8;
        m_engine->screen().appendCellUtf8(utf8, cell->character);
        painter.setFont(m_fonts[fontIndex(cell->pen.style)]);
        painter.setPen(m_background);
        painter.drawText(QRectF(x, y, width, ch), Qt::AlignCenter | Qt::TextDontClip,
                         QString::fromUtf8(utf8.data(), qsizetype(utf8.size())));
    }
}

void TerminalEngineView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    applyViewportGrid();
    placeFindBar();
}

// While hidden the view neither resized the engine nor copied its rows, so both are caught up
// here.
void TerminalEngineView::showEvent(QShowEvent *event)
{
    QAbstractScrollArea::showEvent(event);
    applyViewportGrid();
    invalidateAll();
}

// Shift, Alt and Control are carried over; Qt's other modifiers, such as Meta and the keypad flag,
// are dropped.
int TerminalEngineView::engineModifiers(Qt::KeyboardModifiers modifiers)
{
    int out = TerminalModifier::none;
    if (modifiers & Qt::ShiftModifier)
        out |= TerminalModifier::shift;
    if (modifiers & Qt::AltModifier)
        out |= TerminalModifier::alt;
    if (modifiers & Qt::ControlModifier)
        out |= TerminalModifier::control;
    return out;
}

// The view's own combinations are tested first, then the key is offered to the program through
// sendKey, and what neither takes goes to the base class.
void TerminalEngineView::keyPressEvent(QKeyEvent *event)
{
    if (!m_engine)
        return;
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    if (mods == (Qt::ControlModifier | Qt::ShiftModifier)) {
        switch (event->key()) {
        case Qt::Key_C: copySelection(); return;
        case Qt::Key_V: paste(); return;
        case Qt::Key_F: showFindBar(); return;
        default: break;
        }
    }
    // The keyboard's way to the primary selection, as in xterm and Konsole.
    if (mods == Qt::ShiftModifier && event->key() == Qt::Key_Insert) {
        pastePrimarySelection();
        return;
    }
    if (mods == Qt::ShiftModifier && (event->key() == Qt::Key_PageUp || event->key() == Qt::Key_PageDown)) {
        // True means that the page key has been dealt with and the scroll bar must not move as
        // well.
        if (scrollPage(event->key() == Qt::Key_PageUp))
            return;
        QScrollBar *bar = verticalScrollBar();
        // The bar limits the value to its range, and the change arrives in scrollContentsBy, which
        // redraws and decides whether the view follows the output again.
        bar->setValue(bar->value() + (event->key() == Qt::Key_PageUp ? -1 : 1) * bar->pageStep());
        return;
    }
    if (sendKey(event)) {
        // Typing brings a scrolled view back to the live screen. A key that sent nothing, such as
        // Shift pressed alone, leaves it in place.
        if (!isScrolledToBottom())
            scrollToBottom();
        return;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

// Named keys are tried first, then characters with Control or Alt, then plain text. Returns false
// when the event had nothing to send.
bool TerminalEngineView::sendKey(QKeyEvent *event)
{
    int mods = engineModifiers(event->modifiers());
    std::optional<TerminalKey> key;
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: key = TerminalKey::enter; break;
    case Qt::Key_Tab: key = TerminalKey::tab; break;
    // Qt reports Shift+Tab as a key of its own; it is turned back into Tab with Shift set.
    case Qt::Key_Backtab:
        key = TerminalKey::tab;
        mods |= TerminalModifier::shift;
        break;
    case Qt::Key_Backspace: key = TerminalKey::backspace; break;
    case Qt::Key_Escape: key = TerminalKey::escape; break;
    case Qt::Key_Up: key = TerminalKey::up; break;
    case Qt::Key_Down: key = TerminalKey::down; break;
    case Qt::Key_Left: key = TerminalKey::left; break;
    case Qt::Key_Right: key = TerminalKey::right; break;
    case Qt::Key_Insert: key = TerminalKey::insert; break;
    case Qt::Key_Delete: key = TerminalKey::deleteKey; break;
    case Qt::Key_Home: key = TerminalKey::home; break;
    case Qt::Key_End: key = TerminalKey::end; break;
    case Qt::Key_PageUp: key = TerminalKey::pageUp; break;
    case Qt::Key_PageDown: key = TerminalKey::pageDown; break;
    default:
        // Relies on the engine's function keys being numbered in sequence from f1, so that F5 is
        // f1 + 4.
        if (event->key() >= Qt::Key_F1 && event->key() <= Qt::Key_F12)
            key = TerminalKey(int(TerminalKey::f1) + (event->key() - Qt::Key_F1));
        break;
    }
    if (key) {
        m_engine->sendKey(*key, mods);
        return true;
    }
    const QString text = event->text();
    if (mods & (TerminalModifier::control | TerminalModifier::alt)) {
        // Control and Alt act on the key's Latin character, so Ctrl-C is ETX whatever the
        // layout gives as text.
        const int code = event->key();
        if (code >= 0x20 && code <= 0x7e) {
            char32_t character = char32_t(code);
            // Qt gives letter keys their capital's code whatever the Shift state: Ctrl+C arrives
            // as 67 and is sent as 99, 'c', while with Shift held it stays 'C'.
            if (code >= 'A' && code <= 'Z' && !(mods & TerminalModifier::shift))
                character += 'a' - 'A';
            m_engine->sendCharacter(character, mods);
            return true;
        }
        if (text.isEmpty())
            return false;
        // The text already shows the effect of Shift, so that modifier is not sent a second time.
        for (const char32_t c : text.toUcs4())
            m_engine->sendCharacter(c, mods & ~TerminalModifier::shift);
        return true;
    }
    if (text.isEmpty())
        return false;
    m_engine->sendText(text);
    return true;
}

void TerminalEngineView::inputMethodEvent(QInputMethodEvent *event)
{
    // Only committed text is sent; text still being composed is neither sent nor drawn here.
    if (m_engine && !event->commitString().isEmpty())
        m_engine->sendText(event->commitString());
    event->accept();
}

QVariant TerminalEngineView::inputMethodQuery(Qt::InputMethodQuery query) const
{
    if (query == Qt::ImCursorRectangle && m_engine) {
        const QRect cell(m_engine->cursorColumn() * m_cellSize.width(), m_engine->cursorRow() * m_cellSize.height(),
                         m_cellSize.width(), m_cellSize.height());
        // Qt expects the rectangle relative to the view, while the cell is reckoned from the
        // viewport's corner.
        return cell.translated(viewport()->pos());
    }
    if (query == Qt::ImEnabled)
        return true;
    return QAbstractScrollArea::inputMethodQuery(query);
}

// Column and row count from 0, and points outside the viewport give the nearest edge cell, which
// dragging past an edge relies on. Without an engine the grid counts as a single cell.
QPoint TerminalEngineView::cellAtViewportPoint(const QPointF &point) const
{
    const int columns = m_engine ? m_engine->columns() : 1;
    const int rows = m_engine ? m_engine->rows() : 1;
    return QPoint(std::clamp(int(point.x() / m_cellSize.width()), 0, columns - 1),
                  std::clamp(int(std::floor(point.y() / m_cellSize.height())), 0, rows - 1));
}

TerminalBufferPoint TerminalEngineView::bufferPointAt(const QPointF &point) const
{
    const QPoint cell = cellAtViewportPoint(point);
    return {topLine() + cell.y(), cell.x()};
}

void TerminalEngineView::mousePressEvent(QMouseEvent *event)
{
    if (!m_engine)
        return;
    // Positions are reckoned on the screen as it is now, which may have let lines go
    // since the last frame.
    followDroppedLines();
    setFocus(Qt::MouseFocusReason);
    if (isMouseReportingActive() && !(event->modifiers() & Qt::ShiftModifier)) {
        // Other buttons give 0: they are not reported, but the view does not act on them either
        // while the program has the mouse.
        const int button = event->button() == Qt::LeftButton ? 1 : event->button() == Qt::MiddleButton ? 2
                         : event->button() == Qt::RightButton ? 3 : 0;
        if (button) {
            const QPoint cell = cellAtViewportPoint(event->position());
            m_engine->sendMouseButton(button, true, cell.x(), cell.y(), engineModifiers(event->modifiers()));
            // Remembered so that motion and the release go to the program as part of the same
            // press.
            m_reportedButton = button;
        }
        return;
    }
    if (event->button() == Qt::MiddleButton) {
        pastePrimarySelection();
        return;
    }
    if (event->button() != Qt::LeftButton)
        return;
    const TerminalBufferPoint point = bufferPointAt(event->position());
    m_selectionAnchor = point;
    m_dragged = false;
    // Qt has no event for a third click, so a press soon enough after a double click counts as one
    // and selects the whole line.
    const bool tripleClick = QDateTime::currentMSecsSinceEpoch() - m_lastDoubleClick
                          < QApplication::doubleClickInterval();
    if (tripleClick) {
        m_selectBy = SelectBy::line;
        setSelection(TerminalBufferRange{{point.line, 0}, {point.line, m_engine->columns() - 1}});
        return;
    }
    m_selectBy = SelectBy::cell;
    // Tested first because clearing redraws the whole view, which a click with nothing selected
    // does not need.
    if (m_selection)
        setSelection(std::nullopt);
}

void TerminalEngineView::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (!m_engine || event->button() != Qt::LeftButton
        || (isMouseReportingActive() && !(event->modifiers() & Qt::ShiftModifier))) {
        // Qt sends this event in place of the second press, so it is passed on as a press; a
        // program tracking the mouse would otherwise miss every second click.
        mousePressEvent(event);
        return;
    }
    followDroppedLines();
    const TerminalBufferPoint point = bufferPointAt(event->position());
    m_selectionAnchor = point;
    m_selectBy = SelectBy::word;
    m_lastDoubleClick = QDateTime::currentMSecsSinceEpoch();
    // The anchor stays at the clicked cell and not at the word's start, so a drag that follows can
    // grow the selection by words in either direction.
    setSelection(TerminalSelection::wordAt(m_engine->screen(), point));
}

void TerminalEngineView::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_engine)
        return;
    followDroppedLines();
    // A program that tracks drags or every move gets one report per cell entered.
    if (isMouseReportingActive() && (m_reportedButton || !(event->modifiers() & Qt::ShiftModifier))) {
        const QPoint cell = cellAtViewportPoint(event->position());
        // The cell is noted only when the engine returns true, so a motion it declined is offered
        // again on the next move within the same cell.
        if (cell != m_lastMotionCell
            && m_engine->sendMouseMotion(m_reportedButton, cell.x(), cell.y(), engineModifiers(event->modifiers())))
            m_lastMotionCell = cell;
        return;
    }
    if (m_reportedButton || !(event->buttons() & Qt::LeftButton) || !m_selectionAnchor)
        return;
    // Dragging past the top or bottom edge scrolls the scrollback a line at a time.
    QScrollBar *bar = verticalScrollBar();
    // The bar is moved before the point is worked out, so the point, held to the edge row, already
    // lies on the line just scrolled in.
    if (event->position().y() < 0)
        bar->setValue(bar->value() - 1);
    else if (event->position().y() > viewport()->height())
        bar->setValue(bar->value() + 1);
    const TerminalBufferPoint point = bufferPointAt(event->position());
    // The anchor may lie after the pointer when dragging upwards; ordering the two keeps the start
    // of the range before its end.
    TerminalBufferPoint start = std::min(*m_selectionAnchor, point);
    TerminalBufferPoint end = std::max(*m_selectionAnchor, point);
    // Small movements inside the pressed cell select nothing. Once the drag has left that cell,
    // coming back selects the single cell.
    if (m_selectBy == SelectBy::cell && start == end && !m_dragged)
        return;
    m_dragged = true;
    // Both ends grow to whole words, so the word first clicked stays selected whichever way the
    // pointer goes.
    if (m_selectBy == SelectBy::word) {
        start = TerminalSelection::wordAt(m_engine->screen(), start).start;
        end = TerminalSelection::wordAt(m_engine->screen(), end).end;
    } else if (m_selectBy == SelectBy::line) {
        start.column = 0;
        end.column = m_engine->columns() - 1;
    }
    setSelection(TerminalBufferRange{start, end});
}

void TerminalEngineView::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_engine)
        return;
    // Goes by the remembered button and not by the mouse mode, so a press the program was told of
    // gets its release even if reporting was switched off in between.
    if (m_reportedButton) {
        const QPoint cell = cellAtViewportPoint(event->position());
        m_engine->sendMouseButton(m_reportedButton, false, cell.x(), cell.y(), engineModifiers(event->modifiers()));
        m_reportedButton = 0;
        return;
    }
    // What the mouse selects becomes the primary selection, as in any X terminal, so that
    // a middle click here or in another program pastes it; a plain click selects nothing.
    followDroppedLines();
    if (event->button() == Qt::LeftButton && m_selection && (m_dragged || m_selectBy != SelectBy::cell)) {
        QClipboard *clipboard = QGuiApplication::clipboard();
        const QString text = selectedText();
        if (clipboard->supportsSelection() && !text.isEmpty())
            clipboard->setText(text, QClipboard::Selection);
    }
}

void TerminalEngineView::focusInEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusInEvent(event);
    if (m_engine)
        m_engine->sendFocus(true);
    // No cell changes with focus, but the refresh finds the cursor's focused state different and
    // redraws its row.
    scheduleRefresh();
}

void TerminalEngineView::focusOutEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusOutEvent(event);
    if (m_engine)
        m_engine->sendFocus(false);
    scheduleRefresh();
}

// The base class is not called, as no pixels are shifted: refreshNow sees a new top line and
// redraws the rows. Changes the view makes itself are ignored.
void TerminalEngineView::scrollContentsBy(int, int)
{
    if (m_updatingScrollBar || !m_engine)
        return;
    // Scrolling up stops the view from following the output, and reaching the end starts it again.
    m_stickToBottom = verticalScrollBar()->value() >= m_engine->screen().displayOffset();
    refreshNow();
}

// False tells Qt that the focus has not moved, so Tab is delivered to keyPressEvent like other
// keys.
bool TerminalEngineView::focusNextPrevChild(bool)
{
    // Tab and Shift-Tab belong to the program.
    return false;
}

#include "moc_TerminalEngineView.cpp"
