#include "TerminalScreen.h"

#include "TerminalReflow.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace {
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
// program printing endless distinct combining sequences cannot grow it without limit:
// when full, it is rebuilt from the clusters the screen still shows.
constexpr std::size_t kMaxClusters = 1 << 15;

void fillBlank(TerminalCell *cells, std::size_t count, const TerminalColor &background)
{
    static_assert(std::is_trivially_copyable_v<TerminalCell>);
    // A line never written has no cells to point at, and memset may not be given null.
    if (count == 0)
        return;
    if (background.isDefault()) {
        std::memset(static_cast<void *>(cells), 0, count * sizeof(TerminalCell));
        return;
    }
    TerminalCell blank;
    blank.pen.background = background;
    std::fill(cells, cells + count, blank);
}

void blankKeepingPen(TerminalCell &cell)
{
    cell = TerminalCell{0, cell.pen, TerminalCell::normal};
}
}

TerminalScreen::TerminalScreen(int columns, int rows, int scrollbackLimit)
    : m_columns(std::max(1, columns))
    , m_rows(std::max(1, rows))
    , m_scrollback(scrollbackLimit)
{
    m_primary.lines.resize(std::size_t(m_rows));
    m_primary.columns = m_columns;
    m_primary.rows = m_rows;
}

TerminalCell *TerminalScreen::cells(int row)
{
    TerminalLine &l = line(row);
    if (l.cells.size() != std::size_t(m_columns))
        l.cells.resize(std::size_t(m_columns));
    return l.cells.data();
}

TerminalScrollback::ClusterReader TerminalScreen::clusterReader() const
{
    return [this](char32_t c, std::u32string &out) { out = clusterOf(c); };
}

TerminalScrollback::ClusterWriter TerminalScreen::clusterWriter() const
{
    return [this](const char32_t *codePoints, int count) -> char32_t {
        if (count == 1)
            return codePoints[0];
        std::u32string key(codePoints, std::size_t(count));
        auto it = m_clusterIndex.find(key);
        if (it != m_clusterIndex.end())
            return it->second;
        // A reader cannot renumber the cells under the writer; a full table shows the
        // cluster's first code point until the next compaction.
        if (m_clusters.size() >= kMaxClusters)
            return codePoints[0];
        const char32_t id = TerminalCell::kClusterBit | char32_t(m_clusters.size());
        m_clusters.push_back(key);
        m_clusterIndex.emplace(std::move(key), id);
        return id;
    };
}

TerminalLine TerminalScreen::scrollbackLine(int index) const
{
    return m_scrollback.line(index, clusterWriter());
}

TerminalLine TerminalScreen::bufferLine(int index) const
{
    const int history = displayOffset();
    if (index < 0)
        return {};
    if (index < history)
        return scrollbackLine(index);
    if (index - history < m_rows)
        return line(index - history);
    return {};
}

void TerminalScreen::clearLine(TerminalLine &l, const TerminalColor &background) const
{
    if (background.isDefault()) {
        // The cells stay for the next text to land in; only what was written is wiped.
        fillBlank(l.cells.data(), std::min(std::size_t(std::max(l.written, 0)), l.cells.size()), background);
        l.written = 0;
    } else {
        l.cells.resize(std::size_t(m_columns));
        fillBlank(l.cells.data(), l.cells.size(), background);
        l.written = m_columns;
    }
    l.wrapped = false;
}

char32_t TerminalScreen::internCluster(const char32_t *codePoints, int count)
{
    if (count <= 0)
        return 0;
    if (count == 1)
        return codePoints[0];
    std::u32string key(codePoints, std::size_t(count));
    auto it = m_clusterIndex.find(key);
    if (it != m_clusterIndex.end())
        return it->second;
    if (m_clusters.size() >= kMaxClusters)
        compactClusters();
    if (m_clusters.size() >= kMaxClusters)
        return codePoints[0];
    const char32_t id = TerminalCell::kClusterBit | char32_t(m_clusters.size());
    m_clusters.push_back(key);
    m_clusterIndex.emplace(std::move(key), id);
    return id;
}

