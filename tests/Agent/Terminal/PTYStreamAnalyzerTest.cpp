/*
 * Checks how terminal output becomes a session state. The static rules, which classify a screen by
 * its last lines, are tried on plain strings. The stateful part takes bytes through feed, which
 * strips escape sequences, keeps a capped text and starts a debounce on a manual clock. Once a
 * test advances that clock, the analyser reads the screen from its provider, or its own text when
 * it has none, and the Recorder notes each reported change. Those tests therefore feed first and
 * advance afterwards. One test runs a real shell program in a terminal view, and the last reads
 * captured screens.
 */
#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Terminal/PTYStreamAnalyzer.h"
#include "ManualScheduler.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QDir>
#include <QtTest>

namespace TestFile_PTYStreamAnalyzerTest {
using Reading = PTYStreamAnalyzer::ScreenReading;

namespace {
// The flag's meaning depends on the kind: for attention it marks a confirm menu, for working it
// marks thinking. The prompt kinds leave it false.
const Reading confirm = Reading::attention(true);
const Reading question = Reading::attention(false);
const Reading thinking = Reading::working(true);
const Reading generating = Reading::working(false);
const Reading inputPrompt{Reading::Kind::inputPrompt, false};
const Reading shellPrompt{Reading::Kind::shellPrompt, false};
const Reading unknown{};

QString u(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

QString rule()
{
    return QString(40, QChar(0x2500));
}

// The tests compare these names instead of the readings, so a failure prints words. The flag shows
// only for attention and working, the kinds that give it a meaning.
QString readingName(const Reading &r)
{
    switch (r.kind) {
    case Reading::Kind::attention: return r.flag ? "attention(confirm)" : "attention";
    case Reading::Kind::working: return r.flag ? "working(thinking)" : "working";
    case Reading::Kind::inputPrompt: return "inputPrompt";
    case Reading::Kind::shellPrompt: return "shellPrompt";
    case Reading::Kind::unknown: return "unknown";
    }
    // Reached only for a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new kind is not handled.
    return {};
}

struct Recorder
{
    QList<SessionState> states;
    void attach(PTYStreamAnalyzer &a)
    {
        // The callback keeps the address of this Recorder, so it must not be copied or moved once
        // attached.
        a.setOnStateChange([this](SessionState s) { states.append(s); });
    }
};

// A fixed, small environment keeps the developer's own shell settings out of the fake program, and
// HOME points into the test home.
QStringList childEnvironment()
{
    return {QStringLiteral("PATH=/usr/bin:/bin"), QStringLiteral("TERM=xterm-256color"),
            QStringLiteral("LANG=C.UTF-8"), QStringLiteral("HOME=") + TestHome::path()};
}
}

class PTYStreamAnalyzerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void readClassifiesTheScreenTail_data()
    {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<Reading>("expected");

