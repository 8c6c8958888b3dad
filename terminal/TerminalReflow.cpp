#include "TerminalReflow.h"

#include "TerminalScreen.h"

#include <algorithm>

void TerminalReflow::rewrap(std::vector<TerminalLine> &lines, int oldColumns, int newColumns,
                            TerminalPosition &cursor)
{
    newColumns = std::max(1, newColumns);
    std::vector<TerminalLine> out;
    out.reserve(lines.size());
    std::vector<TerminalCell> text;
    TerminalPosition moved{0, 0};
    bool cursorPlaced = false;
    const std::size_t count = lines.size();
    std::size_t i = 0;
    while (i < count) {
        std::size_t last = i;
        while (last + 1 < count && lines[last].wrapped)
            ++last;
        // The logical line: every wrapped line at its full old width, then the last one
        // without its trailing unwritten cells.
        text.clear();
        long cursorOffset = -1;
        for (std::size_t k = i; k <= last; ++k) {
            std::vector<TerminalCell> &cells = lines[k].cells;
            if (int(k) == cursor.row)
                cursorOffset = long(text.size()) + cursor.column;
            if (k < last) {
                cells.resize(std::size_t(oldColumns));
                // A wide character that did not fit left the last column blank: padding,
                // not text.
                const std::vector<TerminalCell> &next = lines[k + 1].cells;
                const bool padded = oldColumns > 1 && cells.back().character == 0
                                 && cells.back().span == TerminalCell::normal && cells.back().isBlank()
                                 && !next.empty() && next.front().span == TerminalCell::wideHead;
                text.insert(text.end(), cells.begin(), cells.end() - (padded ? 1 : 0));
            } else {
                std::size_t used = cells.size();
                while (used > 0 && cells[used - 1].isBlank())
                    --used;
                // A wide character's second column reads as blank but belongs to it.
                if (used > 0 && used < cells.size() && cells[used - 1].span == TerminalCell::wideHead)
                    ++used;
                text.insert(text.end(), cells.begin(), cells.begin() + long(used));
            }
        }

        const std::size_t firstOut = out.size();
        std::size_t pos = 0;
        const std::size_t length = text.size();
        do {
            TerminalLine piece;
            std::size_t take = std::min<std::size_t>(std::size_t(newColumns), length - pos);
            if (pos + take < length && take > 0 && text[pos + take - 1].span == TerminalCell::wideHead)
                --take;
            if (take == 0 && pos < length) {
                // A wide character in a one-column terminal: a blank in its place.
                piece.cells.push_back(TerminalCell{0, text[pos].pen, TerminalCell::normal});
                pos += text[pos].span == TerminalCell::wideHead ? 2 : 1;
            } else {
                piece.cells.assign(text.begin() + long(pos), text.begin() + long(pos + take));
                pos += take;
            }
            piece.written = int(piece.cells.size());
            piece.wrapped = pos < length;
            out.push_back(std::move(piece));
        } while (pos < length);

        if (cursorOffset >= 0 && !cursorPlaced) {
            // Find the new line holding that offset, counting what each piece took.
            long remaining = cursorOffset;
            std::size_t row = firstOut;
            while (row + 1 < out.size() && remaining >= long(out[row].cells.size()) && out[row].wrapped) {
                remaining -= long(out[row].cells.size());
                ++row;
            }
            // The column may be one past the last: the cursor waiting to wrap.
            moved = {int(std::min<long>(remaining, newColumns)), int(row)};
            cursorPlaced = true;
        }
        i = last + 1;
    }
    if (cursorPlaced)
        cursor = moved;
    else
        cursor = {std::min(cursor.column, newColumns), std::min(cursor.row, int(out.size()) - 1)};
    lines = std::move(out);
}