void TerminalScreen::compactClusters()
{
    std::vector<std::u32string> kept;
    std::unordered_map<std::u32string, char32_t> index;
    std::unordered_map<char32_t, char32_t> renumbered;
    for (Buffer *buffer : {&m_primary, &m_alternate}) {
        for (TerminalLine &l : buffer->lines) {
            for (TerminalCell &cell : l.cells) {
                if (!(cell.character & TerminalCell::kClusterBit))
                    continue;
                auto it = renumbered.find(cell.character);
                if (it == renumbered.end()) {
                    const char32_t id = TerminalCell::kClusterBit | char32_t(kept.size());
                    kept.push_back(clusterOf(cell.character));
                    index.emplace(kept.back(), id);
                    it = renumbered.emplace(cell.character, id).first;
                }
                cell.character = it->second;
            }
        }
    }
    m_clusters = std::move(kept);
    m_clusterIndex = std::move(index);
    ++m_clusterGeneration;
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
        const std::size_t index = character & ~TerminalCell::kClusterBit;
        if (index < m_clusters.size()) {
            for (char32_t c : m_clusters[index])
                appendUtf8(out, c);
        }
    } else if (character) {
        appendUtf8(out, character);
    }
}

void TerminalScreen::pushScrollback(const TerminalLine &l)
{
    m_scrollback.push(l, clusterReader());
}

void TerminalScreen::scrollUp(int top, int bottom, int n, const TerminalColor &background, bool intoScrollback)
{
    top = std::clamp(top, 0, m_rows);
    bottom = std::clamp(bottom, top, m_rows);
    n = std::min(n, bottom - top);
    if (n <= 0)
        return;
    Buffer &buffer = active();
    if (top == 0 && bottom == m_rows) {
        // The whole screen: rotate the ring; lines leaving the top of the normal buffer
        // go to scrollback.
        for (int i = 0; i < n; ++i) {
            if (!m_alternateActive && intoScrollback) {
                pushScrollback(line(i));
                // Bounded by what scrollback holds, so an endless flood never overflows it.
                if (m_returnable < m_scrollback.count())
                    ++m_returnable;
            }
            clearLine(line(i), background);
        }
        buffer.top = (buffer.top + n) % m_rows;
        return;
    }
    // A scroll region: swap whole lines, no cell is copied. As in tmux, what leaves a
    // region of the normal buffer is kept in scrollback too.
    if (!m_alternateActive && intoScrollback) {
        for (int i = top; i < top + n; ++i)
            pushScrollback(line(i));
        m_returnable = std::min(m_returnable + n, m_scrollback.count());
    }
    for (int i = top; i < bottom - n; ++i)
        std::swap(line(i), line(i + n));
    for (int i = bottom - n; i < bottom; ++i)
        clearLine(line(i), background);
}

void TerminalScreen::scrollDown(int top, int bottom, int n, const TerminalColor &background)
{
    top = std::clamp(top, 0, m_rows);
    bottom = std::clamp(bottom, top, m_rows);
    n = std::min(n, bottom - top);
    if (n <= 0)
        return;
    Buffer &buffer = active();
    if (top == 0 && bottom == m_rows) {
        buffer.top = (buffer.top - n % m_rows + m_rows) % m_rows;
        for (int i = 0; i < n; ++i)
            clearLine(line(i), background);
        return;
    }
    for (int i = bottom - 1; i >= top + n; --i)
        std::swap(line(i), line(i - n));
    for (int i = top; i < top + n; ++i)
        clearLine(line(i), background);
}

void TerminalScreen::repairWide(int row, int column)
{
    if (row < 0 || row >= m_rows || column < 0 || column > m_columns)
        return;
    TerminalLine &l = line(row);
    if (l.cells.empty())
        return;
    TerminalCell *before = column > 0 ? &l.cells[std::size_t(column - 1)] : nullptr;
    TerminalCell *at = column < m_columns ? &l.cells[std::size_t(column)] : nullptr;
    const bool head = before && before->span == TerminalCell::wideHead;
    const bool tail = at && at->span == TerminalCell::wideTail;
    if (head && !tail)
        blankKeepingPen(*before);
    else if (tail && !head)
        blankKeepingPen(*at);
}

void TerminalScreen::erase(int row, int left, int right, const TerminalColor &background)
{
    if (row < 0 || row >= m_rows)
        return;
    left = std::clamp(left, 0, m_columns);
    right = std::clamp(right, left, m_columns);
    if (left == right)
        return;
    TerminalLine &l = line(row);
    if (left == 0 && right == m_columns) {
        clearLine(l, background);
        return;
    }
    const bool plain = background.isDefault();
    if (plain && l.written == 0)
        return;
    TerminalCell *c = cells(row);
    // Erasing either half of a wide character erases all of it.
    if (c[left].span == TerminalCell::wideTail && left > 0)
        --left;
    if (right < m_columns && c[right].span == TerminalCell::wideTail)
        ++right;
    if (right == m_columns)
        l.wrapped = false;
    if (plain) {
        // Past the written width the cells are blank already.
        right = std::min(right, l.written);
        if (left >= right)
            return;
    } else {
        l.markWritten(right);
    }
    fillBlank(c + left, std::size_t(right - left), background);
}