        // The order of the rules matters as much as the phrases: several rows below hold signs of
        // more than one kind, and the expected value tells which rule is asked first.
        QTest::newRow("edit confirm menu") << u("Do you want to make this edit to notes.md?\n\xe2\x9d\xaf 1. Yes\n"
                                               "  2. Yes, allow all edits during this session (shift+tab)\n"
                                               "  3. No, and tell Claude what to do differently (esc)")
                                           << confirm;
        // Matching ignores case, because the lines are case-folded before the rules see them.
        QTest::newRow("question with 1. yes, upper case") << u("DO YOU WANT TO PROCEED?\n  1. YES\n  2. NO") << confirm;
        // "Tab to amend" is enough by itself, without the "do you want to" question. "Esc to
        // cancel" on the same row must not turn this into work in progress.
        QTest::newRow("tab to amend") << u("Bash command\n  rm -rf build\n Esc to cancel \xc2\xb7 Tab to amend") << confirm;
        QTest::newRow("don't ask again") << u("2. Yes, and don't ask again for git commands") << confirm;
        // "Do you want to" needs a "1. Yes" to go with it; an agent may well write the phrase in
        // ordinary text.
        QTest::newRow("do you want to without the yes line") << u("Do you want to go on?\n  a. maybe") << unknown;
        // Both words have to be on the screen. This is a question but no confirm menu, so the flag
        // stays false.
        QTest::newRow("allow and deny") << u("Tool use requested\n  Allow    Deny") << question;
        QTest::newRow("[y/n]") << u("Overwrite the file? [y/N]") << question;
        QTest::newRow("(y/n)") << u("Continue (Y/n)") << question;
        // Claude Code's one-time warning before a bypass-mode start: its "esc to cancel"
        // is no work in progress, and Enter would pick "No, exit".
        QTest::newRow("bypass permissions warning")
            << u("  WARNING: Claude Code running in Bypass Permissions mode\n"
                 "  By proceeding, you accept all responsibility for actions taken while running in Bypass "
                 "Permissions mode.\n  https://code.claude.com/docs/en/security\n"
                 "  \xe2\x9d\xaf No, exit\n    Yes, I accept\n  enter to confirm \xc2\xb7 esc to cancel")
            << question;
        // The menu with "enter to confirm" gives way to the spinner row under it. This differs
        // from the confirm menu in "question wins over work", which is recognised even while a
        // spinner is shown.
        QTest::newRow("a question beside running work is work")
            << u("  Try the new fullscreen renderer?\n  \xe2\x9d\xaf 1. Yes, try it\n    2. Not now\n"
                 "  enter to confirm \xc2\xb7 esc to cancel\n* Billowing\xe2\x80\xa6 (0s \xc2\xb7 \xe2\x86\x93 3 tokens)")
            << generating;
        QTest::newRow("folder trust question")
            << u("  Do you trust the files in this folder?\n  \xe2\x9d\xaf 1. Yes, proceed\n    2. No, exit\n"
                 "  Enter to confirm \xc2\xb7 Esc to exit")
            << question;
        // The spinner row would read as thinking if the working rules came first.
        QTest::newRow("question wins over work")
            << u("Do you want to proceed?\n 1. Yes\n\xe2\x9c\xbb Thinking\xe2\x80\xa6 (esc to interrupt)") << confirm;
        QTest::newRow("thinking with elapsed time")
            << u("\xe2\x9c\xbb Thinking\xe2\x80\xa6 (12s \xc2\xb7 esc to interrupt)\n\n> ") << thinking;
        QTest::newRow("other verb, elapsed only") << u("\xe2\x9c\xb6 Pondering\xe2\x80\xa6 (3s)") << generating;
        QTest::newRow("other verb, tokens") << u("\xe2\x9c\xb6 Brewing\xe2\x80\xa6 (1.2k tokens)") << generating;
        // The same row as "other verb, elapsed only" but for the ellipsis: an elapsed time in
        // brackets alone could be any program's output.
        QTest::newRow("spinner without ellipsis") << u("\xe2\x9c\xb6 Pondering (3s)") << unknown;
        QTest::newRow("queued messages") << u("Press up to edit queued messages") << generating;
        // The second line has "thinking" and a cancel hint, and would give the thinking flag. The
        // first line that shows work settles it, so the result is plain generating.
        QTest::newRow("first working line decides")
            << u("\xe2\x9c\xb6 Brewing\xe2\x80\xa6 (3s \xc2\xb7 esc to interrupt)\nthinking about it (esc to cancel)")
            << generating;
        QTest::newRow("input box") << rule() + u("\n> \n") + rule() + u("\n  ? for shortcuts") << inputPrompt;
        QTest::newRow("effort hint") << u("\xe2\x9d\xaf \n  /effort to change") << inputPrompt;
        QTest::newRow("mode cycle hint") << u("  \xe2\x8f\xb5\xe2\x8f\xb5 accept edits on (shift+tab to cycle)") << inputPrompt;
        // The blank after the dollar sign is part of the rule; the "right-trimmed prompt row"
        // below lacks it and stays unknown. A screen provider that trims its rows would hide shell
        // prompts.
        QTest::newRow("shell prompt $") << u("build finished\nuser@box:~/src$ ") << shellPrompt;
        QTest::newRow("shell prompt %") << u("host% ") << shellPrompt;
        QTest::newRow("shell prompt arrow") << u("~/src \xe2\x9d\xaf ") << shellPrompt;
        // The last row looks like a shell prompt, yet the input prompt rule is asked first and
        // finds the row above.
        QTest::newRow("input rule before shell rule") << u("> ok\nuser$ ") << inputPrompt;
        QTest::newRow("right-trimmed prompt row") << u("user@box:~$") << unknown;
        QTest::newRow("plain output") << u("Compiling 12 files\nDone.") << unknown;
        QTest::newRow("empty") << QString() << unknown;

