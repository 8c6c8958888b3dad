#pragma once
// The widget that shows one TerminalEngine: draws its cells and cursor, scrolls its
// scrollback, selects, copies, finds, and turns keys, clicks and pastes into the engine's
// input. It attaches to an engine it does not own and may come and go while the engine
// keeps running; an owner with more to do (routing, reports, overlays) subclasses it.

#include "TerminalEngine.h"
#include "TerminalScreen.h"
#include "TerminalSelection.h"

#include <QAbstractScrollArea>
#include <QColor>
#include <QElapsedTimer>
#include <QFont>
#include <QList>
#include <QPointer>

#include <optional>
#include <vector>

class QLineEdit;
class QTimer;
class TerminalEngine;

class TerminalEngineView : public QAbstractScrollArea
{
    Q_OBJECT
public:
    explicit TerminalEngineView(TerminalEngine *engine, QWidget *parent = nullptr);
    ~TerminalEngineView() override;

    // None once the engine is gone.
    TerminalEngine *engine() const { return m_engine; }

    void setTerminalFont(const QFont &font);
    QFont terminalFont() const { return m_font; }
    // One cell in device-independent pixels (whole numbers).
    QSize cellSize() const { return m_cellSize; }
    void setBackgroundColor(const QColor &colour);
    void setForegroundColor(const QColor &colour);
    void setCursorColor(const QColor &colour);
    void setSelectionColor(const QColor &colour);
    void setAnsiPalette(const QList<QColor> &colours);
    QColor backgroundColor() const { return m_background; }
    QColor foregroundColor() const { return m_foreground; }
    QColor cursorColor() const { return m_cursorColour; }
    QColor selectionColor() const { return m_selectionColour; }
    // The colour a cell's colour stands for, defaults and palette applied.
    QColor colorOf(const TerminalColor &colour, bool foreground) const;

    // Whether a program that tracks the mouse gets clicks and the wheel (else the view
    // selects as usual).
    bool allowMouseReporting() const { return m_allowMouseReporting; }
    void setAllowMouseReporting(bool allow) { m_allowMouseReporting = allow; }
    // The program tracks clicks (xterm 1000, 1002, 1003) and the view lets it.
    bool isMouseReportingActive() const;

    // Columns and rows that fit the viewport.
    QSize gridForViewport() const;

    // Buffer line shown in the top row; the screen starts at the engine's displayOffset.
    int topLine() const;
    bool isScrolledToBottom() const;
    void scrollToBottom();

    std::optional<TerminalBufferRange> selection() const { return m_selection; }
    void setSelection(const std::optional<TerminalBufferRange> &range);
    QString selectedText() const;
    // The Edit menu's Select All: every line the buffer holds, scrollback included.
    void selectAll();
    void copySelection();
    // Ctrl+Shift+V and the Edit menu's Paste: the clipboard's text through the engine's
    // paste.
    virtual void paste();
    // A middle click or Shift+Insert: X11's primary selection, the text last selected anywhere.
    void pastePrimarySelection();

    void showFindBar();
    // Selects the next match above (backwards) or below the current one and shows it.
    bool find(const QString &text, bool backwards);

    // Rows repainted since the view was created: lets tests and the benchmark see that
    // only damaged rows are drawn.
    qint64 paintedRowCount() const { return m_paintedRows; }

public Q_SLOTS:
    // The screen may have changed: drawn on the next pass of the event loop when nothing
    // was drawn within the last frame, else at the next frame.
    void scheduleRefresh();
    // Compares the screen with what is drawn and repaints the rows that differ, now.
    void refreshNow();

protected:
    // Asked with the grid that fits the viewport after a size change; the default resizes
    // the engine. Subclasses route it through the owner's resize path.
    virtual void applyGridSize(int columns, int rows);
    // Shift+PgUp/PgDn: true when the subclass scrolled a page itself, else the engine's
    // scrollback moves a page.
    virtual bool scrollPage(bool up) { Q_UNUSED(up); return false; }

    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool focusNextPrevChild(bool next) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

    // The cell under a viewport point, clamped into the grid (screen rows, not buffer).
    QPoint cellAtViewportPoint(const QPointF &point) const;
    // Modifier bits of the engine (1 shift, 2 alt, 4 control) from Qt's.
    static int engineModifiers(Qt::KeyboardModifiers modifiers);

private:
    struct PaintedCursor
    {
        int row = -1;
        int column = -1;
        bool focused = false;
        std::uint8_t shape = 0;
        friend bool operator==(const PaintedCursor &, const PaintedCursor &) = default;
    };

    void engineGone();
    void updateFontMetrics();
    void updateScrollBar();
    void invalidateAll();
    // Tells the engine the colours drawn, for the program's colour questions.
    void reportDrawnColors();
    // Keeps the lines scrolled back to and the selection on their text when the full
    // scrollback let go of its oldest lines.
    void followDroppedLines();
    void applyViewportGrid();
    void paintRow(QPainter &painter, int row);
    // Whether a cell joins the string of its neighbours of one look when drawn.
    bool runsWithNeighbours(int span, char32_t character);
    void paintCursor(QPainter &painter);
    bool sendKey(QKeyEvent *event);
    TerminalBufferPoint bufferPointAt(const QPointF &point) const;
    void placeFindBar();

    QPointer<TerminalEngine> m_engine;
    QFont m_font;
    QFont m_fonts[4]; // regular, bold, italic, bold italic
    QFont m_emojiFonts[4]; // the same faces with the colour emoji family first
    // Per character below U+2500: 1 when the terminal font draws it, 0 when a fallback
    // font must, -1 not asked yet. Reset with the font.
    std::vector<signed char> m_primaryDraws;
    QSize m_cellSize{8, 16};
    int m_ascent = 12;
    QColor m_background;
    QColor m_foreground;
    QColor m_cursorColour;
    QColor m_selectionColour;
    QList<QColor> m_palette;
    bool m_allowMouseReporting = true;

    // What the viewport shows: a copy of each drawn row, so a refresh repaints only the
    // rows whose cells changed and painting never races the parser.
    std::vector<std::vector<TerminalCell>> m_rows;
    std::vector<bool> m_rowSelected;
    int m_drawnTop = -1;
    int m_drawnColumns = 0;
    int m_drawnClusterGeneration = 0;
    PaintedCursor m_cursor;
    bool m_allDirty = true;
    QTimer *m_frameTimer = nullptr;
    QElapsedTimer m_sinceRefresh;
    bool m_stickToBottom = true;
    bool m_updatingScrollBar = false;
    qint64 m_droppedSeen = 0;
    bool m_dragged = false;
    qint64 m_paintedRows = 0;

    std::optional<TerminalBufferRange> m_selection;
    std::optional<TerminalBufferPoint> m_selectionAnchor;
    enum class SelectBy { cell, word, line } m_selectBy = SelectBy::cell;
    qint64 m_lastDoubleClick = 0;
    int m_reportedButton = 0;
    QPoint m_lastMotionCell{-1, -1};

    QLineEdit *m_findBar = nullptr;
};
