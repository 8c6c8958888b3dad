#pragma once
// One stream of bytes that, written into a terminal of the same size (fresh, or one that
// showed other output before), rebuilds what a headless terminal shows: its history, screen, colours, the modes its program switched
// on and the cursor. A client attaching to a host session gets this before the live
// output. The encoder only reads the terminal.

#include "TerminalScreen.h"

#include <QByteArray>
#include <QList>

#include <optional>
#include <string>
#include <vector>

class TerminalEngine;

namespace TerminalSnapshot {

struct Options
{
    // The most history lines carried.
    int maxHistoryLines = 3000;
    // Whether the program hid the cursor; none says nothing about it.
    std::optional<bool> cursorHidden;
    // The most bytes the snapshot may take: the oldest history lines are left out until it
    // fits. None: no bound.
    std::optional<qsizetype> maxBytes;
};

// The growing byte array every part appends to.
using ByteWriter = std::string;

QByteArray encode(const TerminalEngine &terminal, const Options &options);

// The normal buffer's text as lines, trailing empty (or blank) lines removed; text that is
// not UTF-8 counts as empty.
QList<QByteArray> plainLines(const QByteArray &data);
// The parameters of the SGR sequence for a pen, always starting from "0".
std::string sgr(const TerminalPen &pen);
std::optional<std::string> color(const TerminalColor &c, bool foreground);
// One buffer line of the active buffer: blank runs become cursor steps, trailing blanks
// are left out, SGR only where the pen changes.
void paintLine(const TerminalScreen &screen, int bufferRow, int cols, ByteWriter &into);
// Plain lines into the scrollback of the receiving terminal; `starts` gets where each
// line begins.
void writeHistory(const QList<QByteArray> &lines, int rows, ByteWriter &into,
                  std::vector<std::size_t> *starts = nullptr);
// Scrolls the lines just written off the screen, leaving it blank.
void pushIntoScrollback(int written, int rows, ByteWriter &into);

} // namespace TerminalSnapshot
