#include "TerminalScrollback.h"

#include "TerminalScreen.h"

#include <cstring>
#include <new>

// Block layout: u32 text bytes, u16 cells, u16 runs, u8 wrapped, 3 spare bytes; then
// per run u16 first column and the pen; then the text. In the text a cell is the UTF-8
// of its code point, or 0x00 for a cell never written, 0x01 before a wide character
// (whose second column is implied), 0x02 n before a cluster of n code points. Control
// characters never reach a cell, so the marker bytes cannot be mistaken for text.

namespace {
constexpr std::size_t kHeader = 12;
constexpr std::size_t kRun = 2 + sizeof(TerminalPen);
static_assert(sizeof(TerminalPen) == 10);

enum : std::uint8_t { markBlank = 0, markWide = 1, markCluster = 2 };

char *writeUtf8(char *out, char32_t c)
{
    if (c < 0x80) {
        *out++ = char(c);
    } else if (c < 0x800) {
        *out++ = char(0xC0 | (c >> 6));
        *out++ = char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out++ = char(0xE0 | (c >> 12));
        *out++ = char(0x80 | ((c >> 6) & 0x3F));
        *out++ = char(0x80 | (c & 0x3F));
    } else {
        *out++ = char(0xF0 | (c >> 18));
        *out++ = char(0x80 | ((c >> 12) & 0x3F));
        *out++ = char(0x80 | ((c >> 6) & 0x3F));
        *out++ = char(0x80 | (c & 0x3F));
    }
    return out;
}

// Reads one code point written by appendUtf8 (so always well formed).
char32_t readUtf8(const std::uint8_t *&p)
{
    const std::uint8_t b = *p++;
    if (b < 0x80)
        return b;
    if (b < 0xE0) {
        const char32_t c = char32_t(b & 0x1F) << 6 | char32_t(p[0] & 0x3F);
        p += 1;
        return c;
    }
    if (b < 0xF0) {
        const char32_t c = char32_t(b & 0x0F) << 12 | char32_t(p[0] & 0x3F) << 6 | char32_t(p[1] & 0x3F);
        p += 2;
        return c;
    }
    const char32_t c = char32_t(b & 0x07) << 18 | char32_t(p[0] & 0x3F) << 12 | char32_t(p[1] & 0x3F) << 6
                     | char32_t(p[2] & 0x3F);
    p += 3;
    return c;
}

std::size_t blockSize(const std::uint8_t *block)
{
    std::uint32_t text = 0;
    std::uint16_t runs = 0;
    std::memcpy(&text, block, 4);
    std::memcpy(&runs, block + 6, 2);
    return kHeader + runs * kRun + text;
}
}

TerminalScrollback::TerminalScrollback(int limit)
    : m_limit(limit < 0 ? 0 : limit)
{
}

