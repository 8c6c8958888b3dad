/*
 * Feeds the same shell-made bytes to TerminalEngine and to a private tmux server, then compares
 * the visible rows, the scrollback and the cursor. Each data row holds a generator for the first
 * part, a size to change to, a generator for the second part and a size for the end. Both streams
 * are written to files first, so a tmux pane can cat exactly what the engine is fed. The two sides
 * keep step through tmux's wait-for channels: the resize has to fall between the parts on both, or
 * the texts would wrap at different widths.
 */
#include "TerminalEngine.h"
#include "TerminalScreen.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

namespace TestFile_TerminalTmuxParityTest {
namespace {
// Removes empty lines at the end and keeps those in the middle: {"a", "", "b", "", ""} gives
// "a\n\nb". The final newline of capture-pane leaves an empty last item after the split, and that
// goes the same way. A line of blanks is not empty and stays.
QString trimmedLines(QStringList lines)
{
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines.join(QLatin1Char('\n'));
}

// Scrollback and screen, as tmux's capture-pane -S - shows them.
QString bufferText(const TerminalEngine &engine)
{
    QStringList lines;
    const TerminalScreen &screen = engine.screen();
    // Index 0 is the oldest line, so the scrollback comes out in reading order with the screen's
    // rows after it.
    for (int i = 0; i < screen.displayOffset(); ++i)
        lines << TerminalScreen::lineText(screen.scrollbackLine(i), screen);
    for (int r = 0; r < engine.rows(); ++r)
        lines << engine.rowText(r);
    return trimmedLines(lines);
}

// Writes a generator's output to a file, as the shell produces it.
QByteArray generate(const QString &dir, const QString &name, const QString &generator)
{
    QProcess gen;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // tput looks its sequences up by TERM, and the process running the tests may have none or a
    // different one.
    env.insert(QStringLiteral("TERM"), QStringLiteral("xterm-256color"));
    gen.setProcessEnvironment(env);
    gen.setStandardOutputFile(dir + QLatin1Char('/') + name);
    // An empty generator becomes the shell's no-op, so the second file exists, though empty, when
    // the pane runs cat on it.
    gen.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), generator.isEmpty() ? QStringLiteral(":") : generator});
    gen.waitForFinished(30000);
    QFile file(dir + QLatin1Char('/') + name);
    // A file that cannot be opened reads the same as one without output; the caller therefore
    // checks the first part for being empty.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One tmux server of our own (its own socket in the test folder), so the user's
// sessions are never touched.
class Tmux
{
public:
    explicit Tmux(const QString &dir)
        : m_socket(dir + QStringLiteral("/tmux.sock"))
    {
    }
    // Runs on an early return from a failed check too, and ends the sleeping pane together with
    // the server.
    ~Tmux() { run({QStringLiteral("kill-server")}); }

    QByteArray run(const QStringList &args, int *exitCode = nullptr) const
    {
        QProcess p;
        // The socket and config options belong to tmux itself and must stand before the command.
        // The empty config keeps the user's settings, which could change sizes or key options, out
        // of the comparison.
        p.start(QStringLiteral("tmux"), QStringList{QStringLiteral("-S"), m_socket, QStringLiteral("-f"),
                                                    QStringLiteral("/dev/null")} + args);
        // The limit also bounds a wait-for whose signal does not come, for instance because the
        // pane's shell ended early.
        p.waitForFinished(30000);
        if (exitCode)
            *exitCode = p.exitCode();
        return p.readAllStandardOutput();
    }
    QString socket() const { return m_socket; }

private:
    QString m_socket;
};
}

