#include "Platform/TerminalEngineView.h"
#include "TerminalEngine.h"
#include "TerminalScreen.h"
#include "TerminalSelection.h"
#include "TerminalTheme.h"
#include "TestRegistry.h"

#include <QApplication>
#include <QClipboard>
#include <QScrollBar>
#include "XHarness.h"

#include <QtTest>

namespace TestFile_TerminalEngineViewTest {
namespace {
// An engine whose input is recorded, shown in a view of a fixed grid.
struct Fixture
{
    TerminalEngine engine{40, 10};
    QByteArray input;
    TerminalEngineView view{&engine};

    explicit Fixture(int columns = 40, int rows = 10)
    {
        engine.setOutputHandler([this](const QByteArray &bytes, TerminalEngine::Origin) { input += bytes; });
        TerminalThemes::quorvane().apply(view);
        QFont font(QStringLiteral("DejaVu Sans Mono"));
        font.setPixelSize(14);
        view.setTerminalFont(font);
        resizeToGrid(columns, rows);
        view.show();
        view.activateWindow();
        view.setFocus();
    }

    void resizeToGrid(int columns, int rows)
    {
        const QSize cell = view.cellSize();
        const int bar = view.verticalScrollBar()->sizeHint().width();
        view.resize(columns * cell.width() + bar, rows * cell.height());
    }

    QPoint cellCentre(int column, int row) const
    {
        const QSize cell = view.cellSize();
        return QPoint(column * cell.width() + cell.width() / 2, row * cell.height() + cell.height() / 2);
    }

    void feed(const QByteArray &bytes)
    {
        engine.feed(bytes);
        view.refreshNow();
    }
};

QColor pixelAtCell(const QImage &image, const TerminalEngineView &view, int column, int row, int dx = 1, int dy = 1)
{
    const QSize cell = view.cellSize();
    return image.pixelColor(column * cell.width() + dx, row * cell.height() + dy);
}
}

class TerminalEngineViewTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // A coloured listing and an editor-like screen: palette, 256-colour and truecolor
    // backgrounds, inverse status line, wide characters, box drawing and the cursor.
    // The picture is kept under artifacts/ for a person to look at.
    void drawsColoursStylesAndCursor()
    {
        Fixture f(60, 14);
        QVERIFY(QTest::qWaitForWindowActive(&f.view));
        QTRY_VERIFY(f.view.hasFocus());
        QCOMPARE(f.engine.columns(), 60);
        QCOMPARE(f.engine.rows(), 14);
        f.feed("\x1b[1;34mdrwxr-xr-x\x1b[0m  \x1b[1;34msrc\x1b[0m   \x1b[32mbuild.sh\x1b[0m  \x1b[31marchive.tar\x1b[0m  "
               "\x1b[36mlink\x1b[0m -> \x1b[35mtarget\x1b[0m\r\n"
               "\x1b[41m red bg \x1b[0m \x1b[48;5;28m 256 green \x1b[0m \x1b[48;2;10;120;250m truecolor \x1b[0m "
               "\x1b[7m inverse \x1b[0m\r\n"
               "\x1b[1mbold\x1b[0m \x1b[3mitalic\x1b[0m \x1b[4munderline\x1b[0m \x1b[9mstrike\x1b[0m "
               "\x1b[38;2;255;120;0mtrue-orange\x1b[0m \x1b[38;5;201m256-pink\x1b[0m\r\n"
               "\xe4\xb8\xad\xe6\x96\x87 wide | \xe2\x94\x8c\xe2\x94\x80\xe2\x94\x90 box | \xe2\x86\x90\xe2\x86\x91 arrows | caf\xc3\xa9\r\n"
               "\x1b[33m~\x1b[0m\r\n\x1b[33m~\x1b[0m\r\n"
               "\x1b[14;1H\x1b[7m NORMAL  main.cpp                                 1,1  All \x1b[0m"
               "\x1b[6;5H");
        QTRY_VERIFY(f.view.paintedRowCount() > 0);
        const QImage image = f.view.viewport()->grab().toImage();
        QVERIFY(image.save(XHarness::artifactsDir() + QStringLiteral("/terminal-screen.png")));

        const TerminalTheme &theme = TerminalThemes::quorvane();
        QCOMPARE(pixelAtCell(image, f.view, 59, 8), theme.background);
        QCOMPARE(pixelAtCell(image, f.view, 0, 1), theme.ansi.at(1));             // red background
        QCOMPARE(pixelAtCell(image, f.view, 9, 1), QColor(0, 135, 0));           // 256-colour 28
        QCOMPARE(pixelAtCell(image, f.view, 21, 1), QColor(10, 120, 250));        // truecolor
        QCOMPARE(pixelAtCell(image, f.view, 33, 1), theme.foreground);           // inverse
        QCOMPARE(pixelAtCell(image, f.view, 20, 13), theme.foreground);          // inverse status line
        QCOMPARE(pixelAtCell(image, f.view, 4, 5), theme.cursor);                // block cursor
        // Some glyph pixel of the green file name is green-ish.
        bool green = false;
        const QSize cell = f.view.cellSize();
        for (int x = 18 * cell.width(); x < 26 * cell.width() && !green; ++x) {
            for (int y = 0; y < cell.height() && !green; ++y)
                green = image.pixelColor(x, y).green() > 150 && image.pixelColor(x, y).red() < 120;
        }
        QVERIFY(green);
    }