const std::uint8_t *TerminalScrollback::encode(const TerminalLine &line, const ClusterReader &clusters)
{
    // The line knows how far it was written; only blanks that show nothing before that
    // are trimmed here.
    std::size_t used = std::min<std::size_t>(std::size_t(std::max(line.written, 0)), line.cells.size());
    while (used > 0 && line.cells[used - 1].isBlank())
        --used;
    // A wide character's second column belongs with it.
    if (used > 0 && used < line.cells.size() && line.cells[used - 1].span == TerminalCell::wideHead)
        ++used;

    // Written through a pointer: this runs for every line that scrolls off, so it is on
    // the hot path of a program that floods its terminal.
    thread_local std::string text;
    thread_local std::string runs;
    thread_local std::u32string cluster;
    // Only ever grown: resizing a string fills what it adds, which would cost a pass over
    // the buffer for every line.
    if (text.size() < used * 6 + 16)
        text.resize(used * 6 + 16);
    if (runs.size() < (used + 1) * kRun)
        runs.resize((used + 1) * kRun);
    char *out = text.data();
    char *runOut = runs.data();
    std::uint16_t runCount = 0;
    const TerminalCell *cells = line.cells.data();
    for (std::size_t column = 0; column < used; ++column) {
        const TerminalCell &cell = cells[column];
        if (column == 0 || std::memcmp(&cell.pen, &cells[column - 1].pen, sizeof(TerminalPen)) != 0) {
            const std::uint16_t at = std::uint16_t(column);
            std::memcpy(runOut, &at, 2);
            std::memcpy(runOut + 2, &cell.pen, sizeof(TerminalPen));
            runOut += kRun;
            ++runCount;
        }
        const char32_t c = cell.character;
        if (c - 0x20 < 0x60 && cell.span == TerminalCell::normal) {
            *out++ = char(c);
            continue;
        }
        if (cell.span == TerminalCell::wideTail)
            continue;
        if (cell.span == TerminalCell::wideHead)
            *out++ = char(markWide);
        if (c == 0) {
            *out++ = char(markBlank);
        } else if (c & TerminalCell::kClusterBit) {
            cluster.clear();
            clusters(c, cluster);
            const std::size_t n = std::min<std::size_t>(cluster.size(), 255);
            const std::size_t at = std::size_t(out - text.data());
            // A cluster may need more than the six bytes a cell was given.
            const std::size_t need = at + 2 + n * 4 + (used - column) * 6 + 16;
            if (text.size() < need)
                text.resize(need);
            out = text.data() + at;
            *out++ = char(markCluster);
            *out++ = char(n);
            for (std::size_t i = 0; i < n; ++i)
                out = writeUtf8(out, cluster[i]);
        } else {
            out = writeUtf8(out, c);
        }
    }
    const std::size_t textSize = std::size_t(out - text.data());
    const std::size_t runSize = std::size_t(runOut - runs.data());

    const std::uint32_t textBytes = std::uint32_t(textSize);
    const std::uint16_t cellCount = std::uint16_t(used);
    std::uint8_t *block = allocate(kHeader + runSize + textSize);
    std::memcpy(block, &textBytes, 4);
    std::memcpy(block + 4, &cellCount, 2);
    std::memcpy(block + 6, &runCount, 2);
    block[8] = line.wrapped ? 1 : 0;
    block[9] = block[10] = block[11] = 0;
    std::memcpy(block + kHeader, runs.data(), runSize);
    std::memcpy(block + kHeader + runSize, text.data(), textSize);
    return block;
}

TerminalLine TerminalScrollback::decode(const std::uint8_t *block, const ClusterWriter &clusters)
{
    std::uint32_t textBytes = 0;
    std::uint16_t cellCount = 0, runCount = 0;
    std::memcpy(&textBytes, block, 4);
    std::memcpy(&cellCount, block + 4, 2);
    std::memcpy(&runCount, block + 6, 2);
    TerminalLine line;
    line.wrapped = block[8] != 0;
    line.cells.resize(cellCount);
    line.written = cellCount;

    const std::uint8_t *p = block + kHeader + runCount * kRun;
    const std::uint8_t *end = p + textBytes;
    char32_t codePoints[256];
    std::size_t column = 0;
    while (p < end && column < cellCount) {
        TerminalCell &cell = line.cells[column];
        bool wide = false;
        if (*p == markWide) {
            wide = true;
            ++p;
        }
        if (*p == markBlank) {
            ++p;
            cell.character = 0;
        } else if (*p == markCluster) {
            const int n = p[1];
            p += 2;
            for (int i = 0; i < n; ++i)
                codePoints[i] = readUtf8(p);
            cell.character = clusters(codePoints, n);
        } else {
            cell.character = readUtf8(p);
        }
        cell.span = wide ? TerminalCell::wideHead : TerminalCell::normal;
        ++column;
        if (wide && column < cellCount) {
            line.cells[column].span = TerminalCell::wideTail;
            ++column;
        }
    }

    const std::uint8_t *run = block + kHeader;
    for (int r = 0; r < runCount; ++r, run += kRun) {
        std::uint16_t from = 0, to = cellCount;
        std::memcpy(&from, run, 2);
        if (r + 1 < runCount)
            std::memcpy(&to, run + kRun, 2);
        TerminalPen pen;
        std::memcpy(static_cast<void *>(&pen), run + 2, sizeof(TerminalPen));
        for (std::size_t c = from; c < to && c < cellCount; ++c)
            line.cells[c].pen = pen;
    }
    return line;
}

