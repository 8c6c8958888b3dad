#include "TerminalSelection.h"

#include "TerminalScreen.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace {
// One line as text with, for each UTF-16 unit, the column of the cell it came from.
struct LineText
{
    QString text;
    std::vector<int> columns;
};

LineText lineText(const TerminalScreen &screen, const TerminalLine &line, int from, int to)
{
    LineText out;
    const int last = std::min(to, int(line.cells.size()) - 1);
    std::string utf8;
    for (int column = std::max(0, from); column <= last; ++column) {
        const TerminalCell &cell = line.cells[std::size_t(column)];
        if (cell.span == TerminalCell::wideTail)
            continue;
        utf8.clear();
        if (cell.character == 0)
            utf8.push_back(' ');
        else
            screen.appendCellUtf8(utf8, cell.character);
        const QString piece = QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
        out.text += piece;
        out.columns.insert(out.columns.end(), std::size_t(piece.size()), column);
    }
    return out;
}

bool isWordCharacter(char32_t c)
{
    if (c == 0)
        return false;
    if (c < 0x80)
        return std::isalnum(int(c)) || QStringLiteral("_-./~:@%+").contains(QChar(char16_t(c)));
    return !(c & TerminalCell::kClusterBit) ? QChar::isLetterOrNumber(c) : true;
}
}

int TerminalSelection::lineCount(const TerminalScreen &screen)
{
    return screen.displayOffset() + screen.rows();
}

QString TerminalSelection::text(const TerminalScreen &screen, const TerminalBufferRange &range)
{
    QString out;
    const int lastLine = std::min(range.end.line, lineCount(screen) - 1);
    for (int index = std::max(0, range.start.line); index <= lastLine; ++index) {
        const TerminalLine &line = screen.bufferLine(index);
        const int from = index == range.start.line ? range.start.column : 0;
        const int to = index == range.end.line ? range.end.column : screen.columns() - 1;
        QString piece = lineText(screen, line, from, to).text;
        const bool runsOn = line.wrapped && to >= int(line.cells.size()) - 1;
        if (!runsOn) {
            qsizetype end = piece.size();
            while (end > 0 && piece.at(end - 1) == QLatin1Char(' '))
                --end;
            piece.truncate(end);
        }
        out += piece;
        if (index != lastLine && !runsOn)
            out += QLatin1Char('\n');
    }
    return out;
}

TerminalBufferRange TerminalSelection::wordAt(const TerminalScreen &screen, const TerminalBufferPoint &point)
{
    TerminalLine line = screen.bufferLine(point.line);
    const auto isWord = [](const TerminalLine &in, int column) {
        return column >= 0 && column < int(in.cells.size())
            && (isWordCharacter(in.cells[std::size_t(column)].character)
                || in.cells[std::size_t(column)].span == TerminalCell::wideTail);
    };
    if (point.column < 0 || point.column >= int(line.cells.size())
        || !isWordCharacter(line.cells[std::size_t(point.column)].character))
        return {point, point};
    // A word the program's text wrapped onto the next line (a long path or address) goes
    // on there; a bound keeps a screenful of one word from walking the whole scrollback.
    constexpr int kMaxWrappedLines = 256;
    const int lines = lineCount(screen);
    TerminalBufferPoint start = point;
    TerminalLine startLine = line;
    for (int walked = 0;;) {
        while (start.column > 0 && isWord(startLine, start.column - 1))
            --start.column;
        if (start.column > 0 || start.line == 0 || ++walked > kMaxWrappedLines)
            break;
        const TerminalLine above = screen.bufferLine(start.line - 1);
        const int last = int(above.cells.size()) - 1;
        if (!above.wrapped || !isWord(above, last))
            break;
        startLine = above;
        start = {start.line - 1, last};
    }
    TerminalBufferPoint end = point;
    TerminalLine endLine = line;
    for (int walked = 0;;) {
        const int size = int(endLine.cells.size());
        while (end.column + 1 < size && isWord(endLine, end.column + 1))
            ++end.column;
        if (end.column + 1 < size || !endLine.wrapped || end.line + 1 >= lines || ++walked > kMaxWrappedLines)
            break;
        const TerminalLine below = screen.bufferLine(end.line + 1);
        if (!isWord(below, 0))
            break;
        endLine = below;
        end = {end.line + 1, 0};
    }
    return {start, end};
}

std::optional<TerminalBufferRange> TerminalSelection::find(const TerminalScreen &screen, const QString &needle,
                                                           const TerminalBufferPoint &from, bool backwards)
{
    if (needle.isEmpty())
        return std::nullopt;
    const int count = lineCount(screen);
    auto matchIn = [&](int index) -> std::optional<TerminalBufferRange> {
        const LineText line = lineText(screen, screen.bufferLine(index), 0, screen.columns() - 1);
        qsizetype at = -1;
        if (backwards) {
            // The match must end before the cell it starts from.
            qsizetype limit = line.text.size();
            if (index == from.line) {
                limit = 0;
                while (limit < line.text.size() && line.columns[std::size_t(limit)] < from.column)
                    ++limit;
            }
            at = limit >= needle.size() ? line.text.lastIndexOf(needle, limit - needle.size(), Qt::CaseInsensitive) : -1;
        } else {
            qsizetype start = 0;
            if (index == from.line) {
                while (start < line.text.size() && line.columns[std::size_t(start)] <= from.column)
                    ++start;
            }
            at = line.text.indexOf(needle, start, Qt::CaseInsensitive);
        }
        if (at < 0)
            return std::nullopt;
        const int first = line.columns[std::size_t(at)];
        const int last = line.columns[std::size_t(at + needle.size() - 1)];
        const TerminalLine &cells = screen.bufferLine(index);
        const int lastCell = last + 1 < int(cells.cells.size()) && cells.cells[std::size_t(last + 1)].span == TerminalCell::wideTail
                               ? last + 1
                               : last;
        return TerminalBufferRange{{index, first}, {index, lastCell}};
    };
    if (backwards) {
        for (int index = std::min(from.line, count - 1); index >= 0; --index) {
            if (auto match = matchIn(index))
                return match;
        }
    } else {
        for (int index = std::max(0, from.line); index < count; ++index) {
            if (auto match = matchIn(index))
                return match;
        }
    }
    return std::nullopt;
}
