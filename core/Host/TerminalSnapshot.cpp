#include "Host/TerminalSnapshot.h"

#include "TerminalEngine.h"
#include "TerminalModes.h"

#include <QStringDecoder>

#include <algorithm>
#include <charconv>
#include <vector>

namespace TerminalSnapshot {
namespace {
void number(ByteWriter &out, long long value)
{
    char digits[24];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, std::size_t(end - digits));
}

void csi(ByteWriter &out, const char *tail)
{
    out += "\x1b[";
    out += tail;
}

// ESC [ row ; column H, both 1-based.
void cursorTo(ByteWriter &out, int row, int column)
{
    out += "\x1b[";
    number(out, row);
    out += ';';
    number(out, column);
    out += 'H';
}

bool isSpaceOrTab(char c)
{
    return c == ' ' || c == '\t';
}

struct Parts
{
    ByteWriter bytes;
    // Where each history line begins, and where the history (with its push) ends.
    std::vector<std::size_t> historyStarts;
    std::size_t historyEnd = 0;
};

Parts build(const TerminalEngine &terminal, const Options &options, int maxHistory)
{
    const TerminalScreen &screen = terminal.screen();
    const TerminalModes &modes = terminal.modes();
    const int rows = terminal.rows();
    const int cols = terminal.columns();
    const int history = std::max(0, maxHistory);
    Parts parts;
    ByteWriter &out = parts.bytes;
    out.reserve(std::size_t(rows) * std::size_t(cols) * 2 + 256);

    // A client feeds the snapshot into the terminal it already has (the tab shown again, a
    // reconnect, catching up after its output was held back); whatever an earlier program
    // left switched on there (mouse reports, bracketed paste, a scroll region, insert mode,
    // line-drawing characters, saved cursor, tab stops) is reset first, so only what the
    // host's terminal has now is switched back on below. The CAN before it drops what the
    // client was still in the middle of (a snapshot ends inside the host's pending sequence,
    // output stops in one): its reset would otherwise end a half title, directory or
    // clipboard string and have the client act on the half.
    out += "\x18\x1b" "c\x1b[0m\x1b[?1049l\x1b[H\x1b[2J\x1b[3J\x1b[?7h";
    const int offset = screen.displayOffset();
    if (!screen.isAlternateActive()) {
        if (offset > 0) {
            const int start = std::max(0, offset - history);
            for (int r = start; r < offset; ++r) {
                parts.historyStarts.push_back(out.size());
                paintLine(screen, r, cols, out);
                out += "\r\n";
            }
            pushIntoScrollback(offset - start, rows, out);
        }
        parts.historyEnd = out.size();
    } else {
        QList<QByteArray> lines = plainLines(screen.normalBufferText());
        if (lines.size() > history)
            lines.erase(lines.begin(), lines.end() - history);
        writeHistory(lines, rows, out, &parts.historyStarts);
        parts.historyEnd = out.size();
        out += "\x1b[?1049h\x1b[H\x1b[2J";
    }

    for (int i = 0; i < rows; ++i) {
        cursorTo(out, i + 1, 1);
        paintLine(screen, offset + i, cols, out);
    }
    csi(out, "0m");

    // What later output relies on: the region, origin mode, auto-wrap and keypad. The
    // region and origin mode home the cursor, so they come before it is placed.
    const int top = std::clamp(terminal.scrollRegionTop(), 0, rows - 1);
    const int bottom = std::clamp(terminal.scrollRegionBottom(), top + 1, rows);
    const bool region = top != 0 || bottom != rows;
    if (region) {
        out += "\x1b[";
        number(out, top + 1);
        out += ';';
        number(out, bottom);
        out += 'r';
    }
    if (modes.originMode())
        csi(out, "?6h");
    if (!modes.autoWrap())
        csi(out, "?7l");
    if (modes.applicationKeypad())
        out += "\x1b=";

    const int row = std::clamp(terminal.cursorRow(), 0, rows - 1);
    const int column = std::clamp(terminal.cursorColumn(), 0, cols - 1);
    // A cursor waiting to wrap after a full line: the line's last character is written
    // again in place, so that the client's next character starts the next line as the
    // host's does instead of overwriting that one.
    const TerminalLine cursorLine = screen.bufferLine(offset + row);
    int rewrite = -1;
    if (terminal.isWrapPending() && modes.autoWrap() && column == cols - 1 && int(cursorLine.cells.size()) >= cols) {
        rewrite = cols - 1;
        if (cursorLine.cells[std::size_t(rewrite)].width() == 0 && rewrite > 0)
            --rewrite;
    }
    const int placeAt = rewrite >= 0 ? rewrite : column;
    if (modes.originMode())
        cursorTo(out, std::clamp(row - top, 0, bottom - top - 1) + 1, placeAt + 1);
    else
        cursorTo(out, row + 1, placeAt + 1);
    if (rewrite >= 0) {
        const TerminalCell &cell = cursorLine.cells[std::size_t(rewrite)];
        out += "\x1b[";
        out += sgr(cell.pen);
        out += 'm';
        if (cell.character == 0)
            out += ' ';
        else
            screen.appendCellUtf8(out, cell.character);
        csi(out, "0m");
    }

    if (modes.applicationCursor())
        csi(out, "?1h");
    if (modes.bracketedPaste())
        csi(out, "?2004h");
    switch (modes.mouseMode()) {
    case TerminalMouseMode::x10:
        csi(out, "?9h");
        break;
    case TerminalMouseMode::normal:
        csi(out, "?1000h");
        break;
    case TerminalMouseMode::buttonEvent:
        csi(out, "?1002h");
        break;
    case TerminalMouseMode::anyEvent:
        csi(out, "?1003h");
        break;
    case TerminalMouseMode::off:
        break;
    }
    // Only a program that asked for SGR reports gets them: the classic encoding otherwise
    // stays, as it does on the host.
    if (modes.sgrMouse())
        csi(out, "?1006h");
    // Programs switch these on once at their start: a client that attached later would
    // otherwise never report focus changes, would overwrite where the host inserts, and
    // show a block where the program asked for a bar.
    if (modes.focusEvents())
        csi(out, "?1004h");
    if (modes.insertMode())
        csi(out, "4h");
    if (modes.newlineMode())
        csi(out, "20h");
    switch (terminal.cursorShape()) {
    case TerminalCursorShape::underline:
        csi(out, "4 q");
        break;
    case TerminalCursorShape::bar:
        csi(out, "6 q");
        break;
    case TerminalCursorShape::block:
        break;
    }
    // Last, since the screen above is written in ASCII: a program drawing lines when the
    // snapshot was taken goes on drawing them on the client.
    static constexpr char kDesignators[] = "()*+";
    for (int slot = 0; slot < 4; ++slot) {
        if (terminal.designatedCharset(slot) == '0') {
            out += '\x1b';
            out += kDesignators[slot];
            out += '0';
        }
    }
    if (terminal.shiftedCharset() == 1)
        out += '\x0e';
    // A program in the middle of a coloured line goes on in that colour on the client.
    if (!(terminal.pen() == TerminalPen{})) {
        out += "\x1b[";
        out += sgr(terminal.pen());
        out += 'm';
    }
    if (options.cursorHidden)
        csi(out, *options.cursorHidden ? "?25l" : "?25h");
    // Output reaches the host in chunks cut anywhere, and the client gets the next one
    // after this: a sequence or character the last chunk broke off in starts here too, or
    // the client would show the rest of it as text.
    out += terminal.pendingSequence();
    return parts;
}
} // namespace

