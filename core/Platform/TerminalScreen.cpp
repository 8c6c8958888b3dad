#include "Platform/TerminalScreen.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace {
const TerminalLine kEmptyLine;

void appendUtf8(std::string &out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        if (c >= 0xD800 && c <= 0xDFFF)
            c = 0xFFFD;
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x110000) {
        out.push_back(char(0xF0 | (c >> 18)));
        out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        appendUtf8(out, 0xFFFD);
    }
}

// Clusters are interned so a cell stays fixed-size; the table is bounded so that a
// program printing endless distinct combining sequences cannot grow it without limit.
constexpr std::size_t kMaxClusters = 1 << 16;
}

TerminalScreen::TerminalScreen(int columns, int rows, int scrollbackLimit)
    : m_columns(std::max(1, columns))
    , m_rows(std::max(1, rows))
    , m_scrollbackLimit(std::max(0, scrollbackLimit))
{
    for (Buffer *buffer : {&m_primary, &m_alternate}) {
        buffer->lines.resize(std::size_t(m_rows));
        for (TerminalLine &line : buffer->lines)
            line.cells.assign(std::size_t(m_columns), TerminalCell{});
    }
}

const TerminalLine &TerminalScreen::bufferLine(int index) const
{
    const int history = m_alternateActive ? 0 : scrollbackCount();
    if (index < 0)
        return kEmptyLine;
    if (index < history)
        return m_scrollback[std::size_t(index)];
    if (index - history < m_rows)
        return line(index - history);
    return kEmptyLine;
}

void TerminalScreen::blankLine(TerminalLine &line, const TerminalColor &background) const
{
    line.cells.resize(std::size_t(m_columns));
    fillBlank(line.cells.data(), std::size_t(m_columns), background);
    line.wrapped = false;
}

void TerminalScreen::fillBlank(TerminalCell *cells, std::size_t count, const TerminalColor &background)
{
    static_assert(std::is_trivially_copyable_v<TerminalCell>);
    if (background.isDefault()) {
        std::memset(static_cast<void *>(cells), 0, count * sizeof(TerminalCell));
        return;
    }
    TerminalCell blank;
    blank.pen.background = background;
    std::fill(cells, cells + count, blank);
}

char32_t TerminalScreen::internCluster(const std::uint32_t *chars, int count)
{
    std::u32string key(reinterpret_cast<const char32_t *>(chars), std::size_t(count));
    auto it = m_clusterIndex.find(key);
    if (it != m_clusterIndex.end())
        return it->second;
    if (m_clusters.size() >= kMaxClusters)
        return chars[0];
    const char32_t id = TerminalCell::kClusterBit | char32_t(m_clusters.size());
    m_clusters.push_back(key);
    m_clusterIndex.emplace(std::move(key), id);
    return id;
}

std::u32string TerminalScreen::clusterOf(char32_t character) const
{
    if (character & TerminalCell::kClusterBit) {
        const std::size_t index = character & ~TerminalCell::kClusterBit;
        return index < m_clusters.size() ? m_clusters[index] : std::u32string();
    }
    return character ? std::u32string(1, character) : std::u32string();
}

void TerminalScreen::appendCellUtf8(std::string &out, char32_t character) const
{
    if (character & TerminalCell::kClusterBit) {
        for (char32_t c : clusterOf(character))
            appendUtf8(out, c);
    } else if (character) {
        appendUtf8(out, character);
    }
}

void TerminalScreen::putGlyph(int row, int column, const std::uint32_t *chars, int count, int width,
                              const TerminalPen &pen)
{
    if (row < 0 || row >= m_rows || column < 0 || column >= m_columns || count <= 0)
        return;
    std::vector<TerminalCell> &cells = line(row).cells;
    TerminalCell &cell = cells[std::size_t(column)];
    // Writing over either half of a wide character leaves the other half blank.
    if (cell.span == TerminalCell::wideTail && column > 0)
        cells[std::size_t(column - 1)] = TerminalCell{0, cells[std::size_t(column - 1)].pen, TerminalCell::normal};
    if (cell.span == TerminalCell::wideHead && width < 2 && column + 1 < m_columns)
        cells[std::size_t(column + 1)] = TerminalCell{0, cells[std::size_t(column + 1)].pen, TerminalCell::normal};
    cell.character = count == 1 ? char32_t(chars[0]) : internCluster(chars, count);
    cell.pen = pen;
    cell.span = width >= 2 ? TerminalCell::wideHead : TerminalCell::normal;
    if (width == 2 && column + 1 < m_columns) {
        TerminalCell &next = cells[std::size_t(column + 1)];
        if (next.span == TerminalCell::wideHead && column + 2 < m_columns)
            cells[std::size_t(column + 2)] = TerminalCell{0, next.pen, TerminalCell::normal};
        next = TerminalCell{0, pen, TerminalCell::wideTail};
    }
}