        // Only the last 15 lines holding more than white space are read.
        QString old = u("Do you want to proceed?\n 1. Yes\n");
        // Fifteen lines with text follow the question and fill the whole window, so both of its
        // lines drop out.
        for (int i = 0; i < 15; ++i)
            old += QStringLiteral("line %1\n \t \n\n").arg(i);
        QTest::newRow("question scrolled above 15 lines") << old << unknown;
        QString blanks = u("Do you want to proceed?\n 1. Yes\n");
        // Thirteen lines with text and the two of the question make exactly fifteen. The 26 blank
        // rows in between take no place in the window, or the question would be lost.
        for (int i = 0; i < 13; ++i)
            blanks += QStringLiteral("line %1\n   \n\t\n").arg(i);
        QTest::newRow("blank lines do not count") << blanks << confirm;
    }

    void readClassifiesTheScreenTail()
    {
        QFETCH(QString, screen);
        QFETCH(Reading, expected);
        const Reading got = PTYStreamAnalyzer::read(screen, 15);
        // Only the kind and the flags that count are compared, through their names.
        QCOMPARE(readingName(got), readingName(expected));
    }

    void spinnerAndElapsed_data()
    {
        // Selects which of the three static functions a row is for, as they share the same form of
        // input and result.
        QTest::addColumn<QString>("function");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("expected");

        // An elapsed time is a digit, then one of s, m or h, then the end of the text, a blank or
        // a middle dot.
        QTest::newRow("contains 12s at end") << "contains" << "took 12s" << true;
        QTest::newRow("contains 1m before blank") << "contains" << "1m left" << true;
        QTest::newRow("contains 2h before middle dot") << "contains" << u("2h\xc2\xb7x") << true;
        // The "m" follows a digit but is followed by "s", and the "s" doesn't follow a digit, so
        // milliseconds match neither way. "5sec" fails because a letter comes after the unit.
        QTest::newRow("contains 3ms") << "contains" << "3ms" << false;
        QTest::newRow("contains 5sec") << "contains" << "5sec" << false;
        // The digit is an Arabic-Indic three: digits outside ASCII count as well.
        QTest::newRow("contains other digits") << "contains" << u("\xd9\xa3s") << true;
        QTest::newRow("contains bare unit") << "contains" << "s" << false;
        QTest::newRow("ends 12s") << "ends" << "12s" << true;
        // One character can't hold both a digit and a unit; the function must not look in front of
        // the start of the text.
        QTest::newRow("ends one char") << "ends" << "s" << false;
        QTest::newRow("ends 3ms") << "ends" << "3ms" << false;
        QTest::newRow("ends 5m") << "ends" << "a 5m" << true;
        QTest::newRow("spinner thinking") << "spinner" << u("\xe2\x9c\xbb thinking\xe2\x80\xa6 (12s \xc2\xb7 esc to interrupt)") << true;
        QTest::newRow("spinner tokens") << "spinner" << u("x\xe2\x80\xa6 (400 tokens)") << true;
        QTest::newRow("spinner paren thinking") << "spinner" << u("x\xe2\x80\xa6   (thinking)") << true;
        // The closing bracket is not required, so a status row cut off after the time still
        // counts.
        QTest::newRow("spinner unclosed paren") << "spinner" << u("x\xe2\x80\xa6 (4m") << true;
        QTest::newRow("spinner 3ms") << "spinner" << u("x\xe2\x80\xa6 (3ms)") << false;
        QTest::newRow("spinner without ellipsis") << "spinner" << "x (3s)" << false;
        // The time may also stand before the ellipsis, but then a middle dot has to come before
        // it. The next row lacks the dot and is refused.
        QTest::newRow("spinner dot and elapsed before") << "spinner" << u("\xc2\xb7 12s\xe2\x80\xa6") << true;
        QTest::newRow("spinner elapsed before, no dot") << "spinner" << u("12s\xe2\x80\xa6") << false;
        QTest::newRow("spinner plain ellipsis") << "spinner" << u("loading\xe2\x80\xa6 done") << false;
    }