// The same bytes shown by our engine and by tmux give the same screen, scrollback and
// cursor, with resizes between two parts of the output (in either screen).
class TerminalTmuxParityTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // A skip in initTestCase skips the whole class, so no data row tries to start a missing
        // program.
        if (QStandardPaths::findExecutable(QStringLiteral("tmux")).isEmpty())
            QSKIP("tmux is not installed");
    }

    void sameScreenAsTmux_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QSize>("resize");
        QTest::addColumn<QString>("after");
        QTest::addColumn<QSize>("resizeAtEnd");
        // A default QSize is -1 by -1, which isEmpty() counts as empty, so resizeBoth leaves both
        // sides as they are.
        const QSize none;
        // A bare LF moves down without going back to column 0: "hello" takes columns 0 to 4,
        // "world" columns 5 to 9 of the next row, and the cursor ends at column 10 of row 2.
        QTest::newRow("lines without CR") << "printf 'hello\\nworld\\n'" << none << "" << none;
        // Nine times 11 letters make 99, which wrap at 40 columns into rows of 40, 40 and 19.
        QTest::newRow("colours and a long wrapped line")
            << "printf '\\033[31;1mred\\033[0m \\033[48;5;33mbg\\033[0m\\r\\n'; i=0; while [ $i -lt 9 ]; do printf 'abcdefghijk'; i=$((i+1)); done"
            << none << "" << none;
        QTest::newRow("wide characters at the edge")
            << "printf 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\344\\270\\226b\\r\\n\\344\\270\\226\\344\\270\\226|'" << none << "" << none;
        QTest::newRow("tput moves and erases")
            << "tput clear; tput cup 3 5; printf A; tput cup 0 0; printf BCDEF; tput cup 0 2; tput el; tput cup 6 0; printf xyz; tput cub1; tput dch1; tput cup 8 3; printf '12345'; tput cup 8 1; tput ich 3"
            << none << "" << none;
        // The region is rows 2 to 5, counted from 0. With the cursor on its last row, every line
        // feed scrolls the region alone, so line8, line9 and line10 end on rows 2 to 4, row 5 is
        // blank and "bottom" stays on row 9.
        QTest::newRow("scroll region")
            << "tput clear; tput cup 9 0; printf bottom; tput csr 2 5; tput cup 5 0; i=1; while [ $i -le 10 ]; do printf \"line$i\\r\\n\"; i=$((i+1)); done; tput csr 0 9; tput cup 0 0; printf top"
            << none << "" << none;
        QTest::newRow("insert and delete lines")
            << "i=1; while [ $i -le 9 ]; do printf \"row$i\\r\\n\"; i=$((i+1)); done; tput cup 2 0; tput il 2; tput cup 6 0; tput dl 1"
            << none << "" << none;
        // The line feed after 200 leaves the cursor on a blank last row, so 192 to 200 stay
        // visible and 191 lines go to the scrollback.
        QTest::newRow("many lines scroll") << "seq 1 200 | while read n; do printf \"$n\\r\\n\"; done" << none << "" << none;
        QTest::newRow("alternate screen")
            << "printf 'normal\\r\\n'; tput smcup; tput cup 4 4; printf alt" << none << "" << none;
        QTest::newRow("tabs and backspace") << "printf 'a\\tb\\tc\\bX\\r\\n\\t\\t\\tz'" << none << "" << none;
        QTest::newRow("erase in display") << "seq 1 9 | while read n; do printf \"$n$n$n\\r\\n\"; done; tput cup 4 1; printf '\\033[J'; tput cup 1 1; printf '\\033[1J'"
                                          << none << "" << none;
        QTest::newRow("shrink keeps the cursor line")
            << "seq 1 30 | while read n; do printf \"n$n\\r\\n\"; done; printf prompt" << QSize(30, 5) << "" << none;
        // Before the resize n22 to n30 and the prompt fill the ten rows. Six more rows make room
        // for n16 to n21 from the scrollback.
        QTest::newRow("grow brings history back")
            << "seq 1 30 | while read n; do printf \"n$n\\r\\n\"; done; printf prompt" << QSize(40, 16) << "" << none;
        QTest::newRow("grow keeps cleared lines in history")
            << "seq 1 30 | while read n; do printf \"n$n\\r\\n\"; done; printf '\\033[H\\033[2Jprompt'" << QSize(40, 16) << "" << none;
        // The first sequence repeats "a" three times, giving "aaaa". The second asks for a repeat
        // right after CR LF, where tmux's own answer is the expected one.
        QTest::newRow("repeat the last character") << "printf 'a\\033[3b\\r\\n\\033[5bz'" << none << "" << none;
        QTest::newRow("combining mark") << "printf 'e\\314\\201x caf\\303\\251'" << none << "" << none;
        QTest::newRow("vim-like redraw in the alternate screen")
            << "printf 'shell\\r\\n$ vim\\r\\n'; printf '\\033[?1049h\\033[H\\033[2J'; i=1; while [ $i -le 9 ]; do printf \"\\033[${i};1H\\033[34m~\\033[0m\\033[K\"; i=$((i+1)); done; printf '\\033[1;1Hline one\\033[10;1H\\033[7m NORMAL \\033[0m\\033[1;9r\\033[9;1H\\n\\033[9;1Hlast\\033[r\\033[1;5H'"
            << none << "printf '\\033[?1049l'" << none;
        QTest::newRow("less-like scrolling back with reverse index")
            << "printf '\\033[?1049h\\033[H'; seq 10 18 | while read n; do printf \"$n\\r\\n\"; done; printf ':'; printf '\\033[H\\033M9\\033[10;1H\\033[K(END)'"
            << none << "" << none;
        QTest::newRow("htop-like full redraw")
            << "printf '\\033[H\\033[2J'; i=1; while [ $i -le 10 ]; do printf \"\\033[${i};1H\\033[32m[||||     \\033[0m]\\033[K %3d%%\\033[5X\" $((i*9)); i=$((i+1)); done; printf '\\033[5;3H\\033[41m  \\033[0m\\033[H'"
            << none << "" << none;
        // The 70 letters take two rows at 40 columns, five at 15 and two again at 40, so widening
        // has to join the pieces that narrowing made.
        QTest::newRow("narrow then widen keeps the text")
            << "printf 'first line\\r\\n'; i=0; while [ $i -lt 7 ]; do printf 'abcdefghij'; i=$((i+1)); done; printf '\\r\\nlast'"
            << QSize(15, 10) << "" << QSize(40, 10);
        QTest::newRow("narrow with wide characters")
            << "printf 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\344\\270\\226\\344\\270\\226b\\r\\nnext'"
            << QSize(13, 10) << "" << QSize(40, 10);
        // The normal screen uses seven rows, n1 to n6 and the "$ ", when the height drops to four
        // while the alternate screen is showing. Leaving that screen then shows how the hidden one
        // was fitted.
        QTest::newRow("resize in the alternate screen keeps the normal one")
            << "seq 1 6 | while read n; do printf \"n$n\\r\\n\"; done; printf '$ '; printf '\\033[?1049h\\033[9;1Halt'"
            << QSize(40, 4) << "printf '\\033[?1049lback'" << none;
        QTest::newRow("alternate screen left after growing")
            << "seq 1 20 | while read n; do printf \"n$n\\r\\n\"; done; printf '$ \\033[?1049h\\033[2;1Halt'"
            << QSize(30, 14) << "printf '\\033[?1049lback'" << none;
        QTest::newRow("line feed below a region that no longer fits")
            << "printf 'top\\033[5;10r'" << QSize(40, 3) << "printf '\\033[3;1H\\nx\\ny'" << none;
        // The cursor is saved on row 9, counted from 1, and restored when just four rows are left,
        // so the restored position has to be brought back inside the screen.
        QTest::newRow("saved cursor below the new bottom")
            << "printf 'a\\033[9;5H\\0337'" << QSize(40, 4) << "printf '\\0338x'" << none;
    }
    void sameScreenAsTmux()
    {
        QFETCH(QString, before);
        QFETCH(QSize, resize);
        QFETCH(QString, after);
        QFETCH(QSize, resizeAtEnd);
        const QString dir = TestHome::makeDir(QStringLiteral("tmux"));
        const QByteArray first = generate(dir, QStringLiteral("first"), before);
        const QByteArray second = generate(dir, QStringLiteral("second"), after);
        // A generator that printed nothing would leave both sides blank, and the comparison would
        // pass without testing anything.
        QVERIFY(!first.isEmpty());

        // The pane's script is the other half of a handshake: it shows the first part, signals
        // "first", waits for "resized", shows the second part and signals "shown". The sleep at
        // its end keeps the pane open for the captures.
        Tmux tmux(dir);
        // -opost: tmux gets the bytes exactly as our engine does (no LF -> CR LF).
        const QString script = QStringLiteral("stty -opost; cat '%1/first'; tmux -S '%2' wait-for -S first; "
                                              "tmux -S '%2' wait-for resized; cat '%1/second'; "
                                              "tmux -S '%2' wait-for -S shown; exec sleep 1000")
                                   .arg(dir, tmux.socket());
        int code = -1;
        // A detached session has no client to take a size from, so -x and -y set it, to the same
        // 40 by 10 the engine gets. The script travels inside double quotes and so must hold none
        // itself; its paths are in single quotes.
        tmux.run({QStringLiteral("new-session"), QStringLiteral("-d"), QStringLiteral("-x"), QStringLiteral("40"),
                  QStringLiteral("-y"), QStringLiteral("10"), QStringLiteral("/bin/sh -c \"") + script + QStringLiteral("\"")},
                 &code);
        QCOMPARE(code, 0);
        tmux.run({QStringLiteral("set"), QStringLiteral("-g"), QStringLiteral("status"), QStringLiteral("off")});
        tmux.run({QStringLiteral("wait-for"), QStringLiteral("first")}, &code);
        QCOMPARE(code, 0);

        TerminalEngine engine(40, 10, 2000);
        // Fed in small pieces, as a pty delivers them.
        auto feed = [&engine](const QByteArray &stream) {
            // Seven bytes cut through escape sequences and UTF-8 characters, so the engine must
            // carry a half-read one over to the next call. "\033[48;5;33m" has ten bytes and
            // cannot arrive in one piece. The last piece may be shorter.
            for (qsizetype at = 0; at < stream.size(); at += 7)
                engine.feed(stream.mid(at, 7));
        };
        auto resizeBoth = [&](const QSize &size) {
            if (size.isEmpty())
                return;
            tmux.run({QStringLiteral("resize-window"), QStringLiteral("-x"), QString::number(size.width()),
                      QStringLiteral("-y"), QString::number(size.height())});
            engine.resize(size.width(), size.height());
        };
        feed(first);
        resizeBoth(resize);
        // The pane may go on only after the resize; signalled earlier, it could show the second
        // part at the old size.
        tmux.run({QStringLiteral("wait-for"), QStringLiteral("-S"), QStringLiteral("resized")});
        // Without this wait the captures could read a screen the pane is still writing.
        tmux.run({QStringLiteral("wait-for"), QStringLiteral("shown")}, &code);
        QCOMPARE(code, 0);
        feed(second);
        resizeBoth(resizeAtEnd);

        // Without -e the capture is plain text, so colours and other attributes are not compared,
        // just that their sequences leave no stray characters.
        const QString tmuxScreen = QString::fromUtf8(tmux.run({QStringLiteral("capture-pane"), QStringLiteral("-p")}));
        QStringList screenRows;
        for (int r = 0; r < engine.rows(); ++r)
            screenRows << engine.rowText(r);
        QCOMPARE(trimmedLines(screenRows), trimmedLines(tmuxScreen.split(QLatin1Char('\n'))));
        // While the alternate screen shows, the comparison ends with the visible rows and the
        // cursor.
        if (!engine.isAlternateScreenActive()) {
            const QString tmuxBuffer = QString::fromUtf8(
                tmux.run({QStringLiteral("capture-pane"), QStringLiteral("-p"), QStringLiteral("-S"), QStringLiteral("-")}));
            QCOMPARE(bufferText(engine), trimmedLines(tmuxBuffer.split(QLatin1Char('\n'))));
        }
        // tmux counts both from 0, and so must the engine's getters. trimmed() takes off the
        // newline that display-message adds.
        const QString cursor = QString::fromUtf8(
            tmux.run({QStringLiteral("display-message"), QStringLiteral("-p"), QStringLiteral("#{cursor_x},#{cursor_y}")}));
        QCOMPARE(QStringLiteral("%1,%2").arg(engine.cursorColumn()).arg(engine.cursorRow()), cursor.trimmed());
    }
};

QRVN_TEST(TerminalTmuxParityTest)
} // namespace TestFile_TerminalTmuxParityTest

#include "TerminalTmuxParityTest.moc"
