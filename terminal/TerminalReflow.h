#pragma once
// Re-wrapping a terminal's lines for a new width: lines the program's text wrapped are
// joined back into one and split again at the new width, as tmux reflows its panes.

#include <vector>

struct TerminalLine;
struct TerminalPosition;

namespace TerminalReflow {
// `lines` hold cells up to `oldColumns` each; afterwards none is longer than
// `newColumns` and the lines that continue on the next one are marked wrapped. A wide
// character never straddles two lines. `cursor` (row counted in `lines`) stays on the
// cell it was on; its column may be `newColumns` (waiting to wrap), as it may be on entry.
void rewrap(std::vector<TerminalLine> &lines, int oldColumns, int newColumns, TerminalPosition &cursor);
}
