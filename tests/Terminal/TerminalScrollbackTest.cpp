#include "TerminalEngine.h"
#include "TerminalScreen.h"
#include "TerminalScrollback.h"
#include "TerminalTestText.h"
#include "TestRegistry.h"

#include <QtTest>

#include <deque>
#include <random>

namespace TestFile_TerminalScrollbackTest {
namespace {
using TerminalTestText::dump;

bool sameCell(const TerminalCell &a, const TerminalCell &b)
{
    return a.character == b.character && a.span == b.span && a.pen == b.pen;
}

// A line of plain text for the scrollback alone: no clusters, one pen per line.
TerminalLine textLine(const QByteArray &text, std::uint8_t colour)
{
    TerminalLine line;
    for (char c : text)
        line.cells.push_back(TerminalCell{char32_t(c), TerminalPen{TerminalColor::indexed(colour), {}, 0}, 0});
    line.written = int(line.cells.size());
    return line;
}
}

// Lines keep how far they were written, so that scrolling one off and clearing the row it
// leaves behind look at that width only. These tests edit a row in every way that moves
// text or colour along it, then scroll it off: the scrollback must hold exactly what the
// screen showed, and the recycled row must come back blank.
class TerminalScrollbackTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void scrolledLineKeepsWhatTheScreenShowed_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::newRow("plain text") << QByteArray("abc");
        QTest::newRow("pen changes between letters")
            << QByteArray("a\x1b[31mb\x1b[1mc\x1b[4md\x1b[0me\x1b[7mf\x1b[0m\x1b[2mg");
        QTest::newRow("colours differing in one component")
            << QByteArray("\x1b[38;2;1;2;3mx\x1b[38;2;1;2;4my\x1b[48;5;1mz\x1b[48;5;2mw\x1b[39;49mv");
        QTest::newRow("inserted blanks push text to the edge") << QByteArray("abcdefgh\x1b[1G\x1b[2@");
        QTest::newRow("inserted blanks push text past the edge") << QByteArray("abcdefgh\x1b[1G\x1b[5@");
        QTest::newRow("inserting into nothing") << QByteArray("ab\x1b[6G\x1b[3@");
        QTest::newRow("inserted blanks in colour") << QByteArray("ab\x1b[44m\x1b[4G\x1b[3@");
        QTest::newRow("insert mode typing pushes text") << QByteArray("abc\x1b[1G\x1b[4hXYZ\x1b[4l");
        QTest::newRow("deleted characters in colour leave coloured blanks at the edge")
            << QByteArray("abc\x1b[1G\x1b[41m\x1b[2P");
        QTest::newRow("deleted characters, default colour") << QByteArray("abcdefghij\x1b[3G\x1b[4P");
        QTest::newRow("erased characters in colour beyond the text") << QByteArray("ab\x1b[6G\x1b[42m\x1b[3X");
        QTest::newRow("erase to end of line in colour") << QByteArray("ab\x1b[43m\x1b[K");
        QTest::newRow("erase to start of line in colour") << QByteArray("abcdef\x1b[45m\x1b[4G\x1b[1K");
        QTest::newRow("erased tail then shorter text") << QByteArray("abcdefgh\x1b[3G\x1b[Kz");
        QTest::newRow("underline on blanks shows") << QByteArray("a\x1b[4m   \x1b[0m");
        QTest::newRow("wide character in the last columns") << QByteArray("12345678\xe4\xb8\x96");
        QTest::newRow("emoji widened by its selector at the edge") << QByteArray("12345678\xe2\x9d\xa4\xef\xb8\x8f");
        QTest::newRow("cluster at the edge") << QByteArray("123456789e\xcc\x81");
        QTest::newRow("text only at the last column") << QByteArray("\x1b[10Gz");
        QTest::newRow("cursor forward then text") << QByteArray("a\x1b[7Cb");
        QTest::newRow("without auto-wrap the last column is overwritten") << QByteArray("\x1b[?7labcdefghijklm\x1b[?7h");
        QTest::newRow("repeated glyph") << QByteArray("x\x1b[20b");
        QTest::newRow("screen alignment pattern") << QByteArray("\x1b#8");
        QTest::newRow("whole line erased in colour") << QByteArray("abc\x1b[46m\x1b[2K");
    }
    void scrolledLineKeepsWhatTheScreenShowed()
    {
        QFETCH(QByteArray, input);
        TerminalEngine engine(10, 3, 100);
        engine.feed(input);
        const TerminalScreen &screen = engine.screen();
        const std::vector<TerminalCell> shown = screen.line(0).cells;
        const QString shownText = engine.rowText(0);

        // Three line feeds from the bottom row with the default pen: row 0 leaves, and
        // every row is a recycled one.
        engine.feed("\x1b[0m\x1b[3;1H\n\n\n");
        QVERIFY(screen.scrollbackCount() >= 1);
        const TerminalLine kept = screen.scrollbackLine(0);
        QCOMPARE(TerminalScreen::lineText(kept, screen), shownText);
        // Every cell up to the kept width as shown; nothing shown is left out.
        QVERIFY(kept.cells.size() <= shown.size());
        for (std::size_t c = 0; c < kept.cells.size(); ++c)
            QVERIFY2(sameCell(kept.cells[c], shown[c]), qPrintable(QStringLiteral("column %1").arg(c)));
        for (std::size_t c = kept.cells.size(); c < shown.size(); ++c)
            QVERIFY2(shown[c].isBlank(), qPrintable(QStringLiteral("column %1 dropped").arg(c)));

        for (int row = 0; row < screen.rows(); ++row) {
            for (const TerminalCell &cell : screen.line(row).cells)
                QVERIFY(sameCell(cell, TerminalCell{}));
        }
        // Text written into a recycled row stands alone.
        engine.feed("\x1b[1;1Hq\x1b[3;1Hr");
        QCOMPARE(dump(engine), QStringLiteral("q||r"));
    }

    // Reflow after a line's tail was cleared or edited: the cleared part is not text, and
    // what remains keeps its place.
    void reflowAfterEdits_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("narrow");
        QTest::addColumn<QString>("wide");
        QTest::newRow("wrapped text, tail of the continuation cleared")
            << QByteArray("0123456789abcdefghij\x1b[2;4H\x1b[K") << "01234|56789|abc" << "0123456789abc||";
        QTest::newRow("wrapped text, tail of the first row cleared")
            << QByteArray("0123456789abcdefghij\x1b[1;6H\x1b[K") << "01234|abcde|fghij" << "01234|abcdefghij|";
        QTest::newRow("continuation edited by deleting characters")
            << QByteArray("0123456789abcdefghij\x1b[2;1H\x1b[8P") << "01234|56789|ij" << "0123456789ij||";
        QTest::newRow("continuation edited by inserting blanks")
            << QByteArray("0123456789abcd\x1b[2;1H\x1b[3@") << "56789|   ab|cd" << "0123456789   abcd||";
    }
    void reflowAfterEdits()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, narrow);
        QFETCH(QString, wide);
        TerminalEngine engine(10, 3, 100);
        engine.feed(input);
        engine.resize(5, 3);
        QCOMPARE(dump(engine), narrow);
        engine.resize(20, 3);
        QCOMPARE(dump(engine), wide);
        // The rows the reflow made are written over and scrolled like any other.
        engine.feed("\x1b[3;1H\n\n\n");
        QCOMPARE(dump(engine), QStringLiteral("||"));
    }

    // The history against a plain list: pushes past the limit, lines taken back from the
    // newest end (as a taller screen does) and pushed again, long and short lines mixed
    // so that lines fill and leave their storage in every order.
    void historyMatchesAList()
    {
        const TerminalScrollback::ClusterReader reader = [](char32_t, std::u32string &) {};
        const TerminalScrollback::ClusterWriter writer = [](const char32_t *codePoints, int) { return codePoints[0]; };
        TerminalScrollback scrollback(500);
        std::deque<QByteArray> model;
        std::mt19937 random(17);
        int serial = 0;
        const auto pushOne = [&] {
            // Now and then a line longer than a fresh history's first chunk of storage.
            const int length = random() % 8 == 0 ? int(random() % 6000) : int(random() % 120);
            QByteArray text = QByteArray::number(serial++) + ':';
            text += QByteArray(std::max(0, length - int(text.size())), char('a' + serial % 26));
            scrollback.push(textLine(text, std::uint8_t(serial % 200)), reader);
            model.push_back(text);
            if (model.size() > 500)
                model.pop_front();
        };
        const auto compareAll = [&] {
            QCOMPARE(scrollback.count(), int(model.size()));
            for (int i = 0; i < scrollback.count(); ++i) {
                const TerminalLine line = scrollback.line(i, writer);
                QByteArray text;
                for (const TerminalCell &cell : line.cells)
                    text += char(cell.character);
                QCOMPARE(text, model[std::size_t(i)]);
                const int number = text.left(text.indexOf(':')).toInt();
                QCOMPARE(line.cells.back().pen.foreground, TerminalColor::indexed(std::uint8_t((number + 1) % 200)));
            }
        };
        // Phases that grow the history to its limit and keep it there, then drain it.
        for (int step = 0; step < 60000; ++step) {
            const bool growing = (step / 3000) % 2 == 0;
            const unsigned roll = random() % 10;
            if (roll < (growing ? 9u : 3u) || model.empty()) {
                pushOne();
            } else {
                const int take = 1 + int(random() % (growing ? 5 : 10));
                for (int i = 0; i < take && !model.empty(); ++i) {
                    const TerminalLine line = scrollback.takeLast(writer);
                    QCOMPARE(int(line.cells.size()), int(model.back().size()));
                    QCOMPARE(line.cells.front().character, char32_t(model.back().front()));
                    model.pop_back();
                }
            }
            QCOMPARE(scrollback.count(), int(model.size()));
            if (step % 997 == 0)
                compareAll();
        }
        while (model.size() < 500)
            pushOne();
        compareAll();
        // Memory follows what is held: emptying the history gives its storage back.
        const std::size_t full = scrollback.memoryUsage();
        while (!scrollback.isEmpty())
            scrollback.takeLast(writer);
        QVERIFY(scrollback.memoryUsage() < full);
        scrollback.push(textLine("after", 1), reader);
        QCOMPARE(scrollback.line(0, writer).cells.size(), std::size_t(5));
        scrollback.clear();
        QVERIFY(scrollback.isEmpty());
        scrollback.push(textLine("again", 2), reader);
        QCOMPARE(scrollback.count(), 1);
    }

    // A history kept full for a long time holds steady: chunks are given back as their
    // lines leave, not kept for good.
    void fullHistoryHoldsSteady()
    {
        TerminalEngine engine(200, 5, 1000);
        const QByteArray line = "\x1b[32m+ added\x1b[0m " + QByteArray(100, 'x') + "\r\n";
        for (int i = 0; i < 2000; ++i)
            engine.feed(line);
        const std::size_t settled = engine.screen().memoryUsage();
        for (int i = 0; i < 20000; ++i)
            engine.feed(line);
        QCOMPARE(engine.screen().scrollbackCount(), 1000);
        QVERIFY2(engine.screen().memoryUsage() <= settled + 256 * 1024,
                 qPrintable(QStringLiteral("%1 then %2").arg(settled).arg(engine.screen().memoryUsage())));
        QCOMPARE(TerminalScreen::lineText(engine.screen().scrollbackLine(999), engine.screen()),
                 QString::fromLatin1("+ added " + QByteArray(100, 'x')));
    }
};

QRVN_TEST(TerminalScrollbackTest)
} // namespace TestFile_TerminalScrollbackTest

#include "TerminalScrollbackTest.moc"
