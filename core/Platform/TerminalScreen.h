#pragma once
// Cells, lines and scrollback of one terminal, written by the engine's parser. The visible
// rows form a ring so a full-screen scroll costs one row, not a move of the whole grid.
// It knows nothing about fonts, pixels, widgets or the child process.

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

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

// Style flags of a cell. Dim and invisible are kept for completeness of the snapshot's
// attribute set; libvterm 0.1.4's pen never reports them.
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
    std::vector<TerminalCell> cells;
    // The program's text ran past the last column into the next line.
    bool wrapped = false;
};

class TerminalScreen
{
public:
    TerminalScreen(int columns, int rows, int scrollbackLimit);

    int columns() const { return m_columns; }
    int rows() const { return m_rows; }
    bool isAlternateActive() const { return m_alternateActive; }

    // Row 0 is the top of the visible screen of the active buffer.
    TerminalLine &line(int row) { return active().lines[ringIndex(row)]; }
    const TerminalLine &line(int row) const { return active().lines[ringIndex(row)]; }

    // Scrollback of the normal buffer, 0 = oldest. The alternate buffer has none.
    int scrollbackCount() const { return int(m_scrollback.size()); }
    const TerminalLine &scrollbackLine(int index) const { return m_scrollback[std::size_t(index)]; }
    int scrollbackLimit() const { return m_scrollbackLimit; }
    // Lines of the active buffer counted from its oldest scrollback line: what a
    // snapshot calls buffer lines; the screen starts at displayOffset().
    int displayOffset() const { return m_alternateActive ? 0 : scrollbackCount(); }
    const TerminalLine &bufferLine(int index) const;

    // Writes one glyph (code points of one cluster) at a cell with the pen.
    void putGlyph(int row, int column, const std::uint32_t *chars, int count, int width,
                  const TerminalPen &pen);
    // Scrolls a rectangle [top, bottom) x [left, right) up by `down` rows (down < 0:
    // down) and left by `right` columns, blanking what is uncovered with the pen's
    // background. A full-screen scroll of the normal buffer moves lines into scrollback.
    void scrollRect(int top, int bottom, int left, int right, int down, int rightward,
                    const TerminalColor &background);
    void moveRect(int destTop, int destLeft, int srcTop, int srcBottom, int srcLeft, int srcRight);
    void erase(int top, int bottom, int left, int right, const TerminalColor &background);
    // Returns how many rows the content (and so the cursor) moved down: positive when
    // lines came back from scrollback, negative when lines went into it.
    int resize(int columns, int rows, int cursorRow);
    void setAlternateActive(bool active);
    void clearScrollback();

    // Text of one visible row, trailing blanks trimmed; never-written cells read as blanks.
    QString rowText(int row) const;
    static QString lineText(const TerminalLine &line, const TerminalScreen &screen);
    // The normal buffer (scrollback then screen) as UTF-8, lines joined by line feeds.
    QByteArray normalBufferText() const;
    // Appends the UTF-8 of one cell's character (nothing for 0).
    void appendCellUtf8(std::string &out, char32_t character) const;
    std::u32string clusterOf(char32_t character) const;

    // Bytes held by cells and lines, for the memory figure of the benchmark.
    std::size_t memoryUsage() const;

private:
    struct Buffer
    {
        std::vector<TerminalLine> lines;
        int top = 0; // ring start: lines[top] is screen row 0
    };

    Buffer &active() { return m_alternateActive ? m_alternate : m_primary; }
    const Buffer &active() const { return m_alternateActive ? m_alternate : m_primary; }
    int ringIndex(int row) const
    {
        int i = active().top + row;
        return i >= m_rows ? i - m_rows : i;
    }
    void blankLine(TerminalLine &line, const TerminalColor &background) const;
    static void fillBlank(TerminalCell *cells, std::size_t count, const TerminalColor &background);
    void pushScrollback(TerminalLine &line);
    void resizeBuffer(Buffer &buffer, int columns, int rows, int cursorRow, bool keepHistory, int &moved);
    char32_t internCluster(const std::uint32_t *chars, int count);

    int m_columns;
    int m_rows;
    int m_scrollbackLimit;
    bool m_alternateActive = false;
    Buffer m_primary;
    Buffer m_alternate;
    std::deque<TerminalLine> m_scrollback;
    std::vector<std::u32string> m_clusters;
    std::unordered_map<std::u32string, char32_t> m_clusterIndex;
};