    void spinnerAndElapsed()
    {
        QFETCH(QString, function);
        QFETCH(QString, text);
        QFETCH(bool, expected);
        // Any name other than "contains" and "ends" goes to the spinner check.
        if (function == "contains")
            QCOMPARE(PTYStreamAnalyzer::containsElapsed(text), expected);
        else if (function == "ends")
            QCOMPARE(PTYStreamAnalyzer::endsWithElapsed(text), expected);
        else
            QCOMPARE(PTYStreamAnalyzer::isSpinnerLine(text), expected);
    }

    void tailLinesKeepCaseFoldedUntrimmedLines()
    {
        // The two lines are taken from the end, skipping the blank ones, and returned from top to
        // bottom. "A" falls outside, and the indentation of "  B x" stays while its letters are
        // folded.
        const QStringList lines = PTYStreamAnalyzer::tailLines(u("A\n \t\n  B x\n\nC"), 2);
        QCOMPARE(lines, QStringList({"  b x", "c"}));
    }

    // Printable ASCII and line feeds reach the text; escape sequences and every other
    // byte do not.
    void byteStreamKeepsOnlyPrintableText_data()
    {
        // In the two overlong rows at the end, 255 of the 300 filler bytes are swallowed before
        // the sequence is given up, and the other 45 come out as text. After that the closing
        // bytes have lost their meaning: the BEL is dropped like other control bytes, while the
        // "m" of the CSI row is kept as a letter.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        // The carriage return is dropped and the line feed kept, so a line end becomes a single
        // "\n".
        QTest::newRow("csi colours") << QByteArray("\x1b[31mred\x1b[0m\r\n") << QString("red\n");
        QTest::newRow("osc bel") << QByteArray("\x1b]0;title\x07hello") << QString("hello");
        QTest::newRow("osc st") << QByteArray("\x1b]0;title\x1b\\hello") << QString("hello");
        // The literals are split because a hex escape takes all hex digits that follow; "\x1b7a"
        // in one piece would be a single escape. The same goes for "\x7f" and "d" below.
        QTest::newRow("two-byte escape") << QByteArray("\x1b" "7a\x1b" "8b") << QString("ab");
        QTest::newRow("utf-8 dropped") << QByteArray("\xe2\x9c\xbb Thinking\xe2\x80\xa6 (esc to interrupt)")
                                       << QString(" Thinking (esc to interrupt)");
        // A backspace is only dropped and erases nothing, so the "b" before it stays.
        QTest::newRow("controls dropped") << QByteArray("a\tb\bc\x7f" "d") << QString("abcd");
        // An OSC longer than 256 bytes is abandoned; what follows it is text.
        QTest::newRow("overlong osc") << QByteArray("\x1b]") + QByteArray(300, 'a') + "\x07"
                                      << QString(45, QLatin1Char('a'));
        // So is a control sequence that never ends: ESC [ and a flood of digits.
        QTest::newRow("overlong csi") << QByteArray("\x1b[") + QByteArray(300, '1') + "mok"
                                      << QString(45, QLatin1Char('1')) + "mok";
    }

    void byteStreamKeepsOnlyPrintableText()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        // This clock is never advanced, so no analysis runs and only the byte parser is under
        // test.
        ManualScheduler clock;
        PTYStreamAnalyzer analyzer(clock.scheduler());
        // Split at every byte as well: the parser keeps its place across chunks.
        analyzer.feed(bytes);
        QCOMPARE(analyzer.recentText(), text);
        // Empties the text and puts the parser back to its start, so the second pass has to
        // produce the whole text again.
        analyzer.reset();
        for (const char b : bytes)
            analyzer.feed(QByteArray(1, b));
        QCOMPARE(analyzer.recentText(), text);
    }