    // Output that changes one row repaints that row (and the cursor's), not the screen.
    void repaintsOnlyDamagedRows()
    {
        Fixture f(40, 12);
        QVERIFY(QTest::qWaitForWindowExposed(&f.view));
        f.feed("one\r\ntwo\r\nthree\r\n");
        QTest::qWait(100);
        const qint64 before = f.view.paintedRowCount();
        f.feed("\x1b[2;1Htwo changed\x1b[12;1H");
        QTRY_VERIFY(f.view.paintedRowCount() > before);
        QTest::qWait(100);
        const qint64 painted = f.view.paintedRowCount() - before;
        QVERIFY2(painted <= 4, qPrintable(QString::number(painted)));
    }

    // An idle view draws a change on the next passes of the event loop, without waiting
    // out a frame: a key's echo shows at once. Output within a frame of a drawing waits.
    void idleViewDrawsWithoutWaitingForAFrame()
    {
        Fixture f(40, 12);
        QVERIFY(QTest::qWaitForWindowExposed(&f.view));
        f.feed("prompt$ ");
        QTest::qWait(100);
        const qint64 before = f.view.paintedRowCount();
        f.engine.feed("k");
        f.view.scheduleRefresh();
        for (int pass = 0; pass < 10 && f.view.paintedRowCount() == before; ++pass)
            QCoreApplication::processEvents();
        QVERIFY(f.view.paintedRowCount() > before);
        QVERIFY(f.engine.rowText(0).startsWith(QStringLiteral("prompt$ k")));
    }

    void viewportSizeSetsTheGrid()
    {
        Fixture f(50, 12);
        QVERIFY(QTest::qWaitForWindowExposed(&f.view));
        QCOMPARE(f.engine.columns(), 50);
        f.resizeToGrid(30, 7);
        QTRY_COMPARE(f.engine.columns(), 30);
        QCOMPARE(f.engine.rows(), 7);
        QCOMPARE(f.view.gridForViewport(), QSize(30, 7));
    }

    // Scrollback: the bar spans it, reading back stays put while output arrives, and a
    // key brings the view back to the bottom.
    void scrollbackFollowsOutputUnlessScrolledBack()
    {
        Fixture f(40, 5);
        QVERIFY(QTest::qWaitForWindowExposed(&f.view));
        for (int i = 0; i < 30; ++i)
            f.engine.feed("line " + QByteArray::number(i) + "\r\n");
        f.view.refreshNow();
        QScrollBar *bar = f.view.verticalScrollBar();
        QCOMPARE(bar->maximum(), f.engine.screen().displayOffset());
        QVERIFY(f.view.isScrolledToBottom());
        bar->setValue(3);
        QCOMPARE(f.view.topLine(), 3);
        f.feed("more\r\nmore\r\n");
        QCOMPARE(f.view.topLine(), 3);
        QTest::keyClick(&f.view, Qt::Key_A);
        QVERIFY(f.view.isScrolledToBottom());
        QCOMPARE(f.input, QByteArray("a"));
    }

