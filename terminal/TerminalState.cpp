#include "TerminalState.h"

#include "TerminalModes.h"

#include <QUrl>

#include <algorithm>
#include <cstdio>

// Behaviour follows xterm's control sequences (invisible-island.net/xterm/ctlseqs) with
// tmux as the oracle where they differ, since agents are tested in tmux as well: a
// resize resets the scroll region and keeps the cursor's content line; backspace at the
// left edge of a soft-wrapped line goes back to the end of the line above; a combining
// mark with nothing written before it joins the cell left of the cursor.

namespace {
constexpr std::size_t kMaxClusterCodePoints = 32;
constexpr std::size_t kMaxTitleStack = 10;

// DEC Special Graphics for 0x5F-0x7E (line drawing in vt100 charset 0).
constexpr char32_t kDecGraphics[32] = {
    0x00A0, 0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B,
    0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C,
    0x2524, 0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,
};

void blank(TerminalCell &cell)
{
    cell = TerminalCell{0, cell.pen, TerminalCell::normal};
}

std::uint8_t clampColor(int v)
{
    return std::uint8_t(std::clamp(v, 0, 255));
}
}

TerminalState::TerminalState(TerminalScreen &screen, TerminalModes &modes)
    : m_screen(screen)
    , m_modes(modes)
{
    m_bottom = screen.rows();
    resetTabs(0);
}

void TerminalState::resetTabs(int from)
{
    m_tabs.resize(std::size_t(m_screen.columns()));
    for (int c = std::max(0, from); c < m_screen.columns(); ++c)
        m_tabs[std::size_t(c)] = c > 0 && c % 8 == 0;
}

// ---- printing ----

void TerminalState::printAscii(const char *text, std::size_t length)
{
    if (m_charsets[m_shift] == '0') {
        for (std::size_t i = 0; i < length; ++i)
            print(char32_t(static_cast<unsigned char>(text[i])));
        return;
    }
    const int columns = m_screen.columns();
    while (length > 0) {
        if (m_pendingWrap)
            wrapLine();
        const int row = m_cursor.row;
        const int column = m_cursor.column;
        const int room = columns - column;
        std::size_t take = std::min<std::size_t>(length, std::size_t(room));
        if (m_modes.insertMode())
            m_screen.insertCells(row, column, int(take), columns, m_pen.background);
        TerminalCell *cells = m_screen.cells(row);
        if (cells[column].span == TerminalCell::wideTail && column > 0)
            blank(cells[column - 1]);
        const bool squeeze = !m_modes.autoWrap() && length > take;
        for (std::size_t i = 0; i < take; ++i) {
            TerminalCell &cell = cells[column + int(i)];
            cell.character = char32_t(static_cast<unsigned char>(text[i]));
            cell.pen = m_pen;
            cell.span = TerminalCell::normal;
        }
        if (squeeze) {
            // Without auto-wrap the rest of the run lands on the last column, the final
            // character showing.
            cells[columns - 1].character = char32_t(static_cast<unsigned char>(text[length - 1]));
            take = length;
        }
        const int end = std::min(columns, column + int(take));
        m_screen.line(row).markWritten(end);
        if (end < columns && cells[end].span == TerminalCell::wideTail)
            blank(cells[end]);
        const char32_t last = char32_t(static_cast<unsigned char>(text[take - 1]));
        m_lastGraphic = last;
        m_lastCell = {end - 1, row};
        m_lastCellValid = true;
        m_cluster = {};
        m_clusterPoints.assign(1, last);
        if (column + int(take) >= columns) {
            m_cursor.column = columns - 1;
            m_pendingWrap = m_modes.autoWrap();
        } else {
            m_cursor.column = column + int(take);
        }
        text += take;
        length -= take;
    }
}

void TerminalState::print(char32_t codePoint)
{
    if (m_charsets[m_shift] == '0' && codePoint >= 0x5f && codePoint <= 0x7e)
        codePoint = kDecGraphics[codePoint - 0x5f];
    const std::uint8_t props = TerminalUnicode::props(codePoint);
    if (m_lastCellValid && TerminalUnicode::joins(m_cluster, props)) {
        joinCluster(codePoint, props);
        return;
    }
    if (TerminalUnicode::width(props) == 0) {
        if (!m_lastCellValid)
            attachBeforeCursor(codePoint, props);
        return;
    }
    printGlyph(codePoint, props);
}

