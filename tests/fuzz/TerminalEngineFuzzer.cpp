// Feeds the terminal engine arbitrary bytes mixed with resizes, screen switches and the
// reads a view and a snapshot make, and checks after each step that nothing points
// outside the grid, no wide character lost a half and no line holds text past the width
// it says it was written to. ASan and UBSan catch the rest.

#include "TerminalEngine.h"
#include "TerminalScreen.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {
void check(bool condition)
{
    if (!condition)
        std::abort();
}

void checkInvariants(const TerminalEngine &engine)
{
    const TerminalScreen &screen = engine.screen();
    check(engine.columns() == screen.columns() && engine.rows() == screen.rows());
    check(engine.cursorColumn() >= 0 && engine.cursorColumn() < engine.columns());
    check(engine.cursorRow() >= 0 && engine.cursorRow() < engine.rows());
    for (int row = 0; row < screen.rows(); ++row) {
        const TerminalLine &line = screen.line(row);
        check(line.cells.empty() || int(line.cells.size()) == screen.columns());
        // Past the width a line was written to, its cells are never-written ones: the
        // scrollback and row clearing rely on it.
        for (std::size_t c = std::size_t(std::max(line.written, 0)); c < line.cells.size(); ++c) {
            const TerminalCell &cell = line.cells[c];
            check(cell.character == 0 && cell.span == TerminalCell::normal && cell.pen == TerminalPen{});
        }
        for (std::size_t c = 0; c < line.cells.size(); ++c) {
            const TerminalCell &cell = line.cells[c];
            if (cell.span == TerminalCell::wideHead)
                check(c + 1 < line.cells.size() && line.cells[c + 1].span == TerminalCell::wideTail);
            if (cell.span == TerminalCell::wideTail)
                check(c > 0 && line.cells[c - 1].span == TerminalCell::wideHead);
        }
    }
}

// What a view reads when it draws and what a snapshot reads.
void readEverything(const TerminalEngine &engine)
{
    const TerminalScreen &screen = engine.screen();
    for (int row = 0; row < engine.rows(); ++row) {
        (void)engine.rowText(row);
        (void)engine.rowClusters(row);
    }
    const int lines = screen.displayOffset() + screen.rows();
    for (int i = std::max(0, lines - 40); i < lines; ++i)
        (void)TerminalScreen::lineText(screen.bufferLine(i), screen);
    (void)screen.normalBufferText();
}
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    TerminalEngine engine(80, 24, 300);
    engine.setOutputHandler([](const QByteArray &, TerminalEngine::Origin) {});
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t op = data[i++];
        switch (op & 7) {
        case 0:
            if (i + 2 <= size) {
                engine.resize(1 + data[i] % 160, 1 + data[i + 1] % 60);
                i += 2;
            }
            break;
        case 1:
            engine.feed((op & 8) ? QByteArray("\x1b[?1049h") : QByteArray("\x1b[?1049l"));
            break;
        case 2:
            readEverything(engine);
            break;
        default: {
            const std::size_t length = std::min<std::size_t>(size - i, 1 + (op >> 3) * 8);
            engine.feed(reinterpret_cast<const char *>(data + i), qsizetype(length));
            i += length;
            break;
        }
        }
        checkInvariants(engine);
    }
    readEverything(engine);
    return 0;
}
