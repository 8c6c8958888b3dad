#pragma once
// Text ranges over a terminal's buffer (scrollback then screen): the text a selection
// copies, word bounds for a double click, and find. Works on the screen model alone; the
// view keeps which range is selected.

#include <QString>

#include <optional>

class TerminalScreen;

// A cell of the active buffer: line 0 is its oldest scrollback line, the screen starts at
// TerminalScreen::displayOffset().
struct TerminalBufferPoint
{
    int line = 0;
    int column = 0;
    friend auto operator<=>(const TerminalBufferPoint &, const TerminalBufferPoint &) = default;
};

// From `start` to `end`, both cells included, start <= end.
struct TerminalBufferRange
{
    TerminalBufferPoint start;
    TerminalBufferPoint end;
    bool contains(int line, int column) const
    {
        const TerminalBufferPoint p{line, column};
        return start <= p && p <= end;
    }
};

namespace TerminalSelection {
// The cells' text; lines end in a line feed unless the program's text wrapped there, and
// trailing blanks of a line are dropped.
QString text(const TerminalScreen &screen, const TerminalBufferRange &range);
// The run of word characters (letters, digits and _-./~:@%+) around a cell, or that
// cell alone.
TerminalBufferRange wordAt(const TerminalScreen &screen, const TerminalBufferPoint &point);
// The next match of `needle` (case-insensitive) starting before `from` (backwards) or
// after it, within one line; none when there is none.
std::optional<TerminalBufferRange> find(const TerminalScreen &screen, const QString &needle,
                                        const TerminalBufferPoint &from, bool backwards);
// Lines of the active buffer.
int lineCount(const TerminalScreen &screen);
}