QByteArray encode(const TerminalEngine &terminal, const Options &options)
{
    Parts parts = build(terminal, options, options.maxHistoryLines);
    if (options.maxBytes && qsizetype(parts.bytes.size()) > *options.maxBytes && !parts.historyStarts.empty()) {
        // Leave out the oldest lines until the rest fits; fewer lines never need more bytes
        // to push them, so one more pass is enough.
        const std::size_t excess = parts.bytes.size() - std::size_t(*options.maxBytes);
        const std::size_t first = parts.historyStarts.front();
        std::size_t drop = 0;
        while (drop < parts.historyStarts.size()) {
            const std::size_t next =
                drop + 1 < parts.historyStarts.size() ? parts.historyStarts[drop + 1] : parts.historyEnd;
            ++drop;
            if (next - first >= excess)
                break;
        }
        parts = build(terminal, options, int(parts.historyStarts.size() - drop));
    }
    return QByteArray(parts.bytes.data(), qsizetype(parts.bytes.size()));
}

QList<QByteArray> plainLines(const QByteArray &data)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(data);
    if (decoder.hasError())
        return {};
    QList<QByteArray> lines = data.split('\n');
    while (!lines.isEmpty()) {
        const QByteArray &last = lines.constLast();
        if (!std::all_of(last.cbegin(), last.cend(), isSpaceOrTab))
            break;
        lines.removeLast();
    }
    return lines;
}