namespace {
constexpr std::size_t kFirstChunk = 4096;
constexpr std::size_t kLargestChunk = 64 * 1024;
}

std::uint8_t *TerminalScrollback::allocate(std::size_t size)
{
    if (m_chunks.empty() || m_chunks.back().capacity - m_chunks.back().used < size) {
        // Only a lone chunk is ever left without lines (the history emptied from the front).
        if (!m_chunks.empty() && m_chunks.back().lines == 0)
            m_chunks.pop_back();
        // Chunks grow with the history, so a session that scrolls a few lines keeps a
        // few kilobytes, and a long one settles at the largest size.
        const std::size_t wanted =
            std::max(size, m_chunks.empty() ? kFirstChunk : std::min(m_chunks.back().capacity * 2, kLargestChunk));
        if (m_spare.data && m_spare.capacity >= wanted) {
            m_chunks.push_back(std::move(m_spare));
            m_spare = {};
        } else {
            Chunk chunk;
            chunk.data.reset(new std::uint8_t[wanted]);
            chunk.capacity = wanted;
            m_chunks.push_back(std::move(chunk));
        }
        m_chunks.back().used = 0;
        m_chunks.back().lines = 0;
    }
    Chunk &chunk = m_chunks.back();
    std::uint8_t *block = chunk.data.get() + chunk.used;
    chunk.used += size;
    ++chunk.lines;
    return block;
}

void TerminalScrollback::dropOldest()
{
    m_lines.pop_front();
    ++m_dropped;
    Chunk &chunk = m_chunks.front();
    if (--chunk.lines > 0)
        return;
    if (m_chunks.size() == 1) {
        chunk.used = 0;
        return;
    }
    if (!m_spare.data || chunk.capacity > m_spare.capacity)
        m_spare = std::move(chunk);
    m_chunks.pop_front();
}

void TerminalScrollback::push(const TerminalLine &line, const ClusterReader &clusters)
{
    if (m_limit == 0)
        return;
    if (int(m_lines.size()) >= m_limit)
        dropOldest();
    m_lines.push_back(encode(line, clusters));
}

TerminalLine TerminalScrollback::line(int index, const ClusterWriter &clusters) const
{
    if (index < 0 || index >= count())
        return {};
    return decode(m_lines[std::size_t(index)], clusters);
}

TerminalLine TerminalScrollback::takeLast(const ClusterWriter &clusters)
{
    if (m_lines.empty())
        return {};
    const std::uint8_t *block = m_lines.back();
    TerminalLine line = decode(block, clusters);
    const std::size_t size = blockSize(block);
    m_lines.pop_back();
    // The newest block is the last one of the newest chunk: its room is free again.
    Chunk &chunk = m_chunks.back();
    chunk.used -= size;
    if (--chunk.lines == 0 && m_chunks.size() > 1)
        m_chunks.pop_back();
    return line;
}

void TerminalScrollback::clear()
{
    m_lines.clear();
    m_chunks.clear();
    m_spare = {};
}

std::size_t TerminalScrollback::memoryUsage() const
{
    // What the chunks hold (used or not), the line index, and each allocation's header.
    std::size_t bytes = sizeof(*this) + m_lines.size() * sizeof(m_lines.front()) + m_spare.capacity;
    for (const Chunk &chunk : m_chunks)
        bytes += chunk.capacity + sizeof(Chunk) + 16;
    return bytes;
}