    void recentTextIsCapped()
    {
        ManualScheduler clock;
        PTYStreamAnalyzer analyzer(clock.scheduler());
        analyzer.feed(QByteArray(1500, 'a'));
        analyzer.feed(QByteArray(1000, 'b'));
        // Of 2500 bytes the oldest 500 go, leaving 1000 of each letter. The end is what has to
        // survive, since the rules read the last lines.
        QCOMPARE(analyzer.recentText().size(), 2000);
        QVERIFY(analyzer.recentText().endsWith(QString(1000, QLatin1Char('b'))));
        QVERIFY(analyzer.recentText().startsWith(QLatin1Char('a')));
    }

    // Without a screen provider multi-byte characters never reach the text, so only the
    // ASCII phrases can match.
    void rawTextFallback()
    {
        ManualScheduler clock;
        PTYStreamAnalyzer analyzer(clock.scheduler());
        Recorder rec;
        rec.attach(analyzer);
        // The ellipsis is lost as non-ASCII, which leaves " Pondering (3s)", and without an
        // ellipsis that is no spinner line.
        analyzer.feed("\xe2\x9c\xb6 Pondering\xe2\x80\xa6 (3s)");
        clock.advance(0.05);
        QVERIFY(rec.states.isEmpty());
        // This phrase is pure ASCII and matches on its own. No "thinking" is near it, so the state
        // is generating.
        analyzer.feed("\r\n(esc to interrupt)");
        clock.advance(0.05);
        QCOMPARE(rec.states, QList<SessionState>{SessionState::generating});
    }

    // The screen is read 50 ms after output pauses; a busy state ends after 8 s of silence.
    void debounceAndBusyTimeout()
    {
        ManualScheduler clock;
        PTYStreamAnalyzer analyzer(clock.scheduler());
        Recorder rec;
        rec.attach(analyzer);
        QString screen = u("\xe2\x9c\xbb Thinking\xe2\x80\xa6 (2s \xc2\xb7 esc to interrupt)");
        // The provider reads the variable by reference. Changing screen later has no effect by
        // itself; only the next feed sets off another reading.
        analyzer.setScreenProvider([&] { return screen; });

        // The bytes arrive at 0, 0.04 and 0.08 s, and each one starts the 50 ms anew. At 0.129 s
        // nothing has been read yet; at 0.13 s the screen is.
        analyzer.feed("a");
        clock.advance(0.04);
        analyzer.feed("b");
        clock.advance(0.04);
        analyzer.feed("c");
        clock.advance(0.049);
        QVERIFY(rec.states.isEmpty());
        clock.advance(0.001);
        QCOMPARE(rec.states, QList<SessionState>{SessionState::thinking});

        // The 8 s count from the last byte at 0.08 s, not from the state change at 0.13 s. The
        // clock now stands at 8.03 s, and the next step reaches 8.08 s, just when the time-out is
        // due.
        clock.advance(7.9);
        QCOMPARE(analyzer.state(), SessionState::thinking);
        clock.advance(0.05);
        QCOMPARE(rec.states.last(), SessionState::userInput);
        // With the state no longer busy, neither a debounce nor a time-out may be left waiting.
        QCOMPARE(clock.pending(), 0);

        // The time-out only ends busy states.
        screen = u("Do you want to proceed?\n 1. Yes");
        analyzer.feed("x");
        // Nine seconds cover both the debounce and the 8 s a busy state would last. A question
        // waits for the user however long that takes, so it stays.
        clock.advance(9);
        QCOMPARE(analyzer.state(), SessionState::needsAttention);
        QVERIFY(analyzer.attentionIsConfirmMenu());
    }