void TerminalScreen::pushScrollback(TerminalLine &line)
{
    if (m_scrollbackLimit == 0)
        return;
    std::size_t used = line.cells.size();
    while (used > 0 && line.cells[used - 1].isBlank())
        --used;
    TerminalLine kept;
    kept.cells.assign(line.cells.begin(), line.cells.begin() + std::ptrdiff_t(used));
    kept.wrapped = line.wrapped;
    if (int(m_scrollback.size()) >= m_scrollbackLimit)
        m_scrollback.pop_front();
    m_scrollback.push_back(std::move(kept));
}

void TerminalScreen::scrollRect(int top, int bottom, int left, int right, int down, int rightward,
                                const TerminalColor &background)
{
    top = std::clamp(top, 0, m_rows);
    bottom = std::clamp(bottom, top, m_rows);
    left = std::clamp(left, 0, m_columns);
    right = std::clamp(right, left, m_columns);
    const int height = bottom - top;
    if (height == 0 || right == left || (down == 0 && rightward == 0))
        return;

    if (rightward == 0 && left == 0 && right == m_columns) {
        const int n = std::min(std::abs(down), height);
        Buffer &buffer = active();
        if (top == 0 && bottom == m_rows) {
            // The whole screen: rotate the ring; lines leaving the top of the normal
            // buffer go to scrollback.
            if (down > 0) {
                for (int i = 0; i < n; ++i) {
                    if (!m_alternateActive)
                        pushScrollback(line(i));
                    blankLine(line(i), background);
                }
                buffer.top = (buffer.top + n) % m_rows;
            } else {
                buffer.top = (buffer.top - n % m_rows + m_rows) % m_rows;
                for (int i = 0; i < n; ++i)
                    blankLine(line(i), background);
            }
            return;
        }
        // A scroll region: swap whole lines, no cell is copied.
        if (down > 0) {
            for (int i = top; i < bottom - n; ++i)
                std::swap(line(i), line(i + n));
            for (int i = bottom - n; i < bottom; ++i)
                blankLine(line(i), background);
        } else {
            for (int i = bottom - 1; i >= top + n; --i)
                std::swap(line(i), line(i - n));
            for (int i = top; i < top + n; ++i)
                blankLine(line(i), background);
        }
        return;
    }

    // Part of the width (insert/delete characters, left/right margins): move cells.
    int srcTop = top, srcBottom = bottom, destTop = top;
    int srcLeft = left, srcRight = right, destLeft = left;
    if (down >= 0) {
        srcTop = top + down;
    } else {
        srcBottom = bottom + down;
        destTop = top - down;
    }
    if (rightward >= 0) {
        srcLeft = left + rightward;
    } else {
        srcRight = right + rightward;
        destLeft = left - rightward;
    }
    if (srcBottom > srcTop && srcRight > srcLeft)
        moveRect(destTop, destLeft, srcTop, srcBottom, srcLeft, srcRight);
    if (down > 0)
        erase(std::max(top, bottom - down), bottom, left, right, background);
    else if (down < 0)
        erase(top, std::min(bottom, top - down), left, right, background);
    if (rightward > 0)
        erase(top, bottom, std::max(left, right - rightward), right, background);
    else if (rightward < 0)
        erase(top, bottom, left, std::min(right, left - rightward), background);
}

void TerminalScreen::moveRect(int destTop, int destLeft, int srcTop, int srcBottom, int srcLeft,
                              int srcRight)
{
    const int height = srcBottom - srcTop;
    const int width = srcRight - srcLeft;
    if (height <= 0 || width <= 0)
        return;
    if (srcTop < 0 || srcBottom > m_rows || destTop < 0 || destTop + height > m_rows || srcLeft < 0
        || srcRight > m_columns || destLeft < 0 || destLeft + width > m_columns)
        return;
    std::vector<TerminalCell> scratch;
    auto moveRow = [&](int i) {
        const auto &from = line(srcTop + i).cells;
        scratch.assign(from.begin() + srcLeft, from.begin() + srcRight);
        auto &to = line(destTop + i).cells;
        std::copy(scratch.begin(), scratch.end(), to.begin() + destLeft);
    };
    if (destTop <= srcTop) {
        for (int i = 0; i < height; ++i)
            moveRow(i);
    } else {
        for (int i = height - 1; i >= 0; --i)
            moveRow(i);
    }
}

void TerminalScreen::erase(int top, int bottom, int left, int right, const TerminalColor &background)
{
    top = std::clamp(top, 0, m_rows);
    bottom = std::clamp(bottom, top, m_rows);
    left = std::clamp(left, 0, m_columns);
    right = std::clamp(right, left, m_columns);
    for (int row = top; row < bottom; ++row) {
        TerminalLine &l = line(row);
        fillBlank(l.cells.data() + left, std::size_t(right - left), background);
        if (right == m_columns)
            l.wrapped = false;
    }
}