void TerminalState::printGlyph(char32_t codePoint, std::uint8_t props)
{
    const int columns = m_screen.columns();
    int width = std::min(TerminalUnicode::width(props), columns);
    if (m_pendingWrap)
        wrapLine();
    if (width == 2 && m_cursor.column == columns - 1) {
        // A wide character does not fit in the last column: it goes to the next line.
        if (m_modes.autoWrap())
            wrapLine();
        else
            m_cursor.column = columns - 2;
    }
    const int row = m_cursor.row;
    const int column = m_cursor.column;
    if (m_modes.insertMode())
        m_screen.insertCells(row, column, width, columns, m_pen.background);
    TerminalCell *cells = m_screen.cells(row);
    if (cells[column].span == TerminalCell::wideTail && column > 0)
        blank(cells[column - 1]);
    cells[column] = TerminalCell{codePoint, m_pen, width == 2 ? TerminalCell::wideHead : TerminalCell::normal};
    if (width == 2)
        cells[column + 1] = TerminalCell{0, m_pen, TerminalCell::wideTail};
    const int end = column + width;
    m_screen.line(row).markWritten(end);
    if (end < columns && cells[end].span == TerminalCell::wideTail)
        blank(cells[end]);

    m_lastGraphic = codePoint;
    m_lastCell = {column, row};
    m_lastCellValid = true;
    TerminalUnicode::advance(m_cluster, props, true);
    m_clusterPoints.assign(1, codePoint);
    if (end >= columns) {
        m_cursor.column = columns - 1;
        m_pendingWrap = m_modes.autoWrap();
    } else {
        m_cursor.column = end;
    }
}

void TerminalState::joinCluster(char32_t codePoint, std::uint8_t props)
{
    if (m_clusterPoints.size() >= kMaxClusterCodePoints)
        return;
    TerminalUnicode::advance(m_cluster, props, false);
    m_clusterPoints.push_back(codePoint);
    TerminalCell *cells = m_screen.cells(m_lastCell.row);
    TerminalCell &cell = cells[m_lastCell.column];
    cell.character = m_screen.internCluster(m_clusterPoints.data(), int(m_clusterPoints.size()));

    // Emoji presentation (U+FE0F after an emoji) and a flag pair take two cells, as the
    // agents count them; widen the cell when the cursor still stands right after it.
    const std::uint8_t base = TerminalUnicode::props(m_clusterPoints.front());
    const bool wide = (codePoint == 0xFE0F && TerminalUnicode::isEmoji(base))
                   || (TerminalUnicode::breakClass(props) == TerminalUnicode::Break::regionalIndicator
                       && m_cluster.regionalCount == 2);
    const int columns = m_screen.columns();
    if (!wide || cell.span != TerminalCell::normal || m_lastCell.column + 1 >= columns)
        return;
    if (m_pendingWrap || m_cursor.row != m_lastCell.row || m_cursor.column != m_lastCell.column + 1)
        return;
    cell.span = TerminalCell::wideHead;
    cells[m_lastCell.column + 1] = TerminalCell{0, cell.pen, TerminalCell::wideTail};
    const int end = m_lastCell.column + 2;
    m_screen.line(m_lastCell.row).markWritten(end);
    if (end < columns && cells[end].span == TerminalCell::wideTail)
        blank(cells[end]);
    if (end >= columns) {
        m_cursor.column = columns - 1;
        m_pendingWrap = m_modes.autoWrap();
    } else {
        m_cursor.column = end;
    }
}

bool TerminalState::attachBeforeCursor(char32_t codePoint, std::uint8_t props)
{
    const TerminalUnicode::Break b = TerminalUnicode::breakClass(props);
    if (b != TerminalUnicode::Break::extend && b != TerminalUnicode::Break::zwj
        && b != TerminalUnicode::Break::spacingMark)
        return false;
    int column = m_pendingWrap ? m_cursor.column : m_cursor.column - 1;
    const int row = m_cursor.row;
    if (column < 0)
        return false;
    const TerminalLine &line = m_screen.line(row);
    if (line.cells.empty())
        return false;
    if (line.cells[std::size_t(column)].span == TerminalCell::wideTail && column > 0)
        --column;
    const char32_t character = line.cells[std::size_t(column)].character;
    if (character == 0)
        return false;
    m_clusterPoints = m_screen.clusterOf(character);
    m_cluster = {};
    for (std::size_t i = 0; i < m_clusterPoints.size(); ++i)
        TerminalUnicode::advance(m_cluster, TerminalUnicode::props(m_clusterPoints[i]), i == 0);
    m_lastCell = {column, row};
    m_lastCellValid = true;
    joinCluster(codePoint, props);
    return true;
}