std::optional<std::string> color(const TerminalColor &c, bool foreground)
{
    std::string out;
    switch (c.kind) {
    case TerminalColor::Kind::defaultColor:
        return std::nullopt;
    case TerminalColor::Kind::indexed: {
        const int n = c.index();
        if (n < 8)
            number(out, (foreground ? 30 : 40) + n);
        else if (n < 16)
            number(out, (foreground ? 90 : 100) + n - 8);
        else {
            out += foreground ? "38;5;" : "48;5;";
            number(out, n);
        }
        return out;
    }
    case TerminalColor::Kind::rgb:
        out += foreground ? "38;2;" : "48;2;";
        number(out, c.red);
        out += ';';
        number(out, c.green);
        out += ';';
        number(out, c.blue);
        return out;
    }
    return std::nullopt;
}

std::string sgr(const TerminalPen &pen)
{
    std::string out = "0";
    static constexpr std::pair<std::uint16_t, const char *> flags[] = {
        {TerminalStyle::bold, ";1"},      {TerminalStyle::dim, ";2"},       {TerminalStyle::italic, ";3"},
        {TerminalStyle::underline, ";4"}, {TerminalStyle::blink, ";5"},     {TerminalStyle::inverse, ";7"},
        {TerminalStyle::invisible, ";8"}, {TerminalStyle::crossedOut, ";9"},
    };
    for (const auto &[flag, text] : flags) {
        if (pen.style & flag)
            out += text;
    }
    for (const bool foreground : {true, false}) {
        if (const std::optional<std::string> value = color(foreground ? pen.foreground : pen.background, foreground)) {
            out += ';';
            out += *value;
        }
    }
    return out;
}

void paintLine(const TerminalScreen &screen, int bufferRow, int cols, ByteWriter &into)
{
    const TerminalLine line = screen.bufferLine(bufferRow);
    const int width = std::min(cols, int(line.cells.size()));
    int end = width;
    while (end > 0 && line.cells[std::size_t(end - 1)].isBlank())
        --end;
    if (end == 0)
        return;
    int pendingBlanks = 0;
    const TerminalPen *last = nullptr;
    for (int c = 0; c < end; ++c) {
        const TerminalCell &cell = line.cells[std::size_t(c)];
        if (cell.width() == 0)
            continue;
        if (cell.isBlank()) {
            ++pendingBlanks;
            continue;
        }
        if (pendingBlanks > 0) {
            into += "\x1b[";
            number(into, pendingBlanks);
            into += 'C';
            pendingBlanks = 0;
        }
        if (!last || !(cell.pen == *last)) {
            into += "\x1b[";
            into += sgr(cell.pen);
            into += 'm';
            last = &cell.pen;
        }
        if (cell.character == 0)
            into += ' ';
        else
            screen.appendCellUtf8(into, cell.character);
    }
    if (last)
        into += "\x1b[0m";
}

void writeHistory(const QList<QByteArray> &lines, int rows, ByteWriter &into, std::vector<std::size_t> *starts)
{
    for (const QByteArray &line : lines) {
        if (starts)
            starts->push_back(into.size());
        into.append(line.constData(), std::size_t(line.size()));
        into += "\r\n";
    }
    pushIntoScrollback(int(lines.size()), rows, into);
}

void pushIntoScrollback(int written, int rows, ByteWriter &into)
{
    const int k = std::min(rows - 1, written);
    if (k < 1)
        return;
    cursorTo(into, rows, 1);
    into.append(std::size_t(k), '\n');
}

} // namespace TerminalSnapshot
