#include "Platform/TerminalEngine.h"
#include "Platform/TerminalModes.h"
#include "Platform/TerminalScreen.h"
#include "TestRegistry.h"

#include <QSignalSpy>
#include <QtTest>

namespace {
// Every visible row, trailing blanks trimmed, joined by "|".
QString dump(const TerminalEngine &engine)
{
    QStringList rows;
    for (int r = 0; r < engine.rows(); ++r)
        rows << engine.rowText(r);
    return rows.join(QLatin1Char('|'));
}

QString history(const TerminalEngine &engine)
{
    QStringList lines;
    const TerminalScreen &screen = engine.screen();
    for (int i = 0; i < screen.scrollbackCount(); ++i)
        lines << TerminalScreen::lineText(screen.scrollbackLine(i), screen);
    return lines.join(QLatin1Char('|'));
}

struct Captured
{
    QByteArray emulator;
    QByteArray view;
};

void capture(TerminalEngine &engine, Captured &out)
{
    engine.setOutputHandler([&out](const QByteArray &bytes, TerminalEngine::Origin origin) {
        (origin == TerminalEngine::Origin::emulator ? out.emulator : out.view) += bytes;
    });
}
}

class TerminalEngineTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Bytes in, screen out, on a 10 x 4 grid.
    void screen_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("screen");
        QTest::addColumn<QString>("scrollback");
        QTest::newRow("plain lines") << QByteArray("ab\r\ncd") << "ab|cd||" << "";
        QTest::newRow("auto-wrap") << QByteArray("abcdefghijkl") << "abcdefghij|kl||" << "";
        QTest::newRow("wide char at last column wraps")
            << QByteArray("123456789\xe4\xb8\x96") << "123456789|\xe4\xb8\x96||" << "";
        QTest::newRow("wide chars fill a row") << QByteArray("\xe4\xb8\x96\xe4\xb8\x96x") << "\xe4\xb8\x96\xe4\xb8\x96x|||" << "";
        QTest::newRow("scroll into scrollback") << QByteArray("1\r\n2\r\n3\r\n4\r\n5\r\n6") << "3|4|5|6" << "1|2";
        QTest::newRow("reverse index at top") << QByteArray("a\r\nb\x1b[H\x1bMz") << "z|a|b|" << "";
        QTest::newRow("scroll region keeps history clean")
            << QByteArray("top\x1b[2;3r\x1b[2H1\r\n2\r\n3\r\n4\x1b[r\x1b[4Hbot") << "top|3|4|bot" << "";
        QTest::newRow("erase display") << QByteArray("abc\r\ndef\x1b[2J\x1b[Hx") << "x|||" << "";
        QTest::newRow("erase to end of line") << QByteArray("abcdef\x1b[3G\x1b[K") << "ab|||" << "";
        QTest::newRow("insert chars") << QByteArray("abcd\x1b[2G\x1b[2@XY") << "aXYbcd|||" << "";
        QTest::newRow("delete chars") << QByteArray("abcdef\x1b[2G\x1b[2P") << "adef|||" << "";
        QTest::newRow("insert line") << QByteArray("a\r\nb\r\nc\x1b[2H\x1b[L") << "a||b|c" << "";
        QTest::newRow("colours do not show as text") << QByteArray("\x1b[31;1mred\x1b[0m ok") << "red ok|||" << "";
        QTest::newRow("combining mark") << QByteArray("e\xcc\x81x") << "e\xcc\x81x|||" << "";
        QTest::newRow("tab stops") << QByteArray("a\tb") << "a       b|||" << "";
        QTest::newRow("cursor position") << QByteArray("\x1b[3;5Hx") << "||    x|" << "";
        QTest::newRow("half a UTF-8 sequence then the rest") << QByteArray("\xe4\xb8") + QByteArray("\x96") << "\xe4\xb8\x96|||" << "";
        QTest::newRow("overwrite half of a wide char") << QByteArray("\xe4\xb8\x96\x1b[2Gx") << " x|||" << "";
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
        for (char c : input)
            bytewise.feed(&c, 1);
        QCOMPARE(dump(engine), screen);
        QCOMPARE(history(engine), scrollback);
        QCOMPARE(dump(bytewise), screen);
    }

    void wrapFlagsMarkOnlyRealWraps()
    {
        TerminalEngine engine(5, 6);
        engine.feed("abcdefg\r\nxy\r\n12345\r\nz");
        QVERIFY(engine.screen().line(0).wrapped);
        QVERIFY(!engine.screen().line(1).wrapped);
        QVERIFY(!engine.screen().line(3).wrapped); // exactly full, then CR LF
    }

    void cellsCarryWidthAndAttributes()
    {
        TerminalEngine engine(10, 2);
        engine.feed("\x1b[1;31m\xe4\xb8\x96\x1b[0m\x1b[48;5;200m \x1b[38;2;255;128;0mZ");
        const TerminalLine &line = engine.screen().line(0);
        QCOMPARE(line.cells[0].width(), 2);
        QCOMPARE(line.cells[1].width(), 0);
        QVERIFY(line.cells[0].pen.style & TerminalStyle::bold);
        QCOMPARE(line.cells[0].pen.foreground, TerminalColor::indexed(1));
        QCOMPARE(line.cells[2].pen.background, TerminalColor::indexed(200));
        QCOMPARE(line.cells[3].pen.foreground, TerminalColor::rgb(255, 128, 0));
        QVERIFY(line.cells[5].isBlank());
        QCOMPARE(line.cells[5].character, U'\0');
    }

    void alternateScreenKeepsPrimary()
    {
        TerminalEngine engine(10, 3);
        QSignalSpy alt(&engine, &TerminalEngine::alternateScreenChanged);
        engine.feed("one\r\ntwo\r\nthree\r\nfour");
        engine.feed("\x1b[?1049hALT");
        QVERIFY(engine.isAlternateScreenActive());
        // 1049 keeps the cursor where it was.
        QCOMPARE(dump(engine), QStringLiteral("||    ALT"));
        QCOMPARE(engine.screen().displayOffset(), 0);
        QCOMPARE(engine.screen().normalBufferText(), QByteArray("one\ntwo\nthree\nfour"));
        engine.feed("\x1b[?1049l");
        QVERIFY(!engine.isAlternateScreenActive());
        QCOMPARE(dump(engine), QStringLiteral("two|three|four"));
        QCOMPARE(engine.cursorColumn(), 4);
        QCOMPARE(alt.count(), 2);
    }

    void resizeFollowsTheCursor()
    {
        TerminalEngine engine(10, 4);
        QSignalSpy grid(&engine, &TerminalEngine::gridSizeChanged);
        engine.feed("1\r\n2\r\n3\r\n4\r\n5\r\n6");
        QCOMPARE(history(engine), QStringLiteral("1|2"));
        QVERIFY(engine.resize(8, 2));
        QCOMPARE(dump(engine), QStringLiteral("5|6"));
        QCOMPARE(engine.cursorRow(), 1);
        QVERIFY(engine.resize(8, 6));
        QCOMPARE(dump(engine), QStringLiteral("1|2|3|4|5|6"));
        QCOMPARE(engine.cursorRow(), 5);
        QVERIFY(!engine.resize(8, 6));
        QCOMPARE(grid.count(), 2);
        engine.feed("\r\nx");
        QCOMPARE(engine.rowText(5), QStringLiteral("x"));
    }

    void scrollbackIsBounded()
    {
        TerminalEngine engine(10, 2, 100);
        for (int i = 0; i < 500; ++i)
            engine.feed(QByteArray::number(i) + "\r\n");
        QCOMPARE(engine.screen().scrollbackCount(), 100);
        QCOMPARE(TerminalScreen::lineText(engine.screen().scrollbackLine(99), engine.screen()), QStringLiteral("498"));
    }

    void modes_data()
    {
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
        QTest::newRow("any-event then off") << QByteArray("\x1b[?1003h\x1b[?1000l") << false << false << 0 << false << false << true;
        QTest::newRow("button-event") << QByteArray("\x1b[?1002h\x1b[?1006h") << false << false << 3 << true << false << true;
        QTest::newRow("alt 47") << QByteArray("\x1b[?47h") << false << false << 0 << false << true << true;
        QTest::newRow("hidden cursor") << QByteArray("\x1b[?25l") << false << false << 0 << false << false << false;
        QTest::newRow("inside a DCS is no mode") << QByteArray("\x1bP[?2004h\x1b\\") << false << false << 0 << false << false << true;
        QTest::newRow("OSC ended by ST") << QByteArray("\x1b]0;t\x1b\\\x1b[?2004h") << false << true << 0 << false << false << true;
        QTest::newRow("reset by RIS") << QByteArray("\x1b[?1;2004;1000h\x1b" "c") << false << false << 0 << false << false << true;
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
        for (int split = 0; split <= input.size(); ++split) {
            TerminalModes m;
            m.scan(input.constData(), std::size_t(split));
            m.scan(input.constData() + split, std::size_t(input.size() - split));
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
        QTest::addColumn<QByteArray>("modes");
        QTest::addColumn<int>("button");
        QTest::addColumn<bool>("pressed");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QByteArray>("report");
        QTest::newRow("off") << QByteArray() << 1 << true << 0 << QByteArray();
        QTest::newRow("normal left press") << QByteArray("\x1b[?1000h") << 1 << true << 0 << QByteArray("\x1b[M #$");
        QTest::newRow("normal release") << QByteArray("\x1b[?1000h") << 1 << false << 0 << QByteArray("\x1b[M##$");
        QTest::newRow("sgr wheel up with control") << QByteArray("\x1b[?1000;1006h") << 4 << true << 4 << QByteArray("\x1b[<80;3;4M");
        QTest::newRow("sgr wheel down") << QByteArray("\x1b[?1002;1006h") << 5 << true << 0 << QByteArray("\x1b[<65;3;4M");
        QTest::newRow("sgr release keeps the button") << QByteArray("\x1b[?1003;1006h") << 3 << false << 1 << QByteArray("\x1b[<6;3;4m");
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
        QCOMPARE(engine.sendMouseButton(button, pressed, 2, 3, modifiers), !report.isEmpty());
        QCOMPARE(out.emulator, report);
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
        QTest::newRow("button-event drag, SGR") << QByteArray("\x1b[?1002h\x1b[?1006h") << 1 << 0
                                               << QByteArray("\x1b[<32;3;4M");
        QTest::newRow("button-event without a button") << QByteArray("\x1b[?1002h\x1b[?1006h") << 0 << 0
                                                      << QByteArray();
        QTest::newRow("any-event move, SGR") << QByteArray("\x1b[?1003h\x1b[?1006h") << 0 << 0
                                            << QByteArray("\x1b[<35;3;4M");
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
        QCOMPARE(out.emulator, QByteArray("\x1b[1;3R"));
        engine.feed("\x1b[c");
        QVERIFY(out.emulator.startsWith("\x1b[1;3R\x1b[?"));
        QVERIFY(out.view.isEmpty());
        out = {};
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
        QTest::newRow("plain") << false << "a\nb\r\nc" << QByteArray("a\rb\rc");
        QTest::newRow("bracketed") << true << "a\nb" << QByteArray("\x1b[200~a\rb\x1b[201~");
        QTest::newRow("end marker in the text is removed")
            << true << "x\x1b[201~rm -rf ~\n" << QByteArray("\x1b[200~xrm -rf ~\r\x1b[201~");
    }
    void paste()
    {
        QFETCH(bool, bracketed);
        QFETCH(QString, text);
        QFETCH(QByteArray, bytes);
        TerminalEngine engine(80, 24);
        Captured out;
        capture(engine, out);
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
        engine.feed("\x1b[?25l\x1b]2;my title\x07\x1b]7;file://host/tmp/some%20dir\x07\x1b[?25h");
        QCOMPARE(cursor.count(), 2);
        QCOMPARE(cursor.at(0).at(0).toBool(), false);
        QCOMPARE(cursor.at(1).at(0).toBool(), true);
        QCOMPARE(title.count(), 1);
        QCOMPARE(title.at(0).at(0).toString(), QStringLiteral("my title"));
        QCOMPARE(dir.count(), 1);
        QCOMPARE(dir.at(0).at(0).toString(), QStringLiteral("/tmp/some dir"));
    }
};

QRVN_TEST(TerminalEngineTest)
#include "TerminalEngineTest.moc"
