#pragma once
// Cells, lines and scrollback of one terminal, written by the engine's terminal state.
// The visible rows form a ring so a full-screen scroll costs one row, not a move of the
// whole grid. It knows nothing about fonts, pixels, widgets or the child process.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "TerminalScrollback.h"

#include <QByteArray>
#include <QString>

struct TerminalColor
{
    enum class Kind : std::uint8_t { defaultColor, indexed, rgb };
    Kind kind = Kind::defaultColor;
    std::uint8_t red = 0; // the palette index for indexed colours
    std::uint8_t green = 0;
    std::uint8_t blue = 0;

    static TerminalColor indexed(std::uint8_t index) { return {Kind::indexed, index, 0, 0}; }
    static TerminalColor rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {Kind::rgb, r, g, b}; }
    bool isDefault() const { return kind == Kind::defaultColor; }
    std::uint8_t index() const { return red; }
    friend bool operator==(const TerminalColor &, const TerminalColor &) = default;
};

// Style flags of a cell.
namespace TerminalStyle {
enum : std::uint16_t {
    bold = 1 << 0,
    dim = 1 << 1,
    italic = 1 << 2,
    underline = 1 << 3,
    blink = 1 << 4,
    inverse = 1 << 5,
    invisible = 1 << 6,
    crossedOut = 1 << 7,
};
}

struct TerminalPen
{
    TerminalColor foreground;
    TerminalColor background;
    std::uint16_t style = 0;
    friend bool operator==(const TerminalPen &, const TerminalPen &) = default;
};

struct TerminalCell
{
    // A code point, 0 for a cell never written, or (kClusterBit | n) for the n-th
    // multi-code-point cluster of the screen's cluster table.
    char32_t character = 0;
    TerminalPen pen;
    // 0 normal, 1 first column of a wide character, 2 its second column: a blank cell is
    // all zero bytes, so clearing a line is a memset.
    std::uint8_t span = 0;

    static constexpr char32_t kClusterBit = 0x80000000u;
    enum : std::uint8_t { normal = 0, wideHead = 1, wideTail = 2 };
    // Display width: 2 for the first column of a wide character, 0 for its second, else 1.
    int width() const { return span == wideHead ? 2 : span == wideTail ? 0 : 1; }
    // Not written out by the snapshot: never written, default background, and no style
    // that shows on an empty cell.
    bool isBlank() const
    {
        return character == 0 && pen.background.isDefault()
            && !(pen.style & (TerminalStyle::inverse | TerminalStyle::underline | TerminalStyle::crossedOut));
    }
};

struct TerminalLine
{
    // Empty until something is written: a line never written (or erased to the default
    // background) holds no cells, so an idle terminal costs almost nothing. Visible lines
    // otherwise hold exactly one cell per column; scrollback lines only their used width.
    std::vector<TerminalCell> cells;
    // Every cell from this column on is still all zero bytes: how far the line was
    // written since it was last cleared. It may overstate (a cell written, then erased)
    // but never understates, so scrollback and clearing stop here instead of scanning
    // or wiping the whole width.
    int written = 0;
    // The program's text ran past the last column into the next line.
    bool wrapped = false;

    void markWritten(int end)
    {
        if (end > written)
            written = end;
    }
};

// A cell position on the visible screen, 0-based.
struct TerminalPosition
{
    int column = 0;
    int row = 0;
    friend bool operator==(const TerminalPosition &, const TerminalPosition &) = default;
};

class TerminalScreen
{
public:
    TerminalScreen(int columns, int rows, int scrollbackLimit);

    int columns() const { return m_columns; }
    int rows() const { return m_rows; }
    bool isAlternateActive() const { return m_alternateActive; }

    // Row 0 is the top of the visible screen of the active buffer.
    TerminalLine &line(int row) { return active().lines[ringIndex(active(), row)]; }
    const TerminalLine &line(int row) const { return active().lines[ringIndex(active(), row)]; }
    // The cells of a visible row, made full width (blank) on first use.
    TerminalCell *cells(int row);

    // Scrollback of the normal buffer, 0 = oldest. The alternate buffer has none.
    int scrollbackCount() const { return m_scrollback.count(); }
    TerminalLine scrollbackLine(int index) const;
    int scrollbackLimit() const { return m_scrollback.limit(); }
    // Oldest lines the scrollback has let go of so far, at its limit or cleared by the
    // program: a view holding buffer line numbers moves them up by as many as were let go
    // since it last looked.
    qint64 droppedScrollbackLines() const { return m_scrollback.droppedCount() + m_clearedLines; }
    // Lines of the active buffer counted from its oldest scrollback line: what a
    // snapshot calls buffer lines; the screen starts at displayOffset().
    int displayOffset() const { return m_alternateActive ? 0 : scrollbackCount(); }
    TerminalLine bufferLine(int index) const;