void TerminalScreen::insertCells(int row, int column, int count, int right, const TerminalColor &background)
{
    right = std::clamp(right, 0, m_columns);
    if (row < 0 || row >= m_rows || column < 0 || column >= right || count <= 0)
        return;
    TerminalCell *c = cells(row);
    count = std::min(count, right - column);
    // A wide character split by the insertion point loses both halves.
    if (c[column].span == TerminalCell::wideTail && column > 0) {
        blankKeepingPen(c[column - 1]);
        blankKeepingPen(c[column]);
    }
    std::memmove(static_cast<void *>(c + column + count), c + column,
                 std::size_t(right - column - count) * sizeof(TerminalCell));
    fillBlank(c + column, std::size_t(count), background);
    TerminalLine &l = line(row);
    // What was written moved right, up to the edge of the shift. The inserted blanks
    // count as written even in the default colour: tmux then treats the row as in use
    // (erasing the display keeps it in scrollback).
    if (l.written > column)
        l.markWritten(std::min(l.written + count, right));
    l.markWritten(column + count);
    // One pushed half off the edge.
    if (c[right - 1].span == TerminalCell::wideHead)
        blankKeepingPen(c[right - 1]);
    repairWide(row, right);
}

void TerminalScreen::deleteCells(int row, int column, int count, int right, const TerminalColor &background)
{
    right = std::clamp(right, 0, m_columns);
    if (row < 0 || row >= m_rows || column < 0 || column >= right || count <= 0)
        return;
    if (line(row).written == 0 && background.isDefault())
        return;
    TerminalCell *c = cells(row);
    count = std::min(count, right - column);
    std::memmove(static_cast<void *>(c + column), c + column + count,
                 std::size_t(right - column - count) * sizeof(TerminalCell));
    fillBlank(c + right - count, std::size_t(count), background);
    if (!background.isDefault())
        line(row).markWritten(right);
    repairWide(row, column);
    repairWide(row, right - count);
    repairWide(row, right);
}

void TerminalScreen::clearScrollback()
{
    m_clearedLines += m_scrollback.count();
    m_scrollback.clear();
    m_returnable = 0;
}

void TerminalScreen::setAlternateActive(bool activeNow, TerminalPosition &normalCursor)
{
    if (activeNow == m_alternateActive)
        return;
    if (activeNow) {
        m_alternate.lines.assign(std::size_t(m_rows), TerminalLine{});
        m_alternate.top = 0;
        m_alternate.columns = m_columns;
        m_alternate.rows = m_rows;
        m_alternateActive = true;
        return;
    }
    m_alternateActive = false;
    m_alternate.lines = {};
    m_alternate.rows = 0;
    // The normal buffer was left at its size while hidden; it follows now, as if the
    // resize happened with its own cursor.
    if (m_primary.columns != m_columns || m_primary.rows != m_rows)
        resizeBuffer(m_primary, m_columns, m_rows, normalCursor, true);
}