void TerminalState::repeatLast(int count)
{
    if (m_lastGraphic == 0)
        return;
    // Bounded by what the screen can show: more only overwrites the same cells.
    count = std::min(count, m_screen.columns() * m_screen.rows());
    if (m_lastGraphic < 0x80) {
        const std::string run(static_cast<std::size_t>(count), char(m_lastGraphic));
        printAscii(run.data(), run.size());
        return;
    }
    const char32_t glyph = m_lastGraphic;
    const std::uint8_t props = TerminalUnicode::props(glyph);
    for (int i = 0; i < count; ++i)
        printGlyph(glyph, props);
}

// ---- cursor and lines ----

void TerminalState::wrapLine()
{
    m_screen.line(m_cursor.row).wrapped = true;
    m_pendingWrap = false;
    m_cursor.column = 0;
    lineFeed();
}

void TerminalState::lineFeed()
{
    m_pendingWrap = false;
    if (m_cursor.row == m_bottom - 1)
        m_screen.scrollUp(m_top, m_bottom, 1, m_pen.background);
    else if (m_cursor.row < m_screen.rows() - 1)
        ++m_cursor.row;
}

void TerminalState::reverseIndex()
{
    m_pendingWrap = false;
    if (m_cursor.row == m_top)
        m_screen.scrollDown(m_top, m_bottom, 1, m_pen.background);
    else if (m_cursor.row > 0)
        --m_cursor.row;
}

void TerminalState::carriageReturn()
{
    m_pendingWrap = false;
    m_cursor.column = 0;
}

void TerminalState::moveTo(int column, int row)
{
    m_pendingWrap = false;
    m_cursor.column = std::clamp(column, 0, m_screen.columns() - 1);
    if (m_modes.originMode())
        m_cursor.row = std::clamp(row + m_top, m_top, m_bottom - 1);
    else
        m_cursor.row = std::clamp(row, 0, m_screen.rows() - 1);
}

void TerminalState::tabForward(int count)
{
    m_pendingWrap = false;
    const int columns = m_screen.columns();
    for (int i = 0; i < count && m_cursor.column < columns - 1; ++i) {
        int c = m_cursor.column + 1;
        while (c < columns - 1 && !m_tabs[std::size_t(c)])
            ++c;
        m_cursor.column = c;
    }
}

void TerminalState::tabBackward(int count)
{
    m_pendingWrap = false;
    for (int i = 0; i < count && m_cursor.column > 0; ++i) {
        int c = m_cursor.column - 1;
        while (c > 0 && !m_tabs[std::size_t(c)])
            --c;
        m_cursor.column = c;
    }
}

void TerminalState::eraseInDisplay(int mode)
{
    const int rows = m_screen.rows();
    const int columns = m_screen.columns();
    const TerminalColor &bg = m_pen.background;
    switch (mode) {
    case 0:
        m_screen.erase(m_cursor.row, m_cursor.column, columns, bg);
        for (int r = m_cursor.row + 1; r < rows; ++r)
            m_screen.erase(r, 0, columns, bg);
        break;
    case 1:
        for (int r = 0; r < m_cursor.row; ++r)
            m_screen.erase(r, 0, columns, bg);
        m_screen.erase(m_cursor.row, 0, m_cursor.column + 1, bg);
        break;
    case 2: {
        // As tmux does, clearing the normal screen keeps what it showed in scrollback.
        if (!m_screen.isAlternateActive()) {
            int used = 0;
            for (int r = 0; r < rows; ++r) {
                if (m_screen.line(r).written > 0)
                    used = r + 1;
            }
            m_screen.scrollUp(0, rows, used, bg);
            m_screen.settleScrollback();
        }
        for (int r = 0; r < rows; ++r)
            m_screen.erase(r, 0, columns, bg);
        break;
    }
    case 3:
        m_screen.clearScrollback();
        break;
    default:
        break;
    }
}

void TerminalState::eraseInLine(int mode)
{
    const int columns = m_screen.columns();
    switch (mode) {
    case 0:
        m_screen.erase(m_cursor.row, m_cursor.column, columns, m_pen.background);
        break;
    case 1:
        m_screen.erase(m_cursor.row, 0, m_cursor.column + 1, m_pen.background);
        break;
    case 2:
        m_screen.erase(m_cursor.row, 0, columns, m_pen.background);
        break;
    default:
        break;
    }
}

void TerminalState::setCursorVisible(bool visible)
{
    if (m_cursorVisible == visible)
        return;
    m_cursorVisible = visible;
    if (m_events.cursorVisibility)
        m_events.cursorVisibility(visible);
}

