#include "TerminalUnicode.h"

#include <algorithm>

std::uint8_t TerminalUnicode::props(char32_t c)
{
    if (c < 0x80)
        return c >= 0x20 && c < 0x7f ? 1 : 0;
    // Output repeats the same few characters (box drawing, spinners, bullets, a
    // language's common words), so a small cache answers most look-ups without the
    // binary search. Per thread, as engines may live on several; 0 marks an empty entry
    // (ASCII never gets here).
    struct Entry
    {
        char32_t character;
        std::uint8_t props;
    };
    thread_local Entry cache[256];
    Entry &entry = cache[(c ^ (c >> 8)) & 255];
    if (entry.character == c)
        return entry.props;
    const Range *end = kRanges + kRangeCount;
    const Range *it = std::upper_bound(kRanges, end, c, [](char32_t v, const Range &r) { return v < r.first; });
    const std::uint8_t found = it != kRanges && c <= (it - 1)->last ? (it - 1)->props : 1;
    entry = {c, found};
    return found;
}

// The rules of UAX #29 that matter in a terminal: marks and joiners (GB9, GB9a), Hangul
// syllables (GB6-8), emoji ZWJ sequences (GB11) and flag pairs (GB12/13). Prepend (GB9b)
// is left out: a prepended mark would hide the cell a program put before it.
bool TerminalUnicode::joins(const ClusterState &state, std::uint8_t nextProps)
{
    const Break next = breakClass(nextProps);
    if (next == Break::extend || next == Break::zwj || next == Break::spacingMark)
        return true;
    switch (state.last) {
    case Break::l:
        return next == Break::l || next == Break::v || next == Break::lv || next == Break::lvt;
    case Break::lv:
    case Break::v:
        return next == Break::v || next == Break::t;
    case Break::lvt:
    case Break::t:
        return next == Break::t;
    case Break::zwj:
        return state.pictographicBase && isPictographic(nextProps);
    case Break::regionalIndicator:
        return next == Break::regionalIndicator && state.regionalCount % 2 == 1;
    default:
        return false;
    }
}

void TerminalUnicode::advance(ClusterState &state, std::uint8_t p, bool start)
{
    const Break b = breakClass(p);
    if (start) {
        state = ClusterState{};
        state.pictographicBase = isPictographic(p);
    } else if (isPictographic(p)) {
        state.pictographicBase = true;
    } else if (b != Break::extend && b != Break::zwj) {
        state.pictographicBase = false;
    }
    state.regionalCount = b == Break::regionalIndicator ? state.regionalCount + 1 : 0;
    state.last = b;
}
