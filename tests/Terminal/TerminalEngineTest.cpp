/*
 * Feeds byte streams to TerminalEngine and checks what it then holds or sends: screen and
 * scrollback text, cell widths and pens, modes, signals and the bytes it writes out. Engines are
 * built inside the test slots, so no terminal state passes from one data row to the next. Text is
 * compared through dump and history, which put "|" between rows; outgoing bytes go through
 * capture, which sorts them by origin. Several tests feed the same input whole and cut up, because
 * a read can end in the middle of a character or an escape sequence.
 */
#include "TerminalEngine.h"
#include "TerminalModes.h"
#include "TerminalScreen.h"
#include "TerminalTestText.h"
#include "TestRegistry.h"

#include <QSignalSpy>
#include <QtTest>

namespace TestFile_TerminalEngineTest {

namespace {
using TerminalTestText::dump;
using TerminalTestText::history;

// Keeping the two origins in separate buffers lets a test show that bytes came from the expected
// side and that the other side stayed silent.
struct Captured
{
    QByteArray emulator;
    QByteArray view;
};

// The handler keeps a reference to out, so out must exist for as long as the engine can send.
// Bytes are appended, so several replies run together in one buffer, and whatever is not of
// emulator origin lands in view.
void capture(TerminalEngine &engine, Captured &out)
{
    engine.setOutputHandler([&out](const QByteArray &bytes, TerminalEngine::Origin origin) {
        (origin == TerminalEngine::Origin::emulator ? out.emulator : out.view) += bytes;
    });
}
}

// Qt Test pairs a slot with the one of the same name plus "_data" and runs it once per row,
// passing the columns through QFETCH by name and type.
class TerminalEngineTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Bytes in, screen out, on a 10 x 4 grid.
    void screen_data()
    {
        // Four rows always give three bars, so "ab|cd||" is two rows of text and two empty ones.
        // Scrollback is written the same way, oldest line first.
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("screen");
        QTest::addColumn<QString>("scrollback");
        QTest::newRow("plain lines") << QByteArray("ab\r\ncd") << "ab|cd||" << "";
        // Twelve letters on ten columns: "j" takes the last column, and "k" and "l" go on in the
        // next row.
        QTest::newRow("auto-wrap") << QByteArray("abcdefghijkl") << "abcdefghij|kl||" << "";
        // Nine digits leave one free column, too little for a character two cells wide, so it
        // moves to the next row and the last column stays blank.
        QTest::newRow("wide char at last column wraps")
            << QByteArray("123456789\xe4\xb8\x96") << "123456789|\xe4\xb8\x96||" << "";
        QTest::newRow("wide chars fill a row") << QByteArray("\xe4\xb8\x96\xe4\xb8\x96x") << "\xe4\xb8\x96\xe4\xb8\x96x|||" << "";
        // Six lines on four rows: the last two line feeds happen on the bottom row and push out
        // "1" and "2".
        QTest::newRow("scroll into scrollback") << QByteArray("1\r\n2\r\n3\r\n4\r\n5\r\n6") << "3|4|5|6" << "1|2";
        // With the cursor on the top row, ESC M moves everything down by one and leaves a blank
        // row for "z".
        QTest::newRow("reverse index at top") << QByteArray("a\r\nb\x1b[H\x1bMz") << "z|a|b|" << "";
        // The region is rows 2 and 3. "1" and "2" fill it, then "3" and "4" each push a line out
        // of its top, while rows 1 and 4 do not move.
        QTest::newRow("lines leaving a scroll region are kept in scrollback, as in tmux")
            << QByteArray("top\x1b[2;3r\x1b[2H1\r\n2\r\n3\r\n4\x1b[r\x1b[4Hbot") << "top|3|4|bot" << "1|2";
        // Just the rows in use are saved: "abc" and "def" go to scrollback, the two blank rows
        // below them do not.
        QTest::newRow("erase display keeps the old screen in scrollback, as in tmux")
            << QByteArray("abc\r\ndef\x1b[2J\x1b[Hx") << "x|||" << "abc|def";
        // ESC[3J drops what ESC[2J has just saved, so the order of the two sequences matters.
        QTest::newRow("erase scrollback") << QByteArray("abc\r\ndef\x1b[2J\x1b[3J\x1b[Hx") << "x|||" << "";
        // Columns in sequences count from 1: ESC[3G stands on "c", and erasing from there leaves
        // "ab".
        QTest::newRow("erase to end of line") << QByteArray("abcdef\x1b[3G\x1b[K") << "ab|||" << "";
        // Two blanks open up at column 2 and push "bcd" right; "X" and "Y" then fill them.
        QTest::newRow("insert chars") << QByteArray("abcd\x1b[2G\x1b[2@XY") << "aXYbcd|||" << "";
        QTest::newRow("delete chars") << QByteArray("abcdef\x1b[2G\x1b[2P") << "adef|||" << "";
        // The line inserted at row 2 moves "b" and "c" down; "a" above the cursor stays.
        QTest::newRow("insert line") << QByteArray("a\r\nb\r\nc\x1b[2H\x1b[L") << "a||b|c" << "";
        QTest::newRow("colours do not show as text") << QByteArray("\x1b[31;1mred\x1b[0m ok") << "red ok|||" << "";
        // The bytes cc 81 are U+0301, which joins the "e" in its cell and takes no column of its
        // own.
        QTest::newRow("combining mark") << QByteArray("e\xcc\x81x") << "e\xcc\x81x|||" << "";
        // Tab stops are eight columns apart, so "b" lands in column 9, after seven blanks.
        QTest::newRow("tab stops") << QByteArray("a\tb") << "a       b|||" << "";
        QTest::newRow("cursor position") << QByteArray("\x1b[3;5Hx") << "||    x|" << "";
        QTest::newRow("half a UTF-8 sequence then the rest") << QByteArray("\xe4\xb8") + QByteArray("\x96") << "\xe4\xb8\x96|||" << "";
        // Column 2 is the second half of the wide character. Writing "x" there must also blank the
        // first half, since half a character cannot be shown.
        QTest::newRow("overwrite half of a wide char") << QByteArray("\xe4\xb8\x96\x1b[2Gx") << " x|||" << "";
        QTest::newRow("REP before any glyph does nothing (hung the main thread)")
            << QByteArray("\x1b[b\x1b[5bx") << "x|||" << "";
        // One "a" and three repeats make four; the wide character is repeated whole, in two cells.
        QTest::newRow("REP repeats the last glyph") << QByteArray("a\x1b[3b\xe4\xb8\x96\x1b[b") << "aaaa\xe4\xb8\x96\xe4\xb8\x96|||" << "";
        // The line feed makes the engine forget the last glyph, so the count of 3 has nothing to
        // work on.
        QTest::newRow("REP after a line feed repeats nothing") << QByteArray("a\r\n\x1b[3bz") << "a|z||" << "";
        // The result holds 41 "z": the one printed and 40 repeats, which is the number of cells on
        // a 10 x 4 grid. Starting on row 4, they push the three blank rows and the first full row
        // into scrollback.
        QTest::newRow("REP of a huge count stays on the screen")
            << QByteArray("\x1b[4;1Hz\x1b[65535b") << "zzzzzzzzzz|zzzzzzzzzz|zzzzzzzzzz|z" << "|||zzzzzzzzzz";
        // A lead byte followed by something that cannot continue it becomes one U+FFFD, and the
        // following byte keeps its own meaning: BEL prints nothing, "E" and ";" are shown.
        QTest::newRow("malformed UTF-8 becomes U+FFFD (was an uninitialised code point)")
            << QByteArray("\xc2\x07\xd0\x45\xc2\x3b") << "\xef\xbf\xbd\xef\xbf\xbd" "E\xef\xbf\xbd;|||" << "";
        // Each byte of an invalid form is replaced by itself: two for c0 af and three for ed a0
        // 80, five U+FFFD in all.
        QTest::newRow("overlong and surrogate forms are replaced")
            << QByteArray("\xc0\xaf\xed\xa0\x80x") << "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx|||" << "";
        QTest::newRow("CJK split across reads stays whole (was U+FFFD)")
            << QByteArray("\xe5\x87\xbd\xe6\x95\xb0") << "\xe5\x87\xbd\xe6\x95\xb0|||" << "";
        // Two of three bytes have arrived when ESC comes. They become one U+FFFD, and the escape
        // sequence is still carried out, so "[1m" does not show as text.
        QTest::newRow("ESC inside a character ends it") << QByteArray("\xe5\x87\x1b[1mx") << "\xef\xbf\xbdx|||" << "";
        // Deleting one cell removes the first half and would move the second half into column 1.
        // It has to turn into a blank, hence the space before "ab".
        QTest::newRow("deleting a wide head leaves no orphan tail")
            << QByteArray("\xe4\xb8\x96" "ab\x1b[1G\x1b[P") << " ab|||" << "";
        QTest::newRow("erasing a wide tail erases its head")
            << QByteArray("\xe4\xb8\x96" "ab\x1b[2G\x1b[X") << "  ab|||" << "";
        // 36 parameters: a sequence cut short at some fixed number would leave its rest on the
        // screen as text before "ok".
        QTest::newRow("a CSI with many parameters is read whole")
            << QByteArray("\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23;24;25;26;27;28;29;30;31;32;33;34;35;36mok")
            << "ok|||" << "";
        // Deleting the top row is an edit and not a scroll, so "a" is gone for good.
        QTest::newRow("deleted lines never reach scrollback") << QByteArray("a\r\nb\x1b[H\x1b[M") << "b|||" << "";
        QTest::newRow("long OSC is consumed to its end")
            << QByteArray("\x1b]2;") + QByteArray(10000, 't') + QByteArray("\x07ok") << "ok|||" << "";
        // Rows edited, scrolled off and reused: no old text shows through.
        QTest::newRow("full row reused for short text") << QByteArray("abcdefghij\r\n\r\n\r\n\r\nxy") << "|||xy" << "abcdefghij";
        // Eight blanks inserted at column 1 move "ab" to columns 9 and 10. The four line feeds
        // then push that row out, with its blanks kept as text.
        QTest::newRow("text pushed to the edge, row reused")
            << QByteArray("ab\x1b[1G\x1b[8@\r\n\r\n\r\n\r\nxy") << "|||xy" << "        ab";
        QTest::newRow("erased row scrolls as empty") << QByteArray("abc\x1b[2K\r\n\r\n\r\n\r\nxy") << "|||xy" << "";
        // ESC[2K puts the row back to unused, so the clear saves "abc" alone. The next two rows
        // show edits that leave a row empty to the eye but still in use.
        QTest::newRow("a row cleared before erasing the display is not kept")
            << QByteArray("abc\r\ndef\x1b[2K\x1b[2J\x1b[Hx") << "x|||" << "abc";
        // The trailing bar in "abc|" stands for a second saved line that is empty.
        QTest::newRow("blanks inserted into an empty row keep it in use, as in tmux")
            << QByteArray("abc\r\n\x1b[3@\x1b[2J\x1b[Hx") << "x|||" << "abc|";
        // ESC[1K erases up to and including the cursor, here all of "def", yet unlike ESC[2K it
        // leaves the row in use.
        QTest::newRow("a row erased up to the cursor stays in use, as in tmux")
            << QByteArray("abc\r\ndef\x1b[3G\x1b[1K\x1b[2J\x1b[Hx") << "x|||" << "abc|";
        // The third line scrolls the region, so the full row of letters leaves and "z" is written
        // into a reused row. None of the old digits may remain behind it.
        QTest::newRow("scroll region rows reused")
            << QByteArray("top\x1b[2;3r\x1b[2Habcdefghij\r\n1234567890\r\nz\x1b[r") << "top|1234567890|z|" << "abcdefghij";
        // Four reverse indexes on four rows push both full rows off the bottom. Lines leaving that
        // way are not kept in scrollback.
        QTest::newRow("rows scrolled down off the bottom come back blank")
            << QByteArray("abcdefghij\r\nklmnopqrst\x1b[H\x1bM\x1bM\x1bM\x1bMq") << "q|||" << "";
        // ESC(0 switches to the line drawing set, where l, q and k are a corner, a bar and a
        // corner. ESC(B switches back, so "x" stays a letter.
        QTest::newRow("DEC line drawing") << QByteArray("\x1b(0lqk\x1b(Bx") << "\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x90x|||" << "";
    }
    void screen()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, screen);
        QFETCH(QString, scrollback);
        TerminalEngine engine(10, 4);
        // Byte by byte as well as whole: chunk boundaries must not matter.
        TerminalEngine bytewise(10, 4);
        engine.feed(input);
        // One byte at a time puts a boundary at every position inside characters and sequences, so
        // the engine must carry unfinished ones over to the next call.
        for (char c : input)
            bytewise.feed(&c, 1);
        QCOMPARE(dump(engine), screen);
        QCOMPARE(history(engine), scrollback);
        QCOMPARE(dump(bytewise), screen);
    }

    // Grapheme clusters: one cell each (two when wide), whichever reads they arrive in.
    void clusters_data()
    {
        // "cells" lists the clusters of row 0, a wide one appearing once. "cursor" counts columns
        // from 0: a wide cluster and an "x" take 2 + 1, so it is 3.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("cells");
        QTest::addColumn<int>("cursor");
        QTest::newRow("thumbs up with a skin tone") << QStringLiteral("\U0001F44D\U0001F3FDx") << QStringLiteral("\U0001F44D\U0001F3FD|x") << 3;
        QTest::newRow("family joined by ZWJ")
            << QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467x") << QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467|x") << 3;
        QTest::newRow("e with a combining acute") << QStringLiteral("e\u0301x") << QStringLiteral("e\u0301|x") << 2;
        QTest::newRow("flag pair") << QStringLiteral("\U0001F1E9\U0001F1EAx") << QStringLiteral("\U0001F1E9\U0001F1EA|x") << 3;
        // Regional indicators pair up from the left: the first two make a flag two cells wide, the
        // third stays alone in one cell, which again gives 3.
        QTest::newRow("three regional indicators") << QStringLiteral("\U0001F1E9\U0001F1EA\U0001F1EB") << QStringLiteral("\U0001F1E9\U0001F1EA|\U0001F1EB") << 3;
        // U+2764 is narrow by itself. The selector U+FE0F arrives after it and widens a cell that
        // is already on the screen.
        QTest::newRow("heart with emoji presentation is wide") << QStringLiteral("\u2764\uFE0Fx") << QStringLiteral("\u2764\uFE0F|x") << 3;
        QTest::newRow("Hangul jamo syllable") << QStringLiteral("\u1100\u1161\u11A8x") << QStringLiteral("\u1100\u1161\u11A8|x") << 3;
        // The joiner stays with the "a" and takes no column; "b" starts a cell of its own.
        QTest::newRow("ZWJ between letters does not join them") << QStringLiteral("a\u200Db") << QStringLiteral("a\u200D|b") << 2;
        // The cursor has been moved onto "b", in column 1 counted from 0. The mark joins the "a"
        // to its left, and the cursor does not move.
        QTest::newRow("mark after a cursor move joins the cell before the cursor")
            << QStringLiteral("ab\x1b[1;2H\u0301") << QStringLiteral("a\u0301|b") << 1;
    }
    void clusters()
    {
        QFETCH(QString, text);
        QFETCH(QString, cells);
        QFETCH(int, cursor);
        const QByteArray bytes = text.toUtf8();
        TerminalEngine whole(10, 2);
        TerminalEngine bytewise(10, 2);
        whole.feed(bytes);
        for (char c : bytes)
            bytewise.feed(&c, 1);
        for (TerminalEngine *engine : {&whole, &bytewise}) {
            // The row ends in empty entries for its unused cells; they are dropped so that the
            // joined text has no trailing bars.
            QStringList shown = engine->rowClusters(0);
            while (!shown.isEmpty() && shown.last().isEmpty())
                shown.removeLast();
            QCOMPARE(shown.join(QLatin1Char('|')), cells);
            QCOMPARE(engine->cursorColumn(), cursor);
            // Input containing ESC is more than the row's text, so rowText is held against the
            // input just for rows without an escape sequence.
            QCOMPARE(engine->rowText(0), text.contains(QLatin1Char('\x1b')) ? engine->rowText(0) : text);
        }
    }

    void pens_data()
    {
        // A pen cannot be seen until something is printed, so the slot adds an "X" to the sequence
        // and reads the pen from that cell.
        QTest::addColumn<QByteArray>("sgr");
        QTest::addColumn<TerminalColor>("foreground");
        QTest::addColumn<TerminalColor>("background");
        QTest::addColumn<int>("style");
        using S = std::uint16_t;
        // Read in order: 38;5;196 is the foreground and 48;2;10;20;30 the background, so their
        // numbers must not be taken as styles. 53 leaves no mark in the expected style, and the
        // final 22 removes bold (1) and dim (2), leaving italic, underline, crossed out and
        // inverse.
        QTest::newRow("16 separators (crashed the application)")
            << QByteArray("\x1b[0;1;3;4;38;5;196;48;2;10;20;30;53;9;7;2;22m") << TerminalColor::indexed(196)
            << TerminalColor::rgb(10, 20, 30)
            << int(S(TerminalStyle::italic | TerminalStyle::underline | TerminalStyle::crossedOut | TerminalStyle::inverse));
        QTest::newRow("dim and invisible are kept") << QByteArray("\x1b[2;8m") << TerminalColor() << TerminalColor()
                                                   << int(S(TerminalStyle::dim | TerminalStyle::invisible));
        // The empty field in 38:2::1:2:3 is the colour space and must not be counted as red. 4:3
        // asks for another kind of underline and is kept as the plain underline flag.
        QTest::newRow("colon forms with a colour space") << QByteArray("\x1b[38:2::1:2:3;48:5:7;4:3m")
                                                        << TerminalColor::rgb(1, 2, 3) << TerminalColor::indexed(7)
                                                        << int(S(TerminalStyle::underline));
        // The 0 belongs to the 4 and turns underline off; read as a parameter of its own it would
        // be a full reset.
        QTest::newRow("underline off by sub-parameter") << QByteArray("\x1b[4m\x1b[4:0m") << TerminalColor()
                                                       << TerminalColor() << 0;
        // 91 to 97 and 100 to 107 are the bright colours, entries 9 to 15 and 8 to 15, so 104 is
        // index 12. 22 and 39 then undo bold and the foreground but leave the background.
        QTest::newRow("bright colours and resets") << QByteArray("\x1b[1;91;104m\x1b[22;39m") << TerminalColor()
                                                  << TerminalColor::indexed(12) << 0;
        // Green and blue are missing, so no colour is set, and the leftover numbers must not be
        // read as styles either.
        QTest::newRow("truncated colour is ignored") << QByteArray("\x1b[38;2;1m") << TerminalColor() << TerminalColor() << 0;
        QTest::newRow("values above 255 are clamped") << QByteArray("\x1b[38;5;999m") << TerminalColor::indexed(255)
                                                     << TerminalColor() << 0;
    }
    void pens()
    {
        QFETCH(QByteArray, sgr);
        QFETCH(TerminalColor, foreground);
        QFETCH(TerminalColor, background);
        QFETCH(int, style);
        TerminalEngine engine(10, 2);
        engine.feed(sgr + "X");
        const TerminalCell cell = engine.screen().line(0).cells.at(0);
        QCOMPARE(cell.character, U'X');
        QCOMPARE(cell.pen.foreground, foreground);
        QCOMPARE(cell.pen.background, background);
        QCOMPARE(int(cell.pen.style), style);
    }

    // DECRQM: programs ask whether a mode is on before relying on it.
    void modeReports_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("reply");
        // The number before "$y" is the answer: 1 is set, 2 is reset and 0 means the mode is not
        // known.
        QTest::newRow("bracketed paste on") << QByteArray("\x1b[?2004h\x1b[?2004$p") << QByteArray("\x1b[?2004;1$y");
        QTest::newRow("alternate screen off") << QByteArray("\x1b[?1049$p") << QByteArray("\x1b[?1049;2$y");
        QTest::newRow("synchronized output on") << QByteArray("\x1b[?2026h\x1b[?2026$p") << QByteArray("\x1b[?2026;1$y");
        QTest::newRow("mouse any-event") << QByteArray("\x1b[?1003h\x1b[?1003$p") << QByteArray("\x1b[?1003;1$y");
        QTest::newRow("unknown mode") << QByteArray("\x1b[?7727$p") << QByteArray("\x1b[?7727;0$y");
        // ANSI modes have no "?", in the question or in the reply; mode 4 here is not the private
        // mode 4.
        QTest::newRow("insert mode (ANSI)") << QByteArray("\x1b[4h\x1b[4$p") << QByteArray("\x1b[4;1$y");
        // Origin mode makes rows count from the top of the region, rows 3 to 8. The cursor stands
        // on screen row 4, but the report must say row 2, the number the program used itself.
        QTest::newRow("cursor position in origin mode")
            << QByteArray("\x1b[3;8r\x1b[?6h\x1b[2;5H\x1b[6n") << QByteArray("\x1b[2;5R");
    }
    void modeReports()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, reply);
        TerminalEngine engine(80, 24);
        Captured out;
        capture(engine, out);
        engine.feed(input);
        QCOMPARE(out.emulator, reply);
    }

    // A resize must leave nothing pointing outside the grid: the scroll region, the saved
    // cursor, the cursor of the normal screen while the alternate one is shown.
    void resizeKeepsStateInsideTheGrid_data()
    {
        // "before" runs at 40 x 12, then the grid shrinks to 3 rows, then "after" runs on what is
        // left.
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after");
        QTest::addColumn<QString>("screen");
        // The region, rows 5 to 10, lies wholly outside the new grid. The line feed on row 3 must
        // therefore scroll the whole screen, with "x" on the bottom row.
        QTest::newRow("line feed below a region that no longer fits (crashed)")
            << QByteArray("\x1b[5;10r") << QByteArray("\x1b[3;1H\nx") << "||x";
        // Row 10 no longer exists, so restoring lands on the last row, still in column 5. The
        // literal is split because "\x1b7" would be read as one longer hex escape.
        QTest::newRow("saved cursor below the new bottom")
            << QByteArray("\x1b[10;5H\x1b" "7") << QByteArray("\x1b" "8x") << "||    x";
        QTest::newRow("reverse index at the top after a region")
            << QByteArray("\x1b[6;9r\x1b[6H") << QByteArray("\x1b[H\x1bMy") << "y||";
        // The normal screen's cursor stood after "b" while the alternate one was shown. It must
        // survive the resize, so "c" lands right behind the "b".
        QTest::newRow("alternate screen left after the resize")
            << QByteArray("a\r\nb\x1b[?1049h\x1b[12;1Hz") << QByteArray("\x1b[?1049lc") << "a|bc|";
    }
    void resizeKeepsStateInsideTheGrid()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        QFETCH(QString, screen);
        TerminalEngine engine(40, 12);
        engine.feed(before);
        engine.resize(40, 3);
        engine.feed(after);
        QCOMPARE(dump(engine), screen);
        QVERIFY(engine.cursorRow() >= 0 && engine.cursorRow() < 3);
    }

    // Growing brings back only lines that scrolled or were pushed off by a shrink; what a
    // clear moved into scrollback stays there (it came back onto the cleared screen).
    void growBringsBackOnlyScrolledLines_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QSize>("shrinkTo");
        QTest::addColumn<QString>("screen");
        QTest::addColumn<QString>("scrollback");
        // A default QSize is empty, which the slot takes to mean that no shrink comes first.
        const QSize none;
        // From 4 rows to 8: "1" and "2" come back from scrollback above the four visible lines,
        // and two empty rows are left at the bottom.
        QTest::newRow("scrolled lines come back")
            << QByteArray("1\r\n2\r\n3\r\n4\r\n5\r\n6") << none << "1|2|3|4|5|6||" << "";
        QTest::newRow("cleared lines stay in scrollback")
            << QByteArray("1\r\n2\r\n3\x1b[2J\x1b[H$") << none << "$|||||||" << "1|2|3";
        // "1" and "2" had scrolled off normally, but the clear came after them, so they count as
        // cleared history along with the rest.
        QTest::newRow("lines scrolled before a clear stay too")
            << QByteArray("1\r\n2\r\n3\r\n4\r\n5\r\n6\x1b[2J\x1b[H$") << none << "$|||||||" << "1|2|3|4|5|6";
        // "a" was cleared and "1" scrolled off later, so growing brings back "1" and stops at "a".
        QTest::newRow("lines scrolled after a clear come back")
            << QByteArray("a\x1b[2J\x1b[H1\r\n2\r\n3\r\n4\r\n5") << none << "1|2|3|4|5|||" << "a";
        // Shrinking to two rows pushes "1" and "2" off after the clear, so they return while "a"
        // stays.
        QTest::newRow("lines a shrink pushed off come back, cleared ones stay")
            << QByteArray("a\x1b[2J\x1b[H1\r\n2\r\n3\r\n4") << QSize(10, 2) << "1|2|3|4||||" << "a";
    }
    void growBringsBackOnlyScrolledLines()
    {
        QFETCH(QByteArray, input);
        QFETCH(QSize, shrinkTo);
        QFETCH(QString, screen);
        QFETCH(QString, scrollback);
        TerminalEngine engine(10, 4, 100);
        engine.feed(input);
        if (!shrinkTo.isEmpty())
            engine.resize(shrinkTo.width(), shrinkTo.height());
        // The width stays at 10, so nothing wraps differently and the height alone decides what
        // comes back.
        engine.resize(10, 8);
        QCOMPARE(dump(engine), screen);
        QCOMPARE(history(engine), scrollback);
    }

    // Soft-wrapped lines re-wrap at the new width, scrollback included; narrowing then
    // widening gives the text back (it was cut before).
    void reflow()
    {
        TerminalEngine engine(10, 3, 100);
        // The text makes five rows at 10 columns: two for the 20 characters, "short", and two for
        // the last line. Its first nine columns leave one free, so the second wide character wraps
        // early. With three rows on screen, the first two are in scrollback.
        engine.feed("0123456789abcdefghij\r\nshort\r\n\xe4\xb8\x96" "2345678\xe4\xb8\x96x");
        QCOMPARE(dump(engine), QString::fromUtf8("short|\xe4\xb8\x96" "2345678|\xe4\xb8\x96x"));
        QVERIFY(engine.resize(4, 3));
        // The blank a wide character left when it wrapped early is not text.
        QCOMPARE(dump(engine), QString::fromUtf8("\xe4\xb8\x96" "23|4567|8\xe4\xb8\x96x"));
        // "8", the wide character and "x" fill all four columns, so the cursor stays on the last
        // one, 3, until more text arrives.
        QCOMPARE(engine.cursorRow(), 2);
        QCOMPARE(engine.cursorColumn(), 3);
        QVERIFY(engine.resize(10, 3));
        QCOMPARE(dump(engine), QString::fromUtf8("short|\xe4\xb8\x96" "2345678|\xe4\xb8\x96x"));
        QCOMPARE(history(engine), QStringLiteral("0123456789|abcdefghij"));
        // At 20 columns each line fits on one row, three in all, so the lines in scrollback come
        // back to the screen.
        QVERIFY(engine.resize(20, 3));
        QCOMPARE(dump(engine), QString::fromUtf8("0123456789abcdefghij|short|\xe4\xb8\x96" "2345678\xe4\xb8\x96x"));
        QCOMPARE(engine.cursorRow(), 2);
        // The last line is 2 + 7 + 2 + 1 columns wide, so the cursor stands at 12, right behind
        // its text.
        QCOMPARE(engine.cursorColumn(), 12);
        // Typing shows that the cursor really moved with the text: the "!" must follow the "x".
        engine.feed("!");
        QCOMPARE(engine.rowText(2), QString::fromUtf8("\xe4\xb8\x96" "2345678\xe4\xb8\x96x!"));
    }

    // A narrower terminal needs more rows for the same text: the blank rows below the
    // cursor make room first, so what stood on the screen stays there, and a window made
    // wider and then narrow again shows what it showed before.
    void reflowUsesBlankRowsBelowTheCursor_data()
    {
        // The engine starts at 12 x 4 and takes the listed widths in turn. Cursor positions count
        // from 0.
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QList<int>>("widths");
        QTest::addColumn<QString>("screen");
        QTest::addColumn<QString>("scrollback");
        QTest::addColumn<int>("cursorRow");
        QTest::addColumn<int>("cursorColumn");
        // Twelve characters fill the row; at 6 columns they need two. A blank row below is used
        // up, so nothing goes to scrollback, and the cursor sits on the last column of the second
        // row.
        QTest::newRow("a long command line after a clear")
            << QByteArray("\x1b[H\x1b[2J$ 0123456789") << QList<int>{6} << "$ 0123|456789||" << "" << 1 << 5;
        // The 13-character line takes one row at 20 columns and two again at 12, which brings back
        // the first picture. The blank after "$" is not shown in the dump, but the cursor column
        // of 2 accounts for it.
        QTest::newRow("wider, then back")
            << QByteArray("ab\r\n0123456789xyz\r\n$ ") << QList<int>{20, 12} << "ab|0123456789xy|z|$" << "" << 3 << 2;
        // At 7 columns the 13 characters split into 7 and 6, still two rows, so the prompt stays
        // on the last row.
        QTest::newRow("wider, then narrower than before")
            << QByteArray("ab\r\n0123456789xyz\r\n$ ") << QList<int>{20, 7} << "ab|0123456|789xyz|$" << "" << 3
            << 2;
        // "status" stands on the bottom row, so the blank rows between it and the cursor are not
        // given up. The extra row pushes "$ 0123" into scrollback instead, and the cursor follows
        // its character to row 0, column 5.
        QTest::newRow("text below the cursor stays")
            << QByteArray("$ 0123456789\x1b[4;1Hstatus\x1b[1;12H") << QList<int>{6} << "456789|||status" << "$ 0123"
            << 0 << 5;
        // Only the rows the text grew by give way: the scrollback does not come back over
        // a cleared screen, and the prompt stays where it was.
        const QByteArray cleared("h1\r\nh2\r\nh3\r\nh4\r\nh5\r\n\x1b[H\x1b[2J$ ");
        QTest::newRow("a cleared screen, wider") << cleared << QList<int>{20} << "$|||" << "h1|h2|h3|h4|h5" << 0 << 2;
        QTest::newRow("a cleared screen, narrower") << cleared << QList<int>{8} << "$|||" << "h1|h2|h3|h4|h5" << 0 << 2;
        // Both rules together: the command line grows by one row into the blank space, and the
        // five cleared lines stay in scrollback.
        QTest::newRow("a cleared screen, a long line, narrower")
            << QByteArray("h1\r\nh2\r\nh3\r\nh4\r\nh5\r\n\x1b[H\x1b[2J$ 0123456789") << QList<int>{6}
            << "$ 0123|456789||" << "h1|h2|h3|h4|h5" << 1 << 5;
    }
    void reflowUsesBlankRowsBelowTheCursor()
    {
        QFETCH(QByteArray, input);
        QFETCH(QList<int>, widths);
        QFETCH(QString, screen);
        QFETCH(QString, scrollback);
        QFETCH(int, cursorRow);
        QFETCH(int, cursorColumn);
        TerminalEngine engine(12, 4);
        engine.feed(input);
        // resize() returns true just for a real change, so a list must not repeat the current
        // width.
        for (const int columns : std::as_const(widths))
            QVERIFY(engine.resize(columns, 4));
        QCOMPARE(dump(engine), screen);
        QCOMPARE(history(engine), scrollback);
        QCOMPARE(engine.cursorRow(), cursorRow);
        QCOMPARE(engine.cursorColumn(), cursorColumn);
    }

    // Found by the fuzz target: a line ending in a wide character lost its second half
    // when re-wrapped, leaving a half that points at nothing.
    void reflowKeepsWideCharactersWhole_data()
    {
        // "columns" is the width in between: the grid goes from 10 to it and back to 10, so the
        // text is wrapped twice.
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("columns");
        QTest::newRow("wide character last on its line, wider") << QByteArray("ab\xe4\xb8\x96") << 30;
        QTest::newRow("wide character last on its line, narrower") << QByteArray("abcdef\xe4\xb8\x96") << 3;
        // Nine letters leave one column free, so the wide character wraps early and leaves a blank
        // that must not turn into text.
        QTest::newRow("wide characters across a wrap") << QByteArray("abcdefghi\xe4\xb8\x96\xe4\xb8\x96z") << 4;
        QTest::newRow("one column") << QByteArray("\xe4\xb8\x96x") << 1;
        // Eight letters and a wide character fill ten columns exactly; the wrap falls between two
        // wide characters.
        QTest::newRow("wrapped line ending in a wide character, before another")
            << QByteArray("abcdefgh\xe4\xb8\x96\xe4\xb8\x96") << 5;
    }
    void reflowKeepsWideCharactersWhole()
    {
        QFETCH(QByteArray, input);
        QFETCH(int, columns);
        TerminalEngine engine(10, 3);
        engine.feed(input);
        engine.resize(columns, 3);
        engine.resize(10, 3);
        const TerminalScreen &screen = engine.screen();
        // Goes through the scrollback as well as the screen, because wrapped lines may have ended
        // up in either.
        for (int i = 0; i < screen.displayOffset() + screen.rows(); ++i) {
            const TerminalLine line = screen.bufferLine(i);
            // Both directions are needed: the first check finds a head whose second half was lost,
            // the other a second half with no head before it. The index tests come first, so no
            // cell outside the line is read.
            for (std::size_t c = 0; c < line.cells.size(); ++c) {
                if (line.cells[c].span == TerminalCell::wideHead)
                    QVERIFY(c + 1 < line.cells.size() && line.cells[c + 1].span == TerminalCell::wideTail);
                if (line.cells[c].span == TerminalCell::wideTail)
                    QVERIFY(c > 0 && line.cells[c - 1].span == TerminalCell::wideHead);
            }
        }
        // Line breaks are removed because the text may be spread over several rows. One column is
        // left out, as a character two cells wide has no room there.
        if (columns > 1)
            QCOMPARE(QString::fromUtf8(screen.normalBufferText()).remove(QLatin1Char('\n')), QString::fromUtf8(input));
    }

    // 10,000 lines of 120 characters at 200 columns: the scrollback keeps text and pens
    // by used width, a few hundred bytes per line.
    void scrollbackKeepsTextAndPens()
    {
        TerminalEngine engine(200, 5, 10000);
        const QByteArray line = "\x1b[31mred\x1b[0m \xe4\xb8\x96 e\xcc\x81 " + QByteArray(100, 'x') + "\r\n";
        // 100 lines more than the limit, so the oldest are dropped while the last ones come in.
        for (int i = 0; i < 10100; ++i)
            engine.feed(line);
        const TerminalScreen &screen = engine.screen();
        QCOMPARE(screen.scrollbackCount(), 10000);
        const TerminalLine kept = screen.scrollbackLine(5000);
        QCOMPARE(TerminalScreen::lineText(kept, screen),
                 QString::fromUtf8("red \xe4\xb8\x96 e\xcc\x81 " + QByteArray(100, 'x')));
        // Cells 0 to 2 are the red word, cell 3 is the blank after the reset and cell 4 starts the
        // wide character.
        QCOMPARE(kept.cells.at(0).pen.foreground, TerminalColor::indexed(1));
        QVERIFY(kept.cells.at(3).pen.foreground.isDefault());
        QCOMPARE(kept.cells.at(4).width(), 2);
        // 4 MiB over 10,000 lines is about 419 bytes per line. That leaves no room for storing all
        // 200 columns as full cells, of which these lines use 109.
        QVERIFY(screen.memoryUsage() < 4u * 1024 * 1024);
    }

    void wrapFlagsMarkOnlyRealWraps()
    {
        TerminalEngine engine(5, 6);
        engine.feed("abcdefg\r\nxy\r\n12345\r\nz");
        // "abcde" ran on into "fg", so row 0 is marked. "fg" ended with a line break, so row 1 is
        // not.
        QVERIFY(engine.screen().line(0).wrapped);
        QVERIFY(!engine.screen().line(1).wrapped);
        // A mark here would make a later widening join "12345" and "z" into one line, which the
        // program never wrote.
        QVERIFY(!engine.screen().line(3).wrapped); // exactly full, then CR LF
    }

    void cellsCarryWidthAndAttributes()
    {
        // Cells 0 and 1 are the wide character, 2 is a blank with a background, 3 is "Z", and 5
        // was never written.
        TerminalEngine engine(10, 2);
        engine.feed("\x1b[1;31m\xe4\xb8\x96\x1b[0m\x1b[48;5;200m \x1b[38;2;255;128;0mZ");
        const TerminalLine &line = engine.screen().line(0);
        QCOMPARE(line.cells[0].width(), 2);
        // The second half counts 0, so the widths in a row add up to its columns.
        QCOMPARE(line.cells[1].width(), 0);
        QVERIFY(line.cells[0].pen.style & TerminalStyle::bold);
        QCOMPARE(line.cells[0].pen.foreground, TerminalColor::indexed(1));
        // A printed space keeps its pen, so a coloured background stays visible under blanks.
        QCOMPARE(line.cells[2].pen.background, TerminalColor::indexed(200));
        QCOMPARE(line.cells[3].pen.foreground, TerminalColor::rgb(255, 128, 0));
        QVERIFY(line.cells[5].isBlank());
        // A cell never written holds U+0000 and not a space, which keeps it apart from a blank
        // that was printed.
        QCOMPARE(line.cells[5].character, U'\0');
    }

    void alternateScreenKeepsPrimary()
    {
        TerminalEngine engine(10, 3);
        QSignalSpy alt(&engine, &TerminalEngine::alternateScreenChanged);
        // Four lines on three rows, so "one" is already in scrollback when the alternate screen
        // opens, and the cursor stands behind "four" in column 4.
        engine.feed("one\r\ntwo\r\nthree\r\nfour");
        engine.feed("\x1b[?1049hALT");
        QVERIFY(engine.isAlternateScreenActive());
        // 1049 keeps the cursor where it was.
        QCOMPARE(dump(engine), QStringLiteral("||    ALT"));
        // The alternate screen has no scrollback above it. The normal buffer, "one" included, can
        // still be read while it is hidden.
        QCOMPARE(engine.screen().displayOffset(), 0);
        QCOMPARE(engine.screen().normalBufferText(), QByteArray("one\ntwo\nthree\nfour"));
        engine.feed("\x1b[?1049l");
        QVERIFY(!engine.isAlternateScreenActive());
        QCOMPARE(dump(engine), QStringLiteral("two|three|four"));
        // The cursor goes back to behind "four", not to where "ALT" ended.
        QCOMPARE(engine.cursorColumn(), 4);
        // One signal on entering and one on leaving.
        QCOMPARE(alt.count(), 2);
    }

    void resizeFollowsTheCursor()
    {
        TerminalEngine engine(10, 4);
        QSignalSpy grid(&engine, &TerminalEngine::gridSizeChanged);
        engine.feed("1\r\n2\r\n3\r\n4\r\n5\r\n6");
        QCOMPARE(history(engine), QStringLiteral("1|2"));
        // The cursor is on the bottom row, so rows are taken from the top: "3" and "4" join "1"
        // and "2" in scrollback.
        QVERIFY(engine.resize(8, 2));
        QCOMPARE(dump(engine), QStringLiteral("5|6"));
        QCOMPARE(engine.cursorRow(), 1);
        QVERIFY(engine.resize(8, 6));
        // All four lines return, and the cursor moves down with its line, from row 1 to row 5.
        QCOMPARE(dump(engine), QStringLiteral("1|2|3|4|5|6"));
        QCOMPARE(engine.cursorRow(), 5);
        // The same size again returns false and sends no signal, so the count below stays at 2.
        QVERIFY(!engine.resize(8, 6));
        QCOMPARE(grid.count(), 2);
        // The cursor has to be on the real last row: the line feed scrolls, and "x" appears at the
        // bottom.
        engine.feed("\r\nx");
        QCOMPARE(engine.rowText(5), QStringLiteral("x"));
    }

    void scrollbackIsBounded()
    {
        TerminalEngine engine(10, 2, 100);
        for (int i = 0; i < 500; ++i)
            engine.feed(QByteArray::number(i) + "\r\n");
        QCOMPARE(engine.screen().scrollbackCount(), 100);
        // After 500 lines the screen holds "499" and an empty row, so "498" is the last line
        // pushed off. Index 99 is the newest of the 100 kept.
        QCOMPARE(TerminalScreen::lineText(engine.screen().scrollbackLine(99), engine.screen()), QStringLiteral("498"));
    }

    void modes_data()
    {
        // "mouse" is the number of the engine's mouse mode, 0 meaning none. The cursor is visible
        // unless it has been hidden, so that column is true by default.
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<bool>("appCursor");
        QTest::addColumn<bool>("paste");
        QTest::addColumn<int>("mouse");
        QTest::addColumn<bool>("sgr");
        QTest::addColumn<bool>("alt");
        QTest::addColumn<bool>("cursor");
        QTest::newRow("none") << QByteArray("hello") << false << false << 0 << false << false << true;
        QTest::newRow("app cursor") << QByteArray("\x1b[?1h") << true << false << 0 << false << false << true;
        QTest::newRow("several in one") << QByteArray("\x1b[?1;2004;1006h") << true << true << 0 << true << false << true;
        QTest::newRow("x10") << QByteArray("\x1b[?9h") << false << false << 1 << false << false << true;
        // Switching off mode 1000 ends tracking although it was 1003 that had been switched on:
        // the modes share one setting.
        QTest::newRow("any-event then off") << QByteArray("\x1b[?1003h\x1b[?1000l") << false << false << 0 << false << false << true;
        QTest::newRow("button-event") << QByteArray("\x1b[?1002h\x1b[?1006h") << false << false << 3 << true << false << true;
        QTest::newRow("alt 47") << QByteArray("\x1b[?47h") << false << false << 0 << false << true << true;
        QTest::newRow("hidden cursor") << QByteArray("\x1b[?25l") << false << false << 0 << false << false << false;
        // The bytes inside a device control string are its data, even when they look like a mode
        // sequence.
        QTest::newRow("inside a DCS is no mode") << QByteArray("\x1bP[?2004h\x1b\\") << false << false << 0 << false << false << true;
        QTest::newRow("OSC ended by ST") << QByteArray("\x1b]0;t\x1b\\\x1b[?2004h") << false << true << 0 << false << false << true;
        // ESC c resets all three modes. The literal is split because "c" is a hex digit and would
        // be read as part of the escape.
        QTest::newRow("reset by RIS") << QByteArray("\x1b[?1;2004;1000h\x1b" "c") << false << false << 0 << false << false << true;
        // Without "?", or with ">" in its place, the numbers do not name these private modes.
        QTest::newRow("other CSI ignored") << QByteArray("\x1b[1;2h\x1b[>1h") << false << false << 0 << false << false << true;
    }
    void modes()
    {
        QFETCH(QByteArray, input);
        QFETCH(bool, appCursor);
        QFETCH(bool, paste);
        QFETCH(int, mouse);
        QFETCH(bool, sgr);
        QFETCH(bool, alt);
        QFETCH(bool, cursor);
        // Tries each cut, from nothing in the first read to everything in it, with a new engine
        // each time, so a sequence must be understood wherever it is broken.
        for (int split = 0; split <= input.size(); ++split) {
            TerminalEngine engine(80, 24);
            engine.feed(input.left(split));
            engine.feed(input.mid(split));
            const TerminalModes &m = engine.modes();
            QCOMPARE(m.applicationCursor(), appCursor);
            QCOMPARE(m.bracketedPaste(), paste);
            QCOMPARE(int(m.mouseMode()), mouse);
            QCOMPARE(m.sgrMouse(), sgr);
            QCOMPARE(m.alternateScreen(), alt);
            QCOMPARE(m.cursorVisible(), cursor);
        }
    }

    void mouseReports_data()
    {
        // The click is at column 2, row 3 counted from 0, which a report gives as 3 and 4.
        // Modifiers are 1 for shift and 4 for control; in a report they add 4 and 16.
        QTest::addColumn<QByteArray>("modes");
        QTest::addColumn<int>("button");
        QTest::addColumn<bool>("pressed");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QByteArray>("report");
        QTest::newRow("off") << QByteArray() << 1 << true << 0 << QByteArray();
        // The classic form adds 32 to each number: left button 0 gives a space, column 3 gives "#"
        // (35) and row 4 gives "$" (36).
        QTest::newRow("normal left press") << QByteArray("\x1b[?1000h") << 1 << true << 0 << QByteArray("\x1b[M #$");
        // The classic form does not say which button was released; it sends 3 for each of them,
        // and 32 + 3 is "#".
        QTest::newRow("normal release") << QByteArray("\x1b[?1000h") << 1 << false << 0 << QByteArray("\x1b[M##$");
        // Wheel up is 64 in a report; with 16 for control that makes 80.
        QTest::newRow("sgr wheel up with control") << QByteArray("\x1b[?1000;1006h") << 4 << true << 4 << QByteArray("\x1b[<80;3;4M");
        QTest::newRow("sgr wheel down") << QByteArray("\x1b[?1002;1006h") << 5 << true << 0 << QByteArray("\x1b[<65;3;4M");
        // The third button is number 2 in a report, and shift adds 4, so 6. A final small "m"
        // marks the release, so the button number can be kept.
        QTest::newRow("sgr release keeps the button") << QByteArray("\x1b[?1003;1006h") << 3 << false << 1 << QByteArray("\x1b[<6;3;4m");
        // All three modifiers are held, yet the bytes equal a plain press, since this mode leaves
        // modifiers out.
        QTest::newRow("x10 press without modifiers") << QByteArray("\x1b[?9h") << 1 << true << 7 << QByteArray("\x1b[M #$");
        QTest::newRow("x10 has no release") << QByteArray("\x1b[?9h") << 1 << false << 0 << QByteArray();
    }
    void mouseReports()
    {
        QFETCH(QByteArray, modes);
        QFETCH(int, button);
        QFETCH(bool, pressed);
        QFETCH(int, modifiers);
        QFETCH(QByteArray, report);
        TerminalEngine engine(80, 24);
        Captured out;
        capture(engine, out);
        engine.feed(modes);
        // The return value must agree with the bytes: true exactly when a report went out.
        QCOMPARE(engine.sendMouseButton(button, pressed, 2, 3, modifiers), !report.isEmpty());
        QCOMPARE(out.emulator, report);
        // Mouse reports carry the emulator origin even though a view's click caused them.
        QVERIFY(out.view.isEmpty());
    }

    void motionReports_data()
    {
        QTest::addColumn<QByteArray>("modes");
        QTest::addColumn<int>("button");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QByteArray>("report");
        QTest::newRow("no tracking") << QByteArray() << 1 << 0 << QByteArray();
        QTest::newRow("normal tracking ignores drags") << QByteArray("\x1b[?1000h") << 1 << 0 << QByteArray();
        QTest::newRow("x10 ignores drags") << QByteArray("\x1b[?9h") << 1 << 0 << QByteArray();
        // Motion adds 32 to the button's number, so a drag with the left button, 0, is 32.
        QTest::newRow("button-event drag, SGR") << QByteArray("\x1b[?1002h\x1b[?1006h") << 1 << 0
                                               << QByteArray("\x1b[<32;3;4M");
        // Mode 1002 reports motion just while a button is held; button 0 means none is.
        QTest::newRow("button-event without a button") << QByteArray("\x1b[?1002h\x1b[?1006h") << 0 << 0
                                                      << QByteArray();
        // "No button" is written as 3, and with 32 for motion that makes 35.
        QTest::newRow("any-event move, SGR") << QByteArray("\x1b[?1003h\x1b[?1006h") << 0 << 0
                                            << QByteArray("\x1b[<35;3;4M");
        // 34 is the right button, 2, plus 32 for motion. The sum of 82 is the letter "R".
        QTest::newRow("any-event right drag with control, classic")
            << QByteArray("\x1b[?1003h") << 3 << 4 << QByteArray("\x1b[MR#$"); // 32 + 34 + 16
    }
    void motionReports()
    {
        QFETCH(QByteArray, modes);
        QFETCH(int, button);
        QFETCH(int, modifiers);
        QFETCH(QByteArray, report);
        TerminalEngine engine(80, 24);
        Captured out;
        capture(engine, out);
        engine.feed(modes);
        QCOMPARE(engine.sendMouseMotion(button, 2, 3, modifiers), !report.isEmpty());
        QCOMPARE(out.emulator, report);
        QVERIFY(out.view.isEmpty());
    }

    // Replies travel as emulator bytes, keys and pastes as view bytes.
    void originsAreToldApart()
    {
        TerminalEngine engine(80, 24);
        Captured out;
        capture(engine, out);
        engine.feed("ab\x1b[6n");
        // After "ab" the cursor is in the third column, and the report counts from 1.
        QCOMPARE(out.emulator, QByteArray("\x1b[1;3R"));
        engine.feed("\x1b[c");
        // Just the beginning is compared, so the list of features the engine reports may change
        // without breaking this test.
        QVERIFY(out.emulator.startsWith("\x1b[1;3R\x1b[?"));
        QVERIFY(out.view.isEmpty());
        // Empties the object the handler refers to, so capturing goes on into the same buffers.
        out = {};
        // The same key is sent before and after mode 1 is switched on: up is ESC[A first and ESC O
        // A afterwards. Enter sends a carriage return.
        engine.sendKey(TerminalKey::up);
        engine.sendKey(TerminalKey::enter);
        engine.feed("\x1b[?1h");
        engine.sendKey(TerminalKey::up);
        engine.sendCharacter(U'x');
        QCOMPARE(out.view, QByteArray("\x1b[A\r\x1bOAx"));
        QVERIFY(out.emulator.isEmpty());
    }

    void paste_data()
    {
        QTest::addColumn<bool>("bracketed");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("bytes");
        // A line feed and a CR LF pair each become a single carriage return, which is what the
        // Enter key sends.
        QTest::newRow("plain") << false << "a\nb\r\nc" << QByteArray("a\rb\rc");
        QTest::newRow("bracketed") << true << "a\nb" << QByteArray("\x1b[200~a\rb\x1b[201~");
        // An end marker left in the text would close the paste early, and the shell would take the
        // rest as typed.
        QTest::newRow("end marker in the text is removed")
            << true << "x\x1b[201~rm -rf ~\n" << QByteArray("\x1b[200~xrm -rf ~\r\x1b[201~");
        // Removing the inner marker joins "\x1b[20" and "1~b" into a new marker, so one pass is
        // not enough: removal has to go on until none is left.
        QTest::newRow("a marker formed by removing one is removed too (ran the next line)")
            << true << "a\x1b[20\x1b[201~1~b\nrm -rf ~\n" << QByteArray("\x1b[200~ab\rrm -rf ~\r\x1b[201~");
    }
    void paste()
    {
        QFETCH(bool, bracketed);
        QFETCH(QString, text);
        QFETCH(QByteArray, bytes);
        TerminalEngine engine(80, 24);
        Captured out;
        capture(engine, out);
        // The program's request has to be fed first, since the engine decides by its current mode
        // whether to add the markers.
        if (bracketed)
            engine.feed("\x1b[?2004h");
        engine.paste(text);
        QCOMPARE(out.view, bytes);
    }

    void notifications()
    {
        TerminalEngine engine(80, 24);
        QSignalSpy cursor(&engine, &TerminalEngine::cursorVisibilityChanged);
        QSignalSpy title(&engine, &TerminalEngine::titleChanged);
        QSignalSpy dir(&engine, &TerminalEngine::currentDirectoryChanged);
        // The cursor is hidden and shown around a title and a directory. Each signal must come
        // once per change and carry the new value.
        engine.feed("\x1b[?25l\x1b]2;my title\x07\x1b]7;file://host/tmp/some%20dir\x07\x1b[?25h");
        QCOMPARE(cursor.count(), 2);
        QCOMPARE(cursor.at(0).at(0).toBool(), false);
        QCOMPARE(cursor.at(1).at(0).toBool(), true);
        QCOMPARE(title.count(), 1);
        QCOMPARE(title.at(0).at(0).toString(), QStringLiteral("my title"));
        QCOMPARE(dir.count(), 1);
        // Of the file URL just the path is passed on, without the host and with %20 turned back
        // into a space.
        QCOMPARE(dir.at(0).at(0).toString(), QStringLiteral("/tmp/some dir"));
    }

    // Focus changes reach only a program that asked for them (mode 1004), as emulator bytes.
    void focusReports()
    {
        TerminalEngine engine(80, 24);
        Captured out;
        capture(engine, out);
        // Returns false and sends nothing while the mode is off, as it is on a new engine.
        QVERIFY(!engine.sendFocus(true));
        QVERIFY(out.emulator.isEmpty());
        engine.feed("\x1b[?1004h");
        QVERIFY(engine.sendFocus(false));
        QVERIFY(engine.sendFocus(true));
        QCOMPARE(out.emulator, QByteArray("\x1b[O\x1b[I"));
        engine.feed("\x1b[?1004l");
        QVERIFY(!engine.sendFocus(false));
        QVERIFY(out.view.isEmpty());
    }

    // A program that asks for the terminal's colours (vim does at start, to choose its light
    // or dark colours) is told those the view draws with, ended as it asked; before a view
    // tells the engine its colours, and for settings rather than questions, nothing is said.
    void colourQuestions_data()
    {
        QTest::addColumn<bool>("colouredByAView");
        QTest::addColumn<QByteArray>("question");
        QTest::addColumn<QByteArray>("answer");
        // Replies use 16 bits per component, made by writing the byte twice: 0d becomes 0d0d.
        QTest::newRow("background, BEL") << true << QByteArray("\x1b]11;?\x07")
                                         << QByteArray("\x1b]11;rgb:0d0d/0d0d/0d0d\x07");
        QTest::newRow("foreground, ST") << true << QByteArray("\x1b]10;?\x1b\\")
                                        << QByteArray("\x1b]10;rgb:d9d9/d9d9/d9d9\x1b\\");
        QTest::newRow("cursor") << true << QByteArray("\x1b]12;?\x07") << QByteArray("\x1b]12;rgb:ffff/9595/0000\x07");
        // A second "?" asks for the next number up, so 10 also covers 11. Each colour is answered
        // in a sequence of its own.
        QTest::newRow("foreground then background in one")
            << true << QByteArray("\x1b]10;?;?\x07")
            << QByteArray("\x1b]10;rgb:d9d9/d9d9/d9d9\x07\x1b]11;rgb:0d0d/0d0d/0d0d\x07");
        // Index and "?" come in pairs. Entry 1 was set to ff3b30, hence ffff/3b3b/3030.
        QTest::newRow("palette entries") << true << QByteArray("\x1b]4;1;?;196;?\x07")
                                         << QByteArray("\x1b]4;1;rgb:ffff/3b3b/3030\x07\x1b]4;196;rgb:ffff/0000/0000\x07");
        // The palette runs from 0 to 255, so 256 must be neither looked up nor answered.
        QTest::newRow("palette index out of range") << true << QByteArray("\x1b]4;256;?\x07") << QByteArray();
        QTest::newRow("setting a colour is no question") << true << QByteArray("\x1b]11;#ffffff\x07") << QByteArray();
        QTest::newRow("no view has told the colours") << false << QByteArray("\x1b]11;?\x07") << QByteArray();
    }
    void colourQuestions()
    {
        QFETCH(bool, colouredByAView);
        QFETCH(QByteArray, question);
        QFETCH(QByteArray, answer);
        TerminalEngine engine(80, 24);
        if (colouredByAView) {
            TerminalEngine::DrawnColors colours;
            colours.foreground = 0xd9d9d9;
            colours.background = 0x0d0d0d;
            colours.cursor = 0xff9500;
            colours.palette[1] = 0xff3b30;
            colours.palette[196] = 0xff0000;
            // Without this call the engine has no colours to report, which the last row relies on.
            engine.setDrawnColors(colours);
        }
        Captured out;
        capture(engine, out);
        engine.feed(question);
        QCOMPARE(out.emulator, answer);
        QVERIFY(out.view.isEmpty());
    }

    // OSC 52 as tmux sends a copy-mode selection: the text reaches the clipboard; a query
    // of the clipboard is never answered, and text that is not base64 is dropped.
    void clipboardWrite_data()
    {
        QTest::addColumn<QByteArray>("sequence");
        QTest::addColumn<QStringList>("written");
        // The field naming the selection is empty in this form and must not be required. The text
        // has a line break and a letter outside ASCII, so the decoded bytes have to be read as
        // UTF-8.
        QTest::newRow("tmux's selection") << QByteArray("\x1b]52;;") + QByteArray("2977\n2978 \u00e9").toBase64() + "\x07"
                                          << QStringList{QStringLiteral("2977\n2978 \u00e9")};
        QTest::newRow("clipboard named, ST ending") << QByteArray("\x1b]52;c;") + QByteArray("x").toBase64() + "\x1b\\"
                                                    << QStringList{QStringLiteral("x")};
        // An answer would hand the user's clipboard to whatever program runs in the terminal.
        QTest::newRow("query") << QByteArray("\x1b]52;c;?\x07") << QStringList{};
        // "*" is not in the base64 alphabet. The whole text is refused; skipping that one
        // character would put garbage on the clipboard.
        QTest::newRow("not base64") << QByteArray("\x1b]52;c;not*base64\x07") << QStringList{};
    }
    void clipboardWrite()
    {
        QFETCH(QByteArray, sequence);
        QFETCH(QStringList, written);
        TerminalEngine engine(80, 24);
        Captured out;
        capture(engine, out);
        QSignalSpy clipboard(&engine, &TerminalEngine::clipboardWritten);
        engine.feed(sequence);
        QStringList got;
        // Collects the text of each signal, so a write made twice would show up as well as a
        // missing one.
        for (const QList<QVariant> &call : clipboard)
            got << call.at(0).toString();
        QCOMPARE(got, written);
        // Holds for all rows: neither a write nor the query may send bytes back.
        QVERIFY(out.emulator.isEmpty());
    }
};

QRVN_TEST(TerminalEngineTest)
} // namespace TestFile_TerminalEngineTest

#include "TerminalEngineTest.moc"