void TerminalState::saveCursor()
{
    SavedCursor &s = m_saved[m_screen.isAlternateActive() ? 1 : 0];
    s.position = m_cursor;
    s.pen = m_pen;
    s.origin = m_modes.originMode();
    s.pendingWrap = m_pendingWrap;
    std::copy(std::begin(m_charsets), std::end(m_charsets), s.charsets);
    s.shift = m_shift;
}

void TerminalState::restoreCursor()
{
    const SavedCursor &s = m_saved[m_screen.isAlternateActive() ? 1 : 0];
    m_cursor.column = std::clamp(s.position.column, 0, m_screen.columns() - 1);
    m_cursor.row = std::clamp(s.position.row, 0, m_screen.rows() - 1);
    m_pen = s.pen;
    m_modes.setPrivateMode(6, s.origin);
    m_pendingWrap = s.pendingWrap && m_cursor.column == m_screen.columns() - 1;
    std::copy(std::begin(s.charsets), std::end(s.charsets), m_charsets);
    m_shift = s.shift;
}

void TerminalState::setAlternateScreen(bool on, bool withCursor)
{
    if (on == m_screen.isAlternateActive())
        return;
    m_lastCellValid = false;
    if (on) {
        if (withCursor) {
            saveCursor();
            m_savedFor1049 = m_saved[0];
        }
        TerminalPosition unused = m_cursor;
        m_screen.setAlternateActive(true, unused);
    } else {
        // The normal screen catches up with a resize made meanwhile, moving the cursor it
        // gets back with its content.
        TerminalPosition normalCursor = withCursor ? m_savedFor1049.position : m_cursor;
        m_screen.setAlternateActive(false, normalCursor);
        normalCursor.column = std::min(normalCursor.column, m_screen.columns() - 1);
        if (withCursor) {
            m_saved[0] = m_savedFor1049;
            m_saved[0].position = normalCursor;
            restoreCursor();
        } else {
            m_cursor = normalCursor;
        }
    }
    m_top = 0;
    m_bottom = m_screen.rows();
    m_cursor.column = std::clamp(m_cursor.column, 0, m_screen.columns() - 1);
    m_cursor.row = std::clamp(m_cursor.row, 0, m_screen.rows() - 1);
    m_pendingWrap = false;
    if (m_events.alternateScreen)
        m_events.alternateScreen(on);
}

void TerminalState::setPrivateMode(int mode, bool set)
{
    switch (mode) {
    case 6:
        m_modes.setPrivateMode(6, set);
        moveTo(0, 0);
        return;
    case 25:
        m_modes.setPrivateMode(25, set);
        setCursorVisible(set);
        return;
    case 47:
    case 1047:
        m_modes.setPrivateMode(unsigned(mode), set);
        setAlternateScreen(set, false);
        return;
    case 1048:
        if (set)
            saveCursor();
        else
            restoreCursor();
        return;
    case 1049:
        m_modes.setPrivateMode(1049, set);
        setAlternateScreen(set, true);
        return;
    default:
        m_modes.setPrivateMode(unsigned(mode), set);
        return;
    }
}

void TerminalState::softReset()
{
    m_pen = TerminalPen{};
    m_modes.setPrivateMode(6, false);
    m_modes.setPrivateMode(7, true);
    m_modes.setAnsiMode(4, false);
    m_modes.setPrivateMode(1, false);
    m_modes.setApplicationKeypad(false);
    m_modes.setPrivateMode(25, true);
    setCursorVisible(true);
    m_top = 0;
    m_bottom = m_screen.rows();
    std::fill(std::begin(m_charsets), std::end(m_charsets), 'B');
    m_shift = 0;
    m_saved[0] = m_saved[1] = SavedCursor{};
    m_pendingWrap = false;
}

void TerminalState::fullReset()
{
    setAlternateScreen(false, false);
    m_modes.reset();
    softReset();
    for (int r = 0; r < m_screen.rows(); ++r)
        m_screen.erase(r, 0, m_screen.columns(), TerminalColor{});
    m_cursor = {};
    m_cursorShape = CursorShape::block;
    m_lastGraphic = 0;
    m_titleStack.clear();
    resetTabs(0);
}