    void keysBecomeTerminalInput_data()
    {
        QTest::addColumn<QByteArray>("modes");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("bytes");
        const int none = Qt::NoModifier;
        QTest::newRow("enter is CR") << QByteArray() << int(Qt::Key_Return) << none << "\r" << QByteArray("\r");
        QTest::newRow("ctrl-c reaches the program") << QByteArray() << int(Qt::Key_C) << int(Qt::ControlModifier)
                                                   << "\x03" << QByteArray("\x03");
        QTest::newRow("ctrl-d") << QByteArray() << int(Qt::Key_D) << int(Qt::ControlModifier) << "\x04"
                                << QByteArray("\x04");
        QTest::newRow("alt-x is ESC x") << QByteArray() << int(Qt::Key_X) << int(Qt::AltModifier) << "x"
                                        << QByteArray("\x1bx");
        QTest::newRow("up") << QByteArray() << int(Qt::Key_Up) << none << "" << QByteArray("\x1b[A");
        QTest::newRow("up in application-cursor mode") << QByteArray("\x1b[?1h") << int(Qt::Key_Up) << none << ""
                                                       << QByteArray("\x1bOA");
        QTest::newRow("tab") << QByteArray() << int(Qt::Key_Tab) << none << "\t" << QByteArray("\t");
        QTest::newRow("shift-tab") << QByteArray() << int(Qt::Key_Backtab) << int(Qt::ShiftModifier) << ""
                                   << QByteArray("\x1b[Z");
        QTest::newRow("backspace is DEL") << QByteArray() << int(Qt::Key_Backspace) << none << "\b"
                                          << QByteArray("\x7f");
        QTest::newRow("accented text as UTF-8") << QByteArray() << int(Qt::Key_Eacute) << none << "\u00e9"
                                                << QByteArray("\xc3\xa9");
        QTest::newRow("cyrillic layout, ctrl on the C key") << QByteArray() << int(Qt::Key_C)
                                                           << int(Qt::ControlModifier) << "\u0441" << QByteArray("\x03");
        QTest::newRow("F5") << QByteArray() << int(Qt::Key_F5) << none << "" << QByteArray("\x1b[15~");
        // Control on digits and the slash, as X gives them to xterm (were sent as plain digits).
        const int ctrl = Qt::ControlModifier;
        QTest::newRow("ctrl-2 is NUL") << QByteArray() << int(Qt::Key_2) << ctrl << "2" << QByteArray("\0", 1);
        QTest::newRow("ctrl-3 is ESC") << QByteArray() << int(Qt::Key_3) << ctrl << "3" << QByteArray("\x1b");
        QTest::newRow("ctrl-6 is vim's ctrl-^") << QByteArray() << int(Qt::Key_6) << ctrl << "6" << QByteArray("\x1e");
        QTest::newRow("ctrl-7 is US") << QByteArray() << int(Qt::Key_7) << ctrl << "7" << QByteArray("\x1f");
        QTest::newRow("ctrl-8 is DEL") << QByteArray() << int(Qt::Key_8) << ctrl << "8" << QByteArray("\x7f");
        QTest::newRow("ctrl-/ is readline's undo") << QByteArray() << int(Qt::Key_Slash) << ctrl << "/"
                                                   << QByteArray("\x1f");
        QTest::newRow("ctrl-` is NUL") << QByteArray() << int(Qt::Key_QuoteLeft) << ctrl << "`" << QByteArray("\0", 1);
        QTest::newRow("alt-ctrl-6") << QByteArray() << int(Qt::Key_6) << int(Qt::ControlModifier | Qt::AltModifier) << "6"
                                    << QByteArray("\x1b\x1e");
        QTest::newRow("ctrl-1 stays a digit, as in xterm") << QByteArray() << int(Qt::Key_1) << ctrl << "1"
                                                           << QByteArray("1");
        QTest::newRow("ctrl-9 stays a digit") << QByteArray() << int(Qt::Key_9) << ctrl << "9" << QByteArray("9");
    }
    void keysBecomeTerminalInput()
    {
        QFETCH(QByteArray, modes);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, text);
        QFETCH(QByteArray, bytes);
        Fixture f;
        f.feed(modes);
        QKeyEvent press(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers), text);
        QApplication::sendEvent(&f.view, &press);
        QCOMPARE(f.input, bytes);
    }

    void pasteIsBracketedWhenTheProgramAsks()
    {
        Fixture f;
        QGuiApplication::clipboard()->setText(QStringLiteral("echo a\necho b"));
        QTest::keyClick(&f.view, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(f.input, QByteArray("echo a\recho b"));
        f.input.clear();
        f.feed("\x1b[?2004h");
        QTest::keyClick(&f.view, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(f.input, QByteArray("\x1b[200~echo a\recho b\x1b[201~"));
    }

    // Dragging selects; the copy joins a wrapped line and trims blanks of the others.
    void selectionCopiesText()
    {
        Fixture f(10, 5);
        QVERIFY(QTest::qWaitForWindowExposed(&f.view));
        f.feed("abcdefghijKLM\r\nxy   \r\nlast");
        QWidget *vp = f.view.viewport();
        QTest::mousePress(vp, Qt::LeftButton, {}, f.cellCentre(2, 0));
        for (const QPoint &to : {f.cellCentre(5, 1), f.cellCentre(3, 3)}) {
            QMouseEvent move(QEvent::MouseMove, to, vp->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(vp, &move);
        }
        QTest::mouseRelease(vp, Qt::LeftButton, {}, f.cellCentre(3, 3));
        QCOMPARE(f.view.selectedText(), QStringLiteral("cdefghijKLM\nxy\nlast"));
        QTest::keyClick(&f.view, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("cdefghijKLM\nxy\nlast"));
        QVERIFY(f.input.isEmpty());

        QTest::mouseDClick(vp, Qt::LeftButton, {}, f.cellCentre(1, 3));
        QCOMPARE(f.view.selectedText(), QStringLiteral("last"));
    }

    // Clicks go to a program that tracks the mouse; Shift-click still selects.
    void clicksAreReportedWhileTheProgramTracksTheMouse()
    {
        Fixture f(20, 5);
        QVERIFY(QTest::qWaitForWindowExposed(&f.view));
        f.feed("\x1b[?1000h\x1b[?1006h");
        QTest::mouseClick(f.view.viewport(), Qt::LeftButton, {}, f.cellCentre(3, 2));
        QCOMPARE(f.input, QByteArray("\x1b[<0;4;3M\x1b[<0;4;3m"));
        f.input.clear();
        f.view.setAllowMouseReporting(false);
        QTest::mouseClick(f.view.viewport(), Qt::LeftButton, {}, f.cellCentre(3, 2));
        QVERIFY(f.input.isEmpty());
    }

    // Once the scrollback is full each new line drops the oldest. A person scrolled back
    // keeps reading the same lines, and a selection keeps its text: the view slid by a line
    // for each line dropped, and a copy took text the person had not selected.
    void scrolledBackLinesStayPutWhenTheScrollbackIsFull()
    {
        Fixture f(20, 5);
        QVERIFY(QTest::qWaitForWindowExposed(&f.view));
        QByteArray lines;
        for (int i = 1; i <= TerminalEngine::kDefaultScrollbackLines + 100; ++i)
            lines += "line " + QByteArray::number(i) + "\r\n";
        f.feed(lines);
        QCOMPARE(f.engine.screen().scrollbackCount(), TerminalEngine::kDefaultScrollbackLines);
        QScrollBar *bar = f.view.verticalScrollBar();
        bar->setValue(bar->value() - 50);
        const auto shownTop = [&f] {
            return TerminalScreen::lineText(f.engine.screen().bufferLine(f.view.topLine()), f.engine.screen());
        };
        const QString top = shownTop();
        f.view.setSelection(TerminalBufferRange{{f.view.topLine() + 1, 0}, {f.view.topLine() + 1, 19}});
        const QString selected = f.view.selectedText();
        QVERIFY(selected.startsWith(QStringLiteral("line ")));

        f.feed("more 1\r\nmore 2\r\nmore 3\r\n");
        QCOMPARE(shownTop(), top);
        QCOMPARE(f.view.selectedText(), selected);
        QVERIFY(!f.view.isScrolledToBottom());

        // Lines dropped past the selection take it with them, never another line's text.
        QByteArray many;
        for (int i = 0; i < f.view.topLine() + 10; ++i)
            many += "after " + QByteArray::number(i) + "\r\n";
        f.feed(many);
        QCOMPARE(f.view.selectedText(), QString());
        QCOMPARE(f.view.topLine(), 0);
    }

    // A clear of the scrollback (ESC [ 3 J, as `clear` sends it) while a person was
    // scrolled back leaves nothing above the screen: the view is at the bottom again and
    // follows the output that comes next.
    void clearedScrollbackFollowsTheOutputAgain()
    {
        Fixture f(20, 5);
        QVERIFY(QTest::qWaitForWindowExposed(&f.view));
        QByteArray lines;
        for (int i = 1; i <= 100; ++i)
            lines += "line " + QByteArray::number(i) + "\r\n";
        f.feed(lines);
        QScrollBar *bar = f.view.verticalScrollBar();
        bar->setValue(bar->value() - 30);
        QVERIFY(!f.view.isScrolledToBottom());
        f.feed("\x1b[H\x1b[2J\x1b[3J");
        QCOMPARE(f.engine.screen().scrollbackCount(), 0);
        lines.clear();
        for (int i = 1; i <= 40; ++i)
            lines += "next " + QByteArray::number(i) + "\r\n";
        f.feed(lines);
        QVERIFY(f.view.isScrolledToBottom());
        QCOMPARE(f.engine.rowText(3), QStringLiteral("next 40"));
        QCOMPARE(f.view.topLine(), f.engine.screen().displayOffset());
    }

    // A selection in the cleared scrollback goes with it; one on the screen keeps its text
    // (the clear renumbered the lines under it, and a copy took other text or none).
    void clearedScrollbackTakesItsSelectionAlong()
    {
        Fixture f(20, 5);
        QByteArray lines;
        for (int i = 1; i <= 100; ++i)
            lines += "line " + QByteArray::number(i) + "\r\n";
        f.feed(lines);
        f.view.setSelection(TerminalBufferRange{{10, 0}, {10, 19}});
        QCOMPARE(f.view.selectedText(), QStringLiteral("line 11"));
        f.feed("\x1b[3J");
        QCOMPARE(f.view.selectedText(), QString());

        f.feed(lines);
        f.view.setSelection(TerminalBufferRange{{f.engine.screen().displayOffset() + 2, 0},
                                                {f.engine.screen().displayOffset() + 2, 19}});
        const QString onScreen = f.view.selectedText();
        QCOMPARE(onScreen, QStringLiteral("line 99"));
        f.feed("\x1b[3J");
        QCOMPARE(f.view.selectedText(), onScreen);
    }

    // Output that let lines go after the last frame: a search made then selects the line
    // it found, not one above it. And a selection on the alternate screen, which has no
    // scrollback, stays when the main one is cleared under it.
    void selectionsReckonedBetweenFramesStayOnTheirLines()
    {
        Fixture f(20, 5);
        QByteArray lines;
        for (int i = 1; i <= TerminalEngine::kDefaultScrollbackLines + 100; ++i)
            lines += "line " + QByteArray::number(i) + "\r\n";
        f.feed(lines);
        f.engine.feed("more 1\r\nmore 2\r\nmore 3\r\n"); // no frame drawn since
        QVERIFY(f.view.find(QStringLiteral("line 9000"), true));
        QCOMPARE(f.view.selectedText(), QStringLiteral("line 9000"));

        Fixture g(20, 5);
        g.feed(lines.left(2000));
        g.feed("\x1b[?1049h\x1b[Halt 0\r\nalt 1\r\n");
        g.view.setSelection(TerminalBufferRange{{1, 0}, {1, 19}});
        QCOMPARE(g.view.selectedText(), QStringLiteral("alt 1"));
        g.feed("\x1b[3J");
        QCOMPARE(g.view.selectedText(), QStringLiteral("alt 1"));
    }

    // A program that asked for focus reports (vim does, to check its files when the owner
    // comes back) hears the view lose and regain the keyboard focus; it heard nothing while
    // the mode was reported as on.
    void focusChangesAreReportedWhenAsked()
    {
        Fixture f(20, 5);
        f.feed("\x1b[?1004h");
        f.input.clear();
        QFocusEvent out(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
        QApplication::sendEvent(&f.view, &out);
        QFocusEvent in(QEvent::FocusIn, Qt::ActiveWindowFocusReason);
        QApplication::sendEvent(&f.view, &in);
        QCOMPARE(f.input, QByteArray("\x1b[O\x1b[I"));
        f.feed("\x1b[?1004l");
        f.input.clear();
        QApplication::sendEvent(&f.view, &out);
        QVERIFY(f.input.isEmpty());
    }

    // A program that tracks drags (1002) hears the pointer move with the button held,
    // once per cell; a plain move without a button is not reported in that mode.
    void dragsAreReportedWhileTheProgramTracksThem()
    {
        Fixture f(20, 5);
        QVERIFY(QTest::qWaitForWindowExposed(&f.view));
        f.feed("\x1b[?1002h\x1b[?1006h");
        QWidget *vp = f.view.viewport();
        auto move = [vp](QPointF at, Qt::MouseButtons buttons) {
            QMouseEvent event(QEvent::MouseMove, at, vp->mapToGlobal(at), Qt::NoButton, buttons, {});
            QApplication::sendEvent(vp, &event);
        };
        move(f.cellCentre(1, 1), Qt::NoButton);
        QVERIFY(f.input.isEmpty());
        QTest::mousePress(vp, Qt::LeftButton, {}, f.cellCentre(3, 2));
        move(f.cellCentre(5, 2), Qt::LeftButton);
        move(f.cellCentre(5, 2) + QPointF(1, 0), Qt::LeftButton); // same cell: no report
        QTest::mouseRelease(vp, Qt::LeftButton, {}, f.cellCentre(5, 2));
        QCOMPARE(f.input, QByteArray("\x1b[<0;4;3M\x1b[<32;6;3M\x1b[<0;6;3m"));
    }

    void findSelectsAndRevealsMatches()
    {
        Fixture f(30, 4);
        QVERIFY(QTest::qWaitForWindowExposed(&f.view));
        f.engine.feed("needle one\r\n");
        for (int i = 0; i < 20; ++i)
            f.engine.feed("filler\r\n");
        f.feed("needle two\r\n");
        QVERIFY(f.view.find(QStringLiteral("NEEDLE"), true));
        QCOMPARE(f.view.selectedText(), QStringLiteral("needle"));
        const int lastMatch = f.view.selection()->start.line;
        QVERIFY(f.view.find(QStringLiteral("needle"), true));
        QCOMPARE(f.view.selection()->start.line, 0);
        QCOMPARE(f.view.topLine(), 0); // scrolled back to show it
        QVERIFY(f.view.find(QStringLiteral("needle"), true)); // wraps around
        QCOMPARE(f.view.selection()->start.line, lastMatch);
        QVERIFY(!f.view.find(QStringLiteral("absent"), true));
    }

    // Find and word bounds over wide characters keep cells, not string offsets.
    void selectionHelpersCountCells()
    {
        TerminalEngine engine(20, 3);
        engine.feed("\xe4\xb8\xad\xe6\x96\x87 foo.bar-baz x");
        const TerminalScreen &screen = engine.screen();
        const auto match = TerminalSelection::find(screen, QStringLiteral("foo"), {-1, 0}, false);
        QVERIFY(match);
        QCOMPARE(match->start.column, 5);
        QCOMPARE(match->end.column, 7);
        const auto word = TerminalSelection::wordAt(screen, {0, 8});
        QCOMPARE(word.start.column, 5);
        QCOMPARE(word.end.column, 15);
        QCOMPARE(TerminalSelection::text(screen, {{0, 0}, {0, 3}}), QStringLiteral("\u4e2d\u6587"));
    }

    // A double-click on a path or address the text wrapped at the margin takes all of it,
    // as in any X terminal; it took only the piece on the clicked line. A line that ended
    // where the program put a line break, and a word that stops at the margin, stay apart.
    void wordsRunOnAcrossWrappedLines_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<int>("line");
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("word");
        const QByteArray url = "see https://example.org/a/very/long/path/to/a/file.txt ok";
        QTest::newRow("clicked on the first piece") << url << 0 << 6 << "https://example.org/a/very/long/path/to/a/file.txt";
        QTest::newRow("clicked on the middle piece") << url << 1 << 3 << "https://example.org/a/very/long/path/to/a/file.txt";
        QTest::newRow("clicked on the last piece") << url << 2 << 2 << "https://example.org/a/very/long/path/to/a/file.txt";
        QTest::newRow("pushed into scrollback") << url + "\r\n\r\n\r\n\r\n" << 1 << 3
                                                << "https://example.org/a/very/long/path/to/a/file.txt";
        QTest::newRow("a line break is no wrap") << QByteArray("abcdefghij0123456789\r\nklm") << 0 << 3
                                                 << "abcdefghij0123456789";
        QTest::newRow("a blank at the margin ends the word") << QByteArray("abcdefghij012345678 klm") << 1 << 1 << "klm";
        QTest::newRow("wide characters across the wrap")
            << QByteArray("abcdefghij01234567\xe4\xb8\xad\xe6\x96\x87xy z") << 0 << 2 << "abcdefghij01234567\u4e2d\u6587xy";
    }
    void wordsRunOnAcrossWrappedLines()
    {
        QFETCH(QByteArray, output);
        QFETCH(int, line);
        QFETCH(int, column);
        QFETCH(QString, word);
        TerminalEngine engine(20, 4);
        engine.feed(output);
        const TerminalScreen &screen = engine.screen();
        const TerminalBufferRange range = TerminalSelection::wordAt(screen, {line, column});
        QCOMPARE(TerminalSelection::text(screen, range), word);
    }
};

QRVN_TEST(TerminalEngineViewTest)
} // namespace TestFile_TerminalEngineViewTest

#include "TerminalEngineViewTest.moc"
