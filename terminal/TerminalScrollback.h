#pragma once
// The lines that scrolled off the top of a terminal, oldest first, bounded in count.
// Each is kept by its used width: the text as UTF-8 with a few marker bytes, and the
// pens as runs, in one allocation, so a full history of agent output costs a few
// hundred bytes per line rather than sixteen per cell.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

struct TerminalLine;

class TerminalScrollback
{
public:
    // Turns a cell's character into its code points and back (the screen's cluster table).
    using ClusterReader = std::function<void(char32_t character, std::u32string &out)>;
    using ClusterWriter = std::function<char32_t(const char32_t *codePoints, int count)>;

    explicit TerminalScrollback(int limit);

    int count() const { return int(m_lines.size()); }
    int limit() const { return m_limit; }
    // Lines let go at the limit since the scrollback was made: every kept line's index
    // fell by one with each.
    qint64 droppedCount() const { return m_dropped; }
    bool isEmpty() const { return m_lines.empty(); }

    // Keeps the line (trailing blanks dropped); the oldest line goes once the limit is met.
    void push(const TerminalLine &line, const ClusterReader &clusters);
    // Line `index` (0 = oldest) as cells, only as wide as it was used.
    TerminalLine line(int index, const ClusterWriter &clusters) const;
    // Removes and returns the newest line.
    TerminalLine takeLast(const ClusterWriter &clusters);
    void clear();

    std::size_t memoryUsage() const;

private:
    // Blocks lie end to end in chunks. Lines leave in the order they came (or the newest
    // first, when a resize takes them back), so a chunk is done with once its last line
    // has gone: a program flooding its terminal costs one allocation per chunk, not one
    // per line.
    struct Chunk
    {
        std::unique_ptr<std::uint8_t[]> data;
        std::size_t capacity = 0;
        std::size_t used = 0;
        int lines = 0;
    };

    std::uint8_t *allocate(std::size_t size);
    void dropOldest();
    const std::uint8_t *encode(const TerminalLine &line, const ClusterReader &clusters);
    static TerminalLine decode(const std::uint8_t *block, const ClusterWriter &clusters);

    int m_limit;
    qint64 m_dropped = 0;
    std::deque<const std::uint8_t *> m_lines;
    std::deque<Chunk> m_chunks;
    // One emptied chunk kept for the next, so a full history that keeps scrolling does
    // not allocate and free a chunk every few hundred lines.
    Chunk m_spare;
};