    void attentionTransitions()
    {
        ManualScheduler clock;
        PTYStreamAnalyzer analyzer(clock.scheduler());
        Recorder rec;
        rec.attach(analyzer);
        QString screen = u("Do you want to proceed?\n 1. Yes");
        analyzer.setScreenProvider([&] { return screen; });
        analyzer.feed("x");
        clock.advance(0.05);
        QCOMPARE(rec.states, QList<SessionState>{SessionState::needsAttention});
        QVERIFY(analyzer.attentionIsConfirmMenu());

        // Another question: the flag changes, the state does not, no callback.
        screen = u("Allow or Deny?");
        // The screen still asks for attention, so only attentionIsConfirmMenu() shows the
        // difference. Code that depends on the flag has to ask for it, as no callback announces
        // the change.
        analyzer.feed("x");
        clock.advance(0.05);
        QCOMPARE(rec.states.size(), 1);
        QVERIFY(!analyzer.attentionIsConfirmMenu());

        // The question is gone and nothing else is recognised: back to the prompt.
        screen = u("Compiling");
        analyzer.feed("x");
        clock.advance(0.05);
        QCOMPARE(rec.states.last(), SessionState::userInput);

        // Unknown away from needsAttention changes nothing.
        analyzer.feed("x");
        clock.advance(0.05);
        // Still two reports, needsAttention and userInput. An unrecognised screen ends a question
        // but says nothing about other states, so they are kept.
        QCOMPARE(rec.states.size(), 2);

        screen = u("user@box:~$ ");
        analyzer.feed("x");
        clock.advance(0.05);
        QCOMPARE(rec.states.last(), SessionState::idle);
    }

    // Leaving the alternate screen means idle at once, before any pending analysis.
    void leavingTheAlternateScreen()
    {
        ManualScheduler clock;
        PTYStreamAnalyzer analyzer(clock.scheduler());
        Recorder rec;
        rec.attach(analyzer);
        QString screen = u("(esc to interrupt)");
        analyzer.setScreenProvider([&] { return screen; });
        analyzer.feed("x");
        clock.advance(0.05);
        screen = u("> ");
        // The sequence lacks its final byte, so the analyser can't yet tell leaving from entering
        // and the state stays.
        analyzer.feed("\x1b[?1049");
        QCOMPARE(analyzer.state(), SessionState::generating);
        // The final byte completes the sequence, and idle is reported from inside this call,
        // without the clock moving.
        analyzer.feed("l");
        QCOMPARE(rec.states, (QList<SessionState>{SessionState::generating, SessionState::idle}));
        // The debounce started by these bytes still runs out afterwards. It reads the new screen,
        // where "> " is an input prompt, and replaces idle with userInput.
        clock.advance(0.05);
        QCOMPARE(rec.states.last(), SessionState::userInput);

        // Entering it, or another private mode, is no state change.
        analyzer.feed("\x1b[?1049h\x1b[?25l");
        // The three reports are generating, idle and userInput; neither of the two sequences adds
        // a fourth.
        QCOMPARE(rec.states.size(), 3);
    }

    void resetIsSilent()
    {
        ManualScheduler clock;
        PTYStreamAnalyzer analyzer(clock.scheduler());
        Recorder rec;
        rec.attach(analyzer);
        analyzer.setScreenProvider([] { return u("Do you want to\n1. Yes"); });
        // The sequence is never closed, so none of it becomes text, but its bytes still start the
        // debounce and the provider's screen is read.
        analyzer.feed("\x1b]0;half an osc");
        clock.advance(0.05);
        QCOMPARE(rec.states.size(), 1);
        analyzer.reset();
        QCOMPARE(analyzer.state(), SessionState::idle);
        QVERIFY(!analyzer.attentionIsConfirmMenu());
        // The state went from needsAttention to idle, yet the callback was not called; whoever
        // resets the analyser has to ask for the state.
        QCOMPARE(rec.states.size(), 1);
        // The parser starts afresh: the unfinished OSC no longer swallows text.
        analyzer.feed("text");
        QCOMPARE(analyzer.recentText(), QString("text"));
    }