void TerminalState::resize(int columns, int rows)
{
    m_lastCellValid = false;
    const int oldColumns = m_screen.columns();
    // A cursor waiting to wrap stands after its line's last cell, and stays after it.
    if (m_pendingWrap)
        ++m_cursor.column;
    m_screen.resize(columns, rows, m_cursor);
    m_pendingWrap = false;
    if (m_cursor.column >= m_screen.columns()) {
        m_cursor.column = m_screen.columns() - 1;
        m_pendingWrap = m_modes.autoWrap();
    }
    // The region and the saved cursors must lie inside the new grid, or the next line
    // feed or restore would reach rows that no longer exist.
    m_top = 0;
    m_bottom = m_screen.rows();
    // The normal screen's saved cursors wait, as that screen does, while the alternate
    // one is shown; its resize on return moves them.
    std::vector<SavedCursor *> saved{&m_saved[1]};
    if (!m_screen.isAlternateActive())
        saved = {&m_saved[0], &m_saved[1], &m_savedFor1049};
    for (SavedCursor *s : saved) {
        s->position.column = std::clamp(s->position.column, 0, m_screen.columns() - 1);
        s->position.row = std::clamp(s->position.row, 0, m_screen.rows() - 1);
    }
    resetTabs(std::min(oldColumns, m_screen.columns()));
}

// ---- actions ----

void TerminalState::execute(unsigned char control)
{
    m_lastCellValid = false;
    m_lastGraphic = 0;
    switch (control) {
    case 0x07:
        if (m_events.bell)
            m_events.bell();
        break;
    case 0x08:
        if (m_pendingWrap) {
            m_pendingWrap = false;
        } else if (m_cursor.column > 0) {
            --m_cursor.column;
        } else if (m_cursor.row > 0 && m_screen.line(m_cursor.row - 1).wrapped) {
            --m_cursor.row;
            m_cursor.column = m_screen.columns() - 1;
        }
        break;
    case 0x09:
        tabForward(1);
        break;
    case 0x0a:
    case 0x0b:
    case 0x0c:
        lineFeed();
        if (m_modes.newlineMode())
            carriageReturn();
        break;
    case 0x0d:
        carriageReturn();
        break;
    case 0x0e:
        m_shift = 1;
        break;
    case 0x0f:
        m_shift = 0;
        break;
    default:
        break;
    }
}

void TerminalState::escape(char intermediate, char final)
{
    m_lastCellValid = false;
    m_lastGraphic = 0;
    if (intermediate == 0) {
        switch (final) {
        case '7':
            saveCursor();
            break;
        case '8':
            restoreCursor();
            break;
        case 'D':
            lineFeed();
            break;
        case 'E':
            lineFeed();
            carriageReturn();
            break;
        case 'H':
            m_tabs[std::size_t(m_cursor.column)] = true;
            break;
        case 'M':
            reverseIndex();
            break;
        case 'c':
            fullReset();
            break;
        case '=':
            m_modes.setApplicationKeypad(true);
            break;
        case '>':
            m_modes.setApplicationKeypad(false);
            break;
        default:
            break;
        }
        return;
    }
    if (intermediate == '(' || intermediate == ')' || intermediate == '*' || intermediate == '+') {
        m_charsets[intermediate == '(' ? 0 : intermediate == ')' ? 1 : intermediate == '*' ? 2 : 3] =
            final == '0' ? '0' : 'B';
        return;
    }
    if (intermediate == '#' && final == '8') {
        // DECALN: the screen full of E, for alignment.
        m_top = 0;
        m_bottom = m_screen.rows();
        for (int r = 0; r < m_screen.rows(); ++r) {
            TerminalCell *cells = m_screen.cells(r);
            for (int c = 0; c < m_screen.columns(); ++c)
                cells[c] = TerminalCell{U'E', TerminalPen{}, TerminalCell::normal};
            m_screen.line(r).markWritten(m_screen.columns());
            m_screen.line(r).wrapped = false;
        }
        moveTo(0, 0);
    }
}