    // Moves rows [top, bottom) up (scrollUp) or down by n whole rows, blanking what is
    // uncovered with the background. Lines leaving the top of the normal buffer (of the
    // screen or of a region, as tmux keeps them) go to scrollback unless they were deleted.
    void scrollUp(int top, int bottom, int n, const TerminalColor &background, bool intoScrollback = true);
    void scrollDown(int top, int bottom, int n, const TerminalColor &background);
    // Blanks columns [left, right) of a row; a wide character cut in two goes whole.
    void erase(int row, int left, int right, const TerminalColor &background);
    // Inserts (shifting right, up to column `right`) or deletes (shifting left) blank
    // cells at a column.
    void insertCells(int row, int column, int count, int right, const TerminalColor &background);
    void deleteCells(int row, int column, int count, int right, const TerminalColor &background);
    // Blanks the half of a wide character that lost its other half at the boundary
    // between column - 1 and column.
    void repairWide(int row, int column);

    // Resizes the active buffer: the height first (lines below the cursor go before
    // lines go into scrollback; growing brings scrollback back), then the width, where
    // the normal buffer re-wraps the lines the program's text wrapped. `cursor` follows
    // its content; its column may be one past the last (waiting to wrap), before and after. The normal buffer, while the alternate one is shown, keeps its size
    // until it comes back.
    void resize(int columns, int rows, TerminalPosition &cursor);
    // Switches buffers. The alternate buffer starts blank every time; leaving it frees it
    // and brings the normal buffer to the current size, moving `normalCursor` with it.
    void setAlternateActive(bool active, TerminalPosition &normalCursor);
    void clearScrollback();
    // What scrollback holds now stays there when the screen grows: lines a clear moved
    // out of sight are history, not screen rows waiting to come back.
    void settleScrollback() { m_returnable = 0; }

    // Text of one visible row, trailing blanks trimmed; never-written cells read as blanks.
    QString rowText(int row) const;
    static QString lineText(const TerminalLine &line, const TerminalScreen &screen);
    // The normal buffer (scrollback then screen) as UTF-8, lines joined by line feeds.
    QByteArray normalBufferText() const;

    // A cell's character for a cluster of code points (bounded table of interned
    // clusters; a single code point is its own character).
    char32_t internCluster(const char32_t *codePoints, int count);
    std::u32string clusterOf(char32_t character) const;
    // Appends the UTF-8 of one cell's character (nothing for 0).
    void appendCellUtf8(std::string &out, char32_t character) const;
    // Changes when the cluster table was compacted and cluster characters renumbered:
    // a copy of cells taken before then must be read again.
    int clusterGeneration() const { return m_clusterGeneration; }

    // Bytes held by cells, lines, scrollback and clusters, for the benchmarks.
    std::size_t memoryUsage() const;

private:
    struct Buffer
    {
        std::vector<TerminalLine> lines;
        int top = 0; // ring start: lines[top] is screen row 0
        int columns = 0;
        int rows = 0;
    };

    Buffer &active() { return m_alternateActive ? m_alternate : m_primary; }
    const Buffer &active() const { return m_alternateActive ? m_alternate : m_primary; }
    static std::size_t ringIndex(const Buffer &buffer, int row)
    {
        int i = buffer.top + row;
        return std::size_t(i >= buffer.rows ? i - buffer.rows : i);
    }
    void clearLine(TerminalLine &line, const TerminalColor &background) const;
    void pushScrollback(const TerminalLine &line);
    void resizeBuffer(Buffer &buffer, int columns, int rows, TerminalPosition &cursor, bool history);
    void compactClusters();
    TerminalScrollback::ClusterReader clusterReader() const;
    TerminalScrollback::ClusterWriter clusterWriter() const;

    int m_columns;
    int m_rows;
    bool m_alternateActive = false;
    Buffer m_primary;
    Buffer m_alternate;
    TerminalScrollback m_scrollback;
    // How many of the newest scrollback lines left the screen by scrolling or shrinking,
    // and so come back when it grows (never more than scrollback holds).
    int m_returnable = 0;
    qint64 m_clearedLines = 0;
    // Decoding scrollback interns clusters, so the table changes under const readers.
    mutable std::vector<std::u32string> m_clusters;
    mutable std::unordered_map<std::u32string, char32_t> m_clusterIndex;
    int m_clusterGeneration = 0;
};