void TerminalScreen::clearScrollback()
{
    m_scrollback.clear();
}

void TerminalScreen::setAlternateActive(bool activeNow)
{
    m_alternateActive = activeNow;
}

// Height changes follow tmux: shrinking first drops the lines below the cursor, then
// moves lines from the top into scrollback; growing brings scrollback lines back before
// adding blank lines. Widths are cut or padded; lines are not re-wrapped.
void TerminalScreen::resizeBuffer(Buffer &buffer, int columns, int rows, int cursorRow, bool keepHistory,
                                  int &moved)
{
    std::rotate(buffer.lines.begin(), buffer.lines.begin() + buffer.top, buffer.lines.end());
    buffer.top = 0;
    std::vector<TerminalLine> &lines = buffer.lines;
    const int oldRows = int(lines.size());
    moved = 0;
    cursorRow = std::clamp(cursorRow, 0, oldRows - 1);
    if (rows < oldRows) {
        int needed = oldRows - rows;
        const int below = std::min(needed, oldRows - 1 - cursorRow);
        lines.erase(lines.end() - below, lines.end());
        needed -= below;
        for (int i = 0; i < needed; ++i) {
            if (keepHistory)
                pushScrollback(lines[std::size_t(i)]);
        }
        lines.erase(lines.begin(), lines.begin() + needed);
        moved = -needed;
    } else if (rows > oldRows) {
        int needed = rows - oldRows;
        if (keepHistory) {
            const int back = std::min(needed, scrollbackCount());
            for (int i = 0; i < back; ++i) {
                lines.insert(lines.begin(), std::move(m_scrollback.back()));
                m_scrollback.pop_back();
            }
            moved = back;
            needed -= back;
        }
        lines.resize(lines.size() + std::size_t(needed));
    }
    for (TerminalLine &l : lines) {
        const std::size_t old = l.cells.size();
        l.cells.resize(std::size_t(columns));
        if (std::size_t(columns) < old && columns > 0 && l.cells.back().span == TerminalCell::wideHead)
            l.cells.back() = TerminalCell{0, l.cells.back().pen, TerminalCell::normal};
        if (std::size_t(columns) != old)
            l.wrapped = false;
    }
}

int TerminalScreen::resize(int columns, int rows, int cursorRow)
{
    columns = std::max(1, columns);
    rows = std::max(1, rows);
    if (columns == m_columns && rows == m_rows)
        return 0;
    int movedPrimary = 0, movedAlternate = 0;
    // The inactive buffer keeps its content at the top; only the active one follows the
    // cursor.
    resizeBuffer(m_primary, columns, rows, m_alternateActive ? m_rows - 1 : cursorRow, true, movedPrimary);
    resizeBuffer(m_alternate, columns, rows, m_alternateActive ? cursorRow : m_rows - 1, false,
                 movedAlternate);
    m_columns = columns;
    m_rows = rows;
    return m_alternateActive ? movedAlternate : movedPrimary;
}

QString TerminalScreen::lineText(const TerminalLine &line, const TerminalScreen &screen)
{
    std::string out;
    out.reserve(line.cells.size());
    for (const TerminalCell &cell : line.cells) {
        if (cell.span == TerminalCell::wideTail)
            continue;
        if (cell.character == 0)
            out.push_back(' ');
        else
            screen.appendCellUtf8(out, cell.character);
    }
    std::size_t end = out.size();
    while (end > 0 && out[end - 1] == ' ')
        --end;
    return QString::fromUtf8(out.data(), qsizetype(end));
}

QString TerminalScreen::rowText(int row) const
{
    if (row < 0 || row >= m_rows)
        return {};
    return lineText(line(row), *this);
}

QByteArray TerminalScreen::normalBufferText() const
{
    QByteArray out;
    auto add = [&](const TerminalLine &l) {
        out += lineText(l, *this).toUtf8();
        out += '\n';
    };
    for (const TerminalLine &l : m_scrollback)
        add(l);
    for (int row = 0; row < m_rows; ++row) {
        int i = m_primary.top + row;
        if (i >= m_rows)
            i -= m_rows;
        add(m_primary.lines[std::size_t(i)]);
    }
    if (!out.isEmpty())
        out.chop(1);
    return out;
}

std::size_t TerminalScreen::memoryUsage() const
{
    std::size_t bytes = sizeof(*this);
    auto lineBytes = [](const TerminalLine &l) {
        return sizeof(TerminalLine) + l.cells.capacity() * sizeof(TerminalCell);
    };
    for (const TerminalLine &l : m_scrollback)
        bytes += lineBytes(l);
    for (const Buffer *buffer : {&m_primary, &m_alternate}) {
        for (const TerminalLine &l : buffer->lines)
            bytes += lineBytes(l);
    }
    for (const std::u32string &cluster : m_clusters)
        bytes += sizeof(cluster) + cluster.capacity() * sizeof(char32_t) * 2;
    return bytes;
}