void TerminalState::csi(char marker, const TerminalParser::Params &p, char intermediate, char final)
{
    m_lastCellValid = false;
    // REP repeats a character printed right before it (as tmux does), never one from
    // before a control or another sequence.
    if (!(marker == 0 && intermediate == 0 && final == 'b'))
        m_lastGraphic = 0;
    const int columns = m_screen.columns();
    const int rows = m_screen.rows();
    const TerminalColor &bg = m_pen.background;

    if (marker == '?') {
        if (intermediate == 0 && (final == 'h' || final == 'l')) {
            for (int i = 0; i < p.count; ++i) {
                if (p.values[i] >= 0)
                    setPrivateMode(p.values[i], final == 'h');
            }
        } else if (intermediate == '$' && final == 'p') {
            const int mode = p.value(0, 0);
            char text[48];
            std::snprintf(text, sizeof text, "\x1b[?%d;%d$y", mode, m_modes.privateModeReport(unsigned(mode)));
            reply(text);
        } else if (intermediate == 0 && final == 'J') {
            eraseInDisplay(p.value(0, 0));
        } else if (intermediate == 0 && final == 'K') {
            eraseInLine(p.value(0, 0));
        } else if (intermediate == 0 && final == 'n' && p.value(0, 0) == 6) {
            char text[48];
            std::snprintf(text, sizeof text, "\x1b[?%d;%dR", m_cursor.row + 1, m_cursor.column + 1);
            reply(text);
        }
        return;
    }
    if (marker == '>') {
        if (final == 'c' && intermediate == 0 && p.value(0, 0) == 0)
            reply("\x1b[>0;100;0c");
        return;
    }
    if (marker != 0)
        return;

    if (intermediate == ' ') {
        if (final == 'q') {
            const int shape = p.value(0, 0);
            m_cursorShape = shape <= 2 ? CursorShape::block : shape <= 4 ? CursorShape::underline : CursorShape::bar;
        }
        return;
    }
    if (intermediate == '!') {
        if (final == 'p')
            softReset();
        return;
    }
    if (intermediate == '$') {
        if (final == 'p') {
            const int mode = p.value(0, 0);
            char text[48];
            std::snprintf(text, sizeof text, "\x1b[%d;%d$y", mode, m_modes.ansiModeReport(unsigned(mode)));
            reply(text);
        }
        return;
    }
    if (intermediate != 0)
        return;

    const int n = p.count1(0);
    switch (final) {
    case '@':
        m_pendingWrap = false;
        m_screen.insertCells(m_cursor.row, m_cursor.column, n, columns, bg);
        break;
    case 'A': {
        const int limit = m_cursor.row >= m_top ? m_top : 0;
        m_cursor.row = std::max(limit, m_cursor.row - n);
        m_pendingWrap = false;
        break;
    }
    case 'B':
    case 'e': {
        const int limit = m_cursor.row < m_bottom ? m_bottom - 1 : rows - 1;
        m_cursor.row = std::min(limit, m_cursor.row + n);
        m_pendingWrap = false;
        break;
    }
    case 'C':
    case 'a':
        m_cursor.column = std::min(columns - 1, m_cursor.column + n);
        m_pendingWrap = false;
        break;
    case 'D':
        m_cursor.column = std::max(0, m_cursor.column - n);
        m_pendingWrap = false;
        break;
    case 'E':
        m_cursor.row = std::min(m_cursor.row < m_bottom ? m_bottom - 1 : rows - 1, m_cursor.row + n);
        carriageReturn();
        break;
    case 'F':
        m_cursor.row = std::max(m_cursor.row >= m_top ? m_top : 0, m_cursor.row - n);
        carriageReturn();
        break;
    case 'G':
    case '`':
        m_cursor.column = std::clamp(n - 1, 0, columns - 1);
        m_pendingWrap = false;
        break;
    case 'H':
    case 'f':
        moveTo(p.count1(1) - 1, n - 1);
        break;
    case 'I':
        tabForward(n);
        break;
    case 'J':
        eraseInDisplay(p.value(0, 0));
        break;
    case 'K':
        eraseInLine(p.value(0, 0));
        break;
    case 'L':
        if (m_cursor.row >= m_top && m_cursor.row < m_bottom) {
            m_screen.scrollDown(m_cursor.row, m_bottom, n, bg);
            carriageReturn();
        }
        break;
    case 'M':
        if (m_cursor.row >= m_top && m_cursor.row < m_bottom) {
            // Deleted lines are gone, never scrollback, even at the top of the screen.
            m_screen.scrollUp(m_cursor.row, m_bottom, n, bg, false);
            carriageReturn();
        }
        break;
    case 'P':
        m_pendingWrap = false;
        m_screen.deleteCells(m_cursor.row, m_cursor.column, n, columns, bg);
        break;
    case 'S':
        m_screen.scrollUp(m_top, m_bottom, n, bg);
        break;
    case 'T':
        if (p.count <= 1)
            m_screen.scrollDown(m_top, m_bottom, n, bg);
        break;
    case 'X':
        m_pendingWrap = false;
        m_screen.erase(m_cursor.row, m_cursor.column, m_cursor.column + n, bg);
        break;
    case 'Z':
        tabBackward(n);
        break;
    case 'b':
        repeatLast(n);
        break;
    case 'c':
        if (p.value(0, 0) == 0)
            reply("\x1b[?1;2c");
        break;
    case 'd':
        moveTo(m_cursor.column, n - 1);
        break;
    case 'g':
        if (p.value(0, 0) == 0)
            m_tabs[std::size_t(m_cursor.column)] = false;
        else if (p.value(0, 0) == 3)
            std::fill(m_tabs.begin(), m_tabs.end(), false);
        break;
    case 'h':
    case 'l':
        for (int i = 0; i < p.count; ++i) {
            if (p.values[i] >= 0)
                m_modes.setAnsiMode(unsigned(p.values[i]), final == 'h');
        }
        break;
    case 'm':
        selectGraphicRendition(p);
        break;
    case 'n':
        if (p.value(0, 0) == 5) {
            reply("\x1b[0n");
        } else if (p.value(0, 0) == 6) {
            const int row = m_modes.originMode() ? m_cursor.row - m_top : m_cursor.row;
            char text[48];
            std::snprintf(text, sizeof text, "\x1b[%d;%dR", row + 1, m_cursor.column + 1);
            reply(text);
        }
        break;
    case 'r': {
        const int top = p.count1(0) - 1;
        const int bottom = std::min(rows, p.value(1, 0) > 0 ? p.value(1, 0) : rows);
        if (top < bottom - 1) {
            m_top = top;
            m_bottom = bottom;
            moveTo(0, 0);
        }
        break;
    }
    case 's':
        saveCursor();
        break;
    case 'u':
        restoreCursor();
        break;
    case 't':
        if (p.value(0, 0) == 22) {
            if (m_titleStack.size() >= kMaxTitleStack)
                m_titleStack.erase(m_titleStack.begin());
            m_titleStack.push_back(m_title);
        } else if (p.value(0, 0) == 23 && !m_titleStack.empty()) {
            m_title = m_titleStack.back();
            m_titleStack.pop_back();
            if (m_events.title)
                m_events.title(m_title);
        }
        break;
    default:
        break;
    }
}