    // A fake full-screen program on a real pseudo-terminal, read back through the
    // terminal's screen; the test's clock drives the debounce and the busy time-out.
    void fakeTuiInARealTerminal()
    {
        ManualScheduler clock;
        PTYStreamAnalyzer analyzer(clock.scheduler());
        Recorder rec;
        rec.attach(analyzer);
        AgentTerminalView view(80, 24);
        // The two objects depend on each other: output of the terminal wakes the analyser, and the
        // analyser reads the terminal's screen when its debounce ends.
        view.setOnPtyData([&](const QByteArray &chunk) { analyzer.feed(chunk); });
        analyzer.setScreenProvider([&] { return view.currentScreenText(); });

        // Each "read" holds the script until the test sends Enter, so the test decides when the
        // next part of the screen appears. Echo is switched off to keep those Enters off the
        // screen. The doubled backslashes leave the octal escapes to the shell's printf.
        const QString script = QStringLiteral(
            "stty -echo; printf '\\033[?1049h\\033[H\\033[2J'; "
            "printf '\\342\\234\\273 Thinking\\342\\200\\246 (3s \\302\\267 esc to interrupt)\\r\\n'; read a; "
            "printf 'more output\\r\\n'; read b; "
            "printf '\\033[2J\\033[HDo you want to proceed?\\r\\n\\342\\235\\257 1. Yes\\r\\n  2. No\\r\\n'; read c; "
            "printf '\\033[?1049l'; read d");
        // The result must convert to false, which here means that the program started.
        QVERIFY(!view.startProcess("/bin/sh", {"-c", script}, childEnvironment(), TestHome::path()));

        // Two kinds of time are at work: this waits in real time for the program's output, while
        // the analyser's clock stands still until advance() is called.
        QTRY_VERIFY_WITH_TIMEOUT(view.currentScreenText().contains("esc to interrupt"), 20000);
        QVERIFY(rec.states.isEmpty()); // no time has passed on the analyser's clock
        clock.advance(0.03);
        view.sendViewInput("\r");
        QTRY_VERIFY_WITH_TIMEOUT(view.currentScreenText().contains("more output"), 20000);
        clock.advance(0.03); // 60 ms after the first burst, 30 ms after the second
        QVERIFY(rec.states.isEmpty());
        // 50 ms have now passed since the second burst, which came when the clock stood at 0.03 s,
        // so the debounce ends here.
        clock.advance(0.02);
        QCOMPARE(rec.states, QList<SessionState>{SessionState::thinking});

        // The clock reaches 7.98 s, which is 7.95 s after the last output. The next 0.1 s passes
        // the 8 s limit.
        clock.advance(7.9);
        QCOMPARE(analyzer.state(), SessionState::thinking);
        clock.advance(0.1);
        QCOMPARE(analyzer.state(), SessionState::userInput);

        view.sendViewInput("\r");
        // The menu has to be on the screen before the clock moves, or the debounce could end on a
        // half-drawn screen.
        QTRY_VERIFY_WITH_TIMEOUT(view.currentScreenText().contains("1. Yes"), 20000);
        clock.advance(0.05);
        QCOMPARE(analyzer.state(), SessionState::needsAttention);
        QVERIFY(analyzer.attentionIsConfirmMenu());

        view.sendViewInput("\r");
        // No advance is needed: the script leaves the alternate screen, which means idle as soon
        // as the bytes are fed. The wait is only for the bytes to arrive.
        QTRY_COMPARE_WITH_TIMEOUT(analyzer.state(), SessionState::idle, 20000);
        QCOMPARE(rec.states.last(), SessionState::idle);
        // The script still sits in its last "read" and would not end by itself.
        view.terminateProcess();
    }

    // Screens of the real Claude Code, captured in our terminal (ClaudeInteractiveTest with
    // QRVN_CAPTURE_CLAUDE_SCREENS set), against the rules.
    void capturedClaudeScreens_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("expected");
        const QDir dir(QStringLiteral(QRVN_TEST_FIXTURES "/claude-screens"));
        QTest::newRow("start-up prompt") << dir.filePath("prompt.txt") << "inputPrompt";
        QTest::newRow("text typed in the box") << dir.filePath("typed.txt") << "inputPrompt";
        QTest::newRow("reply shown") << dir.filePath("reply.txt") << "inputPrompt";
        // "working" is the name without the thinking flag, so this screen must also not be taken
        // for thinking.
        QTest::newRow("working on the reply") << dir.filePath("working.txt") << "working";
    }

    void capturedClaudeScreens()
    {
        QFETCH(QString, file);
        QFETCH(QString, expected);
        QFile f(file);
        // A missing fixture fails with its path; otherwise an empty screen would read as unknown
        // and hide the cause.
        QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(file));
        const QString screen = QString::fromUtf8(f.readAll());
        QCOMPARE(readingName(PTYStreamAnalyzer::read(screen, 15)), expected);
    }
};

QRVN_TEST(PTYStreamAnalyzerTest)
} // namespace TestFile_PTYStreamAnalyzerTest

#include "PTYStreamAnalyzerTest.moc"
