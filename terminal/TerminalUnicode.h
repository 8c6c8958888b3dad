#pragma once
// Cell widths and grapheme-cluster joining of code points, as the agents' own layout
// code computes them (East Asian Wide and Fullwidth take two cells, marks and joiners
// none, an emoji cluster two), so a line the agent drew fits the cells it counted.

#include <cstdint>

namespace TerminalUnicode {
// Grapheme cluster break classes (UAX #29) that the joining rules need.
enum class Break : std::uint8_t {
    other, extend, zwj, spacingMark, regionalIndicator, l, v, t, lv, lvt, prepend,
};

struct Range
{
    char32_t first;
    char32_t last;
    // width (2 bits) | break class << 2 | Extended_Pictographic << 6 | Emoji << 7
    std::uint8_t props;
};
extern const Range kRanges[];
extern const int kRangeCount;

std::uint8_t props(char32_t c);
inline int width(std::uint8_t props) { return props & 3; }
inline Break breakClass(std::uint8_t props) { return Break((props >> 2) & 15); }
inline bool isPictographic(std::uint8_t props) { return props & 0x40; }
inline bool isEmoji(std::uint8_t props) { return props & 0x80; }

// Where a cluster is being built: what the joining rules need to know of the code points
// before the next one.
struct ClusterState
{
    Break last = Break::other;
    bool pictographicBase = false; // ExtPict Extend* seen, so ZWJ may join the next ExtPict
    int regionalCount = 0;         // regional indicators in a row at the end
};

// True when `next` continues the cluster described by `state` (no break before it).
bool joins(const ClusterState &state, std::uint8_t nextProps);
// The state after `c` (with props `p`) is added; `start` is true for the first code point.
void advance(ClusterState &state, std::uint8_t p, bool start);
}