// Height changes follow tmux: shrinking first drops the lines below the cursor, then
// moves lines from the top into scrollback (the alternate buffer, without one, drops
// them); growing brings back the scrollback lines that scrolling or shrinking put there
// (not those a clear put there) before adding blank lines. Then the width:
// the normal buffer re-wraps its soft-wrapped lines, scrollback included; the alternate
// one is cut or padded, as its program redraws it anyway.
void TerminalScreen::resizeBuffer(Buffer &buffer, int columns, int rows, TerminalPosition &cursor, bool history)
{
    std::rotate(buffer.lines.begin(), buffer.lines.begin() + buffer.top, buffer.lines.end());
    buffer.top = 0;
    std::vector<TerminalLine> &lines = buffer.lines;
    const int oldRows = int(lines.size());
    cursor.row = std::clamp(cursor.row, 0, std::max(0, oldRows - 1));
    if (rows < oldRows) {
        int needed = oldRows - rows;
        const int below = std::min(needed, oldRows - 1 - cursor.row);
        lines.erase(lines.end() - below, lines.end());
        needed -= below;
        if (needed > 0) {
            if (history) {
                for (int i = 0; i < needed; ++i)
                    pushScrollback(lines[std::size_t(i)]);
                m_returnable = std::min(m_returnable + needed, m_scrollback.count());
            }
            lines.erase(lines.begin(), lines.begin() + needed);
            cursor.row -= needed;
        }
    } else if (rows > oldRows) {
        int needed = rows - oldRows;
        if (history) {
            const int back = std::min(needed, m_returnable);
            m_returnable -= back;
            std::vector<TerminalLine> restored;
            restored.reserve(std::size_t(back));
            for (int i = 0; i < back; ++i)
                restored.push_back(m_scrollback.takeLast(clusterWriter()));
            std::reverse(restored.begin(), restored.end());
            for (TerminalLine &l : restored) {
                if (!l.cells.empty())
                    l.cells.resize(std::size_t(buffer.columns));
            }
            lines.insert(lines.begin(), std::make_move_iterator(restored.begin()),
                         std::make_move_iterator(restored.end()));
            cursor.row += back;
            needed -= back;
        }
        lines.resize(lines.size() + std::size_t(needed));
    }
    buffer.rows = rows;

    if (columns != buffer.columns) {
        if (history) {
            // Scrollback and screen re-wrap as one text.
            std::vector<TerminalLine> all;
            all.reserve(std::size_t(m_scrollback.count()) + lines.size());
            const int hist = m_scrollback.count();
            for (int i = 0; i < hist; ++i)
                all.push_back(m_scrollback.line(i, clusterWriter()));
            for (TerminalLine &l : lines)
                all.push_back(std::move(l));
            TerminalPosition absolute{cursor.column, cursor.row + hist};
            const std::size_t unwrapped = all.size();
            TerminalReflow::rewrap(all, buffer.columns, columns, absolute);
            // Blank rows below the cursor give way before text does: a prompt that now
            // takes more rows pushes them out, not the rows above it into scrollback. Only
            // as many as the text grew by: more would pull scrollback back over a cleared
            // screen and move the prompt to the bottom.
            const auto blank = [](const TerminalLine &l) {
                return std::all_of(l.cells.begin(), l.cells.end(), [](const TerminalCell &c) { return c.isBlank(); });
            };
            std::size_t room = all.size() > unwrapped ? all.size() - unwrapped : 0;
            while (room > 0 && int(all.size()) > rows && int(all.size()) - 1 > absolute.row && blank(all.back())) {
                all.pop_back();
                --room;
            }
            // The screen is the last rows lines; blank lines make up a short text.
            while (int(all.size()) < rows)
                all.emplace_back();
            const int newHist = int(all.size()) - rows;
            m_scrollback.clear();
            for (int i = 0; i < newHist; ++i)
                pushScrollback(all[std::size_t(i)]);
            m_returnable = std::min(m_returnable, newHist);
            lines.assign(std::make_move_iterator(all.begin() + newHist), std::make_move_iterator(all.end()));
            if (absolute.row >= newHist)
                cursor = {absolute.column, absolute.row - newHist};
            else
                cursor = {0, 0};
            for (TerminalLine &l : lines) {
                if (!l.cells.empty())
                    l.cells.resize(std::size_t(columns));
            }
        } else {
            for (TerminalLine &l : lines) {
                if (l.cells.empty())
                    continue;
                l.cells.resize(std::size_t(columns));
                l.written = std::min(l.written, columns);
                if (l.cells.back().span == TerminalCell::wideHead)
                    blankKeepingPen(l.cells.back());
                l.wrapped = false;
            }
        }
        buffer.columns = columns;
    }
    cursor.column = std::clamp(cursor.column, 0, columns);
    cursor.row = std::clamp(cursor.row, 0, rows - 1);
}

void TerminalScreen::resize(int columns, int rows, TerminalPosition &cursor)
{
    columns = std::max(1, columns);
    rows = std::max(1, rows);
    if (columns == m_columns && rows == m_rows)
        return;
    resizeBuffer(active(), columns, rows, cursor, !m_alternateActive);
    m_columns = columns;
    m_rows = rows;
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
    for (int i = 0; i < m_scrollback.count(); ++i)
        add(scrollbackLine(i));
    for (int row = 0; row < m_primary.rows; ++row)
        add(m_primary.lines[ringIndex(m_primary, row)]);
    if (!out.isEmpty())
        out.chop(1);
    return out;
}

std::size_t TerminalScreen::memoryUsage() const
{
    std::size_t bytes = sizeof(*this) + m_scrollback.memoryUsage();
    for (const Buffer *buffer : {&m_primary, &m_alternate}) {
        bytes += buffer->lines.capacity() * sizeof(TerminalLine);
        for (const TerminalLine &l : buffer->lines)
            bytes += l.cells.capacity() * sizeof(TerminalCell);
    }
    for (const std::u32string &cluster : m_clusters)
        bytes += sizeof(cluster) + cluster.capacity() * sizeof(char32_t) * 2;
    return bytes;
}