void TerminalState::selectGraphicRendition(const TerminalParser::Params &p)
{
    if (p.count == 0) {
        m_pen = TerminalPen{};
        return;
    }
    auto style = [this](std::uint16_t flag, bool on) {
        m_pen.style = on ? std::uint16_t(m_pen.style | flag) : std::uint16_t(m_pen.style & ~flag);
    };
    // 38, 48 and 58 take a colour: "5;n" / "2;r;g;b" after semicolons, or the same as
    // colon sub-parameters (with an optional colour space before r:g:b).
    auto extendedColor = [&](int &i, TerminalColor &out) -> bool {
        if (p.hasSubParameter(i)) {
            int subs[6];
            int count = 0;
            int j = i;
            while (p.hasSubParameter(j) && j + 1 < p.count && count < 6)
                subs[count++] = p.values[++j];
            i = j;
            if (count >= 2 && subs[0] == 5) {
                out = TerminalColor::indexed(clampColor(subs[1]));
                return true;
            }
            if (count >= 4 && subs[0] == 2) {
                const int at = count >= 5 ? 2 : 1;
                out = TerminalColor::rgb(clampColor(subs[at]), clampColor(subs[at + 1]), clampColor(subs[at + 2]));
                return true;
            }
            return false;
        }
        const int kind = p.value(i + 1, -1);
        if (kind == 5 && i + 2 < p.count) {
            out = TerminalColor::indexed(clampColor(p.value(i + 2, 0)));
            i += 2;
            return true;
        }
        if (kind == 2 && i + 4 < p.count) {
            out = TerminalColor::rgb(clampColor(p.value(i + 2, 0)), clampColor(p.value(i + 3, 0)),
                                     clampColor(p.value(i + 4, 0)));
            i += 4;
            return true;
        }
        i = p.count; // a malformed colour leaves the rest unread, as xterm does
        return false;
    };

    for (int i = 0; i < p.count; ++i) {
        const int v = p.value(i, 0);
        switch (v) {
        case 0: m_pen = TerminalPen{}; break;
        case 1: style(TerminalStyle::bold, true); break;
        case 2: style(TerminalStyle::dim, true); break;
        case 3: style(TerminalStyle::italic, true); break;
        case 4:
            // 4:0 is no underline; 4:1-4:5 are its kinds, all shown as one.
            style(TerminalStyle::underline, !(p.hasSubParameter(i) && p.value(i + 1, 1) == 0));
            while (p.hasSubParameter(i) && i + 1 < p.count)
                ++i;
            break;
        case 5:
        case 6: style(TerminalStyle::blink, true); break;
        case 7: style(TerminalStyle::inverse, true); break;
        case 8: style(TerminalStyle::invisible, true); break;
        case 9: style(TerminalStyle::crossedOut, true); break;
        case 21: style(TerminalStyle::underline, true); break;
        case 22:
            style(TerminalStyle::bold, false);
            style(TerminalStyle::dim, false);
            break;
        case 23: style(TerminalStyle::italic, false); break;
        case 24: style(TerminalStyle::underline, false); break;
        case 25: style(TerminalStyle::blink, false); break;
        case 27: style(TerminalStyle::inverse, false); break;
        case 28: style(TerminalStyle::invisible, false); break;
        case 29: style(TerminalStyle::crossedOut, false); break;
        case 38: {
            TerminalColor c;
            if (extendedColor(i, c))
                m_pen.foreground = c;
            break;
        }
        case 39: m_pen.foreground = TerminalColor{}; break;
        case 48: {
            TerminalColor c;
            if (extendedColor(i, c))
                m_pen.background = c;
            break;
        }
        case 49: m_pen.background = TerminalColor{}; break;
        case 58: {
            TerminalColor ignored; // underline colour: not drawn
            extendedColor(i, ignored);
            break;
        }
        default:
            if (v >= 30 && v <= 37)
                m_pen.foreground = TerminalColor::indexed(std::uint8_t(v - 30));
            else if (v >= 40 && v <= 47)
                m_pen.background = TerminalColor::indexed(std::uint8_t(v - 40));
            else if (v >= 90 && v <= 97)
                m_pen.foreground = TerminalColor::indexed(std::uint8_t(v - 90 + 8));
            else if (v >= 100 && v <= 107)
                m_pen.background = TerminalColor::indexed(std::uint8_t(v - 100 + 8));
            break;
        }
    }
}

