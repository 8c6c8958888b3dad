/*
 * Feeds a terminal's snapshot to a fresh engine and words the first difference between the two.
 * rebuild() makes the copy; difference() then checks size, screen rows, active screen, history and
 * state in that order, and returns at the first mismatch, so later ones stay unreported. Screen
 * and scrollback share one line comparison, which describes both cells when they differ. An empty
 * string means equal throughout.
 */
#pragma once
// What the snapshot tests compare between the host's terminal and one rebuilt from its
// snapshot: every cell of the screen, the history, the cursor and the modes. A cell that
// shows nothing (never written or a space, default background, no visible style) equals
// any other such cell.

#include "Host/TerminalSnapshot.h"
#include "TerminalEngine.h"
#include "TerminalModes.h"
#include "TerminalScreen.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <memory>

namespace SnapshotCompare {

// The foreground is left out because a blank has nothing to draw in it: a space with a red
// foreground equals a cell never written. Inverse, underline and strike-through stay visible on a
// blank, so any of them makes the cell count.
inline bool showsNothing(const TerminalCell &cell)
{
    return (cell.character == 0 || cell.character == U' ') && cell.pen.background.isDefault()
           && !(cell.pen.style & (TerminalStyle::inverse | TerminalStyle::underline | TerminalStyle::crossedOut));
}

inline QString describe(const TerminalScreen &screen, const TerminalCell &cell)
{
    std::string text;
    screen.appendCellUtf8(text, cell.character);
    // The colour is printed as one decimal number: red 255, green 128, blue 0 gives 16711680 +
    // 32768 + 0 = 16744448. The kind stands before it, so that equal numbers of different kinds
    // can be told apart.
    return QStringLiteral("'%1' w%2 fg%3/%4 bg%5/%6 s%7")
        .arg(QString::fromStdString(text))
        .arg(cell.width())
        .arg(int(cell.pen.foreground.kind))
        .arg(cell.pen.foreground.red * 65536 + cell.pen.foreground.green * 256 + cell.pen.foreground.blue)
        .arg(int(cell.pen.background.kind))
        .arg(cell.pen.background.red * 65536 + cell.pen.background.green * 256 + cell.pen.background.blue)
        .arg(cell.pen.style);
}

// Empty when the two lines show the same in their first `cols` columns.
inline QString lineDifference(const TerminalScreen &a, const TerminalLine &la, const TerminalScreen &b,
                              const TerminalLine &lb, int cols)
{
    // Stands in for columns past the end of a shorter line. A line of 10 cells thus equals one of
    // 80 whose other 70 show nothing.
    static const TerminalCell blank;
    for (int c = 0; c < cols; ++c) {
        const TerminalCell &ca = c < int(la.cells.size()) ? la.cells[std::size_t(c)] : blank;
        const TerminalCell &cb = c < int(lb.cells.size()) ? lb.cells[std::size_t(c)] : blank;
        if (showsNothing(ca) && showsNothing(cb))
            continue;
        std::string ta, tb;
        // A space and a never written cell both become 0 here, so two underlined blanks match
        // whichever way they were made. Text is compared and not the stored number, each cell
        // being read through its own screen.
        a.appendCellUtf8(ta, ca.character == U' ' ? 0 : ca.character);
        b.appendCellUtf8(tb, cb.character == U' ' ? 0 : cb.character);
        if (ta != tb || ca.width() != cb.width() || !(ca.pen == cb.pen))
            return QStringLiteral("column %1: %2 against %3").arg(c).arg(describe(a, ca), describe(b, cb));
    }
    return {};
}

// Empty when `rebuilt` shows what `host` shows: the screen cell by cell, the newest
// `history` lines of scrollback (as plain lines while the alternate screen is up), the
// cursor and the modes a snapshot carries.
inline QString difference(const TerminalEngine &host, const TerminalEngine &rebuilt, int history)
{
    const TerminalScreen &a = host.screen();
    const TerminalScreen &b = rebuilt.screen();
    const int cols = host.columns();
    // Must come first: the loops below use the host's rows and columns for both engines.
    if (cols != rebuilt.columns() || host.rows() != rebuilt.rows())
        return QStringLiteral("size");
    for (int r = 0; r < host.rows(); ++r) {
        const QString diff = lineDifference(a, a.line(r), b, b.line(r), cols);
        if (!diff.isEmpty())
            return QStringLiteral("screen row %1 %2").arg(r).arg(diff);
    }
    if (host.isAlternateScreenActive() != rebuilt.isAlternateScreenActive())
        return QStringLiteral("alternate screen");
    if (host.isAlternateScreenActive()) {
        // While the alternate screen is up, the host's normal buffer is expected as plain text in
        // the rebuilt scrollback, so colours and styles are not compared in this branch.
        QList<QByteArray> expected = TerminalSnapshot::plainLines(a.normalBufferText());
        if (expected.size() > history)
            expected = expected.mid(expected.size() - history);
        QList<QByteArray> got;
        for (int i = 0; i < b.scrollbackCount(); ++i)
            got << TerminalScreen::lineText(b.scrollbackLine(i), b).toUtf8();
        // Trailing spaces are cut from the expected lines alone; the rebuilt ones are compared as
        // lineText gives them.
        for (QByteArray &line : expected)
            line = QString::fromUtf8(line).remove(QRegularExpression(QStringLiteral(" +$"))).toUtf8();
        if (got != expected)
            return QStringLiteral("plain history: %1 lines against %2").arg(got.size()).arg(expected.size());
    } else {
        const int count = std::min(history, a.scrollbackCount());
        if (b.scrollbackCount() != count)
            return QStringLiteral("history: %1 lines against %2").arg(b.scrollbackCount()).arg(count);
        for (int i = 0; i < count; ++i) {
            const QString diff =
                lineDifference(a, a.scrollbackLine(a.scrollbackCount() - count + i), b, b.scrollbackLine(i), cols);
            if (!diff.isEmpty())
                return QStringLiteral("history line %1 %2").arg(i).arg(diff);
        }
    }
    // Turns the state into strings, so that one comparison covers it and a failure can print both
    // sides. The order must match the labels in the message below, or a mismatch would be read as
    // the wrong mode.
    const auto state = [](const TerminalEngine &e) {
        const TerminalModes &m = e.modes();
        return QStringList{QStringLiteral("%1,%2").arg(e.cursorColumn()).arg(e.cursorRow()),
                           QStringLiteral("%1,%2").arg(e.scrollRegionTop()).arg(e.scrollRegionBottom()),
                           QString::number(int(m.mouseMode())),
                           QString::number(m.sgrMouse()),
                           QString::number(m.applicationCursor()),
                           QString::number(m.bracketedPaste()),
                           QString::number(m.originMode()),
                           QString::number(m.autoWrap()),
                           QString::number(m.applicationKeypad()),
                           QString::number(e.isCursorVisible()),
                           QString::number(m.focusEvents()),
                           QString::number(m.insertMode()),
                           QString::number(m.newlineMode()),
                           QString::number(int(e.cursorShape())),
                           QStringLiteral("%1%2%3%4/%5")
                               .arg(e.designatedCharset(0))
                               .arg(e.designatedCharset(1))
                               .arg(e.designatedCharset(2))
                               .arg(e.designatedCharset(3))
                               .arg(e.shiftedCharset()),
                           QString::number(e.isWrapPending()),
                           QString::fromStdString(TerminalSnapshot::sgr(e.pen()))};
    };
    const QStringList left = state(host);
    const QStringList right = state(rebuilt);
    if (left != right)
        return QStringLiteral("cursor, region and modes (cursor; region; mouse; sgr; app cursor; paste; origin; "
                              "wrap; keypad; visible; focus; insert; new line; shape; charsets; wrap pending; pen): ")
               + left.join(QLatin1Char(' ')) + QStringLiteral(" against ") + right.join(QLatin1Char(' '));
    return {};
}

// A fresh terminal of the host's size that was fed the host's snapshot.
inline std::unique_ptr<TerminalEngine> rebuild(const TerminalEngine &host, int history = 3000)
{
    TerminalSnapshot::Options options;
    options.maxHistoryLines = history;
    options.cursorHidden = !host.isCursorVisible();
    auto engine = std::make_unique<TerminalEngine>(host.columns(), host.rows());
    engine->feed(TerminalSnapshot::encode(host, options));
    return engine;
}

}