void TerminalState::replyColor(const std::string &name, int slot, bool bellEnded)
{
    const std::optional<std::uint32_t> colour = m_events.drawnColor ? m_events.drawnColor(slot) : std::nullopt;
    if (!colour)
        return;
    // xterm's form: four hexadecimal digits a channel, ended as the question was.
    char text[64];
    const unsigned red = (*colour >> 16) & 0xff, green = (*colour >> 8) & 0xff, blue = *colour & 0xff;
    std::snprintf(text, sizeof text, ";rgb:%04x/%04x/%04x", red * 257, green * 257, blue * 257);
    reply("\x1b]" + name + text + (bellEnded ? "\x07" : "\x1b\\"));
}

void TerminalState::osc(const std::string &payload, bool complete, bool bellEnded)
{
    m_lastCellValid = false;
    if (!complete)
        return;
    const std::size_t semicolon = payload.find(';');
    if (semicolon == std::string::npos)
        return;
    const std::string command = payload.substr(0, semicolon);
    const QByteArray text(payload.data() + semicolon + 1, qsizetype(payload.size() - semicolon - 1));
    if (command == "0" || command == "2") {
        m_title = QString::fromUtf8(text);
        if (m_events.title)
            m_events.title(m_title);
    } else if (command == "7") {
        // The program's current directory as a file URL.
        const QUrl url(QString::fromUtf8(text));
        if (url.scheme() == QLatin1String("file") && m_events.currentDirectory)
            m_events.currentDirectory(url.path());
    } else if (command == "10" || command == "11" || command == "12") {
        // A question ("?") about the text, background or cursor colour; each further
        // item asks about the next of the three, as in xterm.
        int slot = kForegroundSlot + (command[1] - '0');
        for (const QByteArray &item : text.split(';')) {
            if (slot > kCursorSlot)
                break;
            if (item == "?")
                replyColor(std::to_string(10 + slot - kForegroundSlot), slot, bellEnded);
            ++slot;
        }
    } else if (command == "4") {
        // Palette questions: pairs of an index and "?"; setting the palette is not ours.
        const QList<QByteArray> items = text.split(';');
        for (qsizetype i = 0; i + 1 < items.size(); i += 2) {
            bool ok = false;
            const int index = items[i].toInt(&ok);
            if (ok && index >= 0 && index < 256 && items[i + 1] == "?")
                replyColor("4;" + std::to_string(index), index, bellEnded);
        }
    } else if (command == "52" && m_events.clipboard) {
        // "52;<selections>;<base64>". A query ("?") is never answered: what the owner
        // copied elsewhere is not the program's to read.
        const qsizetype data = text.indexOf(';');
        if (data < 0)
            return;
        const QByteArray encoded = text.mid(data + 1);
        if (encoded == "?")
            return;
        const auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
        if (decoded)
            m_events.clipboard(QString::fromUtf8(*decoded));
    }
}
