/*
 * Drives an AgentTerminalView with real child processes, or with bytes handed straight to
 * receiveOutput, and compares what the child, the screen and the trace saw. Child output passes
 * the pty tap, the trace, the emulator and the output tap; typed text and the emulator's answers
 * travel back unless a remote or down handler takes them. The child runs at its own pace, so tests
 * poll the screen for a marker word the script prints once the terminal is in the needed state.
 * The trace hooks are set on the class, so a TraceRecorder swaps them for one test.
 */
#include "Agent/Terminal/AgentTerminalView.h"
#include "Diagnostics/TerminalTrace.h"
#include "TerminalEngine.h"
#include "TerminalModes.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtTest>

namespace TestFile_AgentTerminalViewTest {
namespace {
// A fixed environment, so results do not depend on the one the tests run in. TERM decides which
// control sequences less, vim and tmux send, and HOME keeps the children's dot files inside the
// test home.
QStringList childEnvironment()
{
    return {QStringLiteral("PATH=/usr/bin:/bin"), QStringLiteral("TERM=xterm-256color"),
            QStringLiteral("LANG=C.UTF-8"), QStringLiteral("HOME=") + TestHome::path()};
}

// Starts the script under sh in the view's pty. An empty result means the start worked, which is
// why callers check for its negation.
std::optional<QString> runScript(AgentTerminalView &view, const QString &script)
{
    return view.startProcess(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, childEnvironment(), {});
}

// Records what the trace hooks see, and resets them when the test ends.
struct TraceRecorder
{
    // One list for all hooks, to which a test may add entries of its own, so the order between
    // different sources can be compared by index.
    QStringList events;
    bool envEnabled = true;
    TraceRecorder()
    {
        // The hooks capture this and are reached through the class, so they must not outlive the
        // recorder. Tests declare the recorder before the view: the view is then destroyed first,
        // while the hooks still point at a live object.
        TerminalTraceHooks hooks;
        hooks.environmentEnabled = [this] { return envEnabled; };
        hooks.incoming = [this](const QUuid &, const QByteArray &b) { events << "IN " + QString::fromUtf8(b); };
        // Hex keeps control bytes comparable as text: the reply ESC [1;1R is recorded as
        // 1b5b313b3152.
        hooks.out = [this](const QUuid &, const QByteArray &b, bool echoOff) {
            events << (echoOff ? "OUT(echo off) " : "OUT ") + QString::fromLatin1(b.toHex());
        };
        hooks.resize = [this](const QUuid &, int c, int r) { events << QStringLiteral("resize %1x%2").arg(c).arg(r); };
        hooks.record = [this](const QUuid &, const QString &tag, const QString &text) { events << tag + " " + text; };
        AgentTerminalView::setTraceHooks(hooks);
    }
    ~TraceRecorder() { AgentTerminalView::setTraceHooks(AgentTerminalView::defaultTraceHooks()); }
};
}

class AgentTerminalViewTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Each chunk: the pty tap before the emulator draws it, the trace, then the output tap.
    void outputReachesTheTapsInOrder()
    {
        TraceRecorder trace;
        AgentTerminalView view(40, 5);
        view.setPtyTraceSessionID(QUuid::createUuid());
        QStringList order;
        QByteArray tapped;
        // At this point the chunk's text must not be on the screen yet. The word printed below
        // occurs nowhere else in the terminal, so finding it means the emulator has already drawn
        // the chunk.
        view.setOnPtyData([&](const QByteArray &chunk) {
            order << (view.currentScreenText().contains(QString::fromUtf8(chunk).trimmed()) ? "pty-after" : "pty");
            trace.events << "pty";
        });
        view.setOnOutputTap([&](const QByteArray &chunk) {
            tapped += chunk;
            order << (view.currentScreenText().contains(QString::fromUtf8(chunk).trimmed()) ? "tap" : "tap-before");
            trace.events << "tap";
        });
        QVERIFY(!runScript(view, QStringLiteral("printf UNIQUE42")));
        // The pty may deliver the word in several chunks, so the wait looks at the collected bytes
        // and not at a single call.
        QTRY_VERIFY_WITH_TIMEOUT(tapped.contains("UNIQUE42"), 20000);
        QVERIFY(!order.contains("pty-after"));
        QVERIFY(!order.contains("tap-before"));
        // The first three events belong to the first chunk, so the indexes hold even when more
        // chunks follow.
        QCOMPARE(trace.events.at(0), QStringLiteral("pty"));
        QVERIFY(trace.events.at(1).startsWith("IN "));
        QCOMPARE(trace.events.at(2), QStringLiteral("tap"));
    }

    void emulatorGetsEveryByteWithoutTaps()
    {
        AgentTerminalView view(20, 4);
        // The outer optional tells whether the callback ran, the inner one holds the exit code.
        // With a plain optional, "not ended yet" and "ended without a code" would look the same.
        std::optional<std::optional<int>> exit;
        view.setOnProcessTerminated([&](std::optional<int> code) { exit = code; });
        // The pty turns the bare newline into CR LF, so b starts at column 0. On 4 rows that gives
        // a, b and two empty rows.
        QVERIFY(!runScript(view, QStringLiteral("printf 'a\\nb'; exit 4")));
        QTRY_VERIFY_WITH_TIMEOUT(exit.has_value(), 20000);
        QCOMPARE(*exit, std::optional<int>(4));
        // Empty rows at the end stay, joined by "\n" with none after the last.
        QCOMPARE(view.currentScreenText(), QStringLiteral("a\nb\n\n"));
    }

    void exitBySignalHasNoCode()
    {
        AgentTerminalView view;
        std::optional<std::optional<int>> exit;
        view.setOnProcessTerminated([&](std::optional<int> code) { exit = code; });
        // The sleep is far longer than the 20 s wait below, so a pass means terminateProcess ended
        // it and not the script running out.
        QVERIFY(!runScript(view, QStringLiteral("sleep 100")));
        view.terminateProcess();
        QTRY_VERIFY_WITH_TIMEOUT(exit.has_value(), 20000);
        // The callback ran, but with no code: a process killed by a signal has no exit status to
        // report.
        QVERIFY(!exit->has_value());
        QVERIFY(!view.isProcessRunning());
    }

    // The emulator's answer to a query reaches the real child through the view path.
    void queryRepliesReachTheChild()
    {
        TraceRecorder trace;
        AgentTerminalView view;
        view.setPtyTraceSessionID(QUuid::createUuid());
        // ESC [6n asks for the cursor position. With the cursor still at the top left the answer
        // is ESC [1;1R, exactly the 6 bytes dd reads. Raw mode hands them over without waiting for
        // a line end, and -echo keeps them off the screen. od shows ESC as 033, and the final
        // sleep keeps the child running while the screen is polled.
        QVERIFY(!runScript(view, QStringLiteral("stty raw -echo; printf '\\033[6n'; r=$(dd bs=1 count=6 2>/dev/null | od -An -c | tr -d ' '); printf '\\r\\ngot:%s' \"$r\"; sleep 5")));
        QTRY_VERIFY_WITH_TIMEOUT(view.currentScreenText().contains(QStringLiteral("got:")), 20000);
        QVERIFY2(view.currentScreenText().contains(QStringLiteral("got:033[1;1R")), qPrintable(view.currentScreenText()));
        // The program switched echo off, so the trace is told so.
        QVERIFY(trace.events.contains(QStringLiteral("OUT(echo off) 1b5b313b3152")));
        view.setOnProcessTerminated({});
    }

    // A program that floods the terminal with queries and does not read its input: the
    // answers it leaves unread are kept only up to a bound, not for every query it printed
    // (600 000 device-attribute queries owe 4.2 MB of answers, and a program that never
    // stops asking would have them fill this process's memory). Typed input still arrives
    // behind what was kept.
    void unreadRepliesAreBounded()
    {
        AgentTerminalView view;
        // Asks 600 000 times before reading anything, then counts input until a chunk ends in Z.
        // The answers end in c, so Z can only be the typed byte, and got - 1 leaves it out of the
        // count.
        const QString flood = QStringLiteral(
            "import os, sys\n"
            "os.system('stty raw -echo')\n"
            "os.write(1, b'\\x1b[c' * 600000 + b'\\r\\nflood' + b'ed\\r\\n')\n"
            "got = 0\n"
            "while True:\n"
            "    chunk = os.read(0, 65536)\n"
            "    got += len(chunk)\n"
            "    if not chunk or chunk.endswith(b'Z'):\n"
            "        break\n"
            "os.write(1, b'\\r\\nreplies:%d.\\r\\n' % (got - 1))\n"
            "os.system('sleep 5')\n");
        const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        QVERIFY(!python.isEmpty());
        QVERIFY(!view.startProcess(python, {QStringLiteral("-c"), flood}, childEnvironment(), {}));
        // The word is printed behind the queries, so once it is on the screen the emulator has
        // been through all those before it. Typing Z earlier could put it between answers.
        QTRY_VERIFY_WITH_TIMEOUT(view.currentScreenText().contains(QStringLiteral("flooded")), 60000);
        view.sendViewInput("Z");
        // The closing dot makes sure the whole number has arrived; without it a chunk ending in
        // the middle of the digits would match too early.
        const QRegularExpression count(QStringLiteral("replies:(\\d+)\\."));
        QTRY_VERIFY_WITH_TIMEOUT(count.match(view.currentScreenText()).hasMatch(), 60000);
        const qint64 replies = count.match(view.currentScreenText()).captured(1).toLongLong();
        // The limit of 2 097 152 bytes is about half of the 4 200 000 owed, so keeping every
        // answer fails here, and so does dropping them all.
        QVERIFY2(replies > 0 && replies <= 2 * 1024 * 1024, qPrintable(QString::number(replies)));
        QCOMPARE(replies % 7, 0); // whole answers only
        view.setOnProcessTerminated({});
    }

    // A program that asks for bracketed paste and SGR mouse reports gets both.
    void pasteAndMouseModesOfARealProgram()
    {
        AgentTerminalView view(80, 24);
        // dd waits for exactly the 24 bytes expected: 6 for the paste start, 3 for the text, 6 for
        // the paste end and 9 for the mouse report. od breaks its output after 16 bytes, so tr
        // removes the newlines as well as the spaces.
        QVERIFY(!runScript(view, QStringLiteral(
            "stty raw -echo; printf '\\033[?2004h\\033[?1002h\\033[?1006hready'; "
            "r=$(dd bs=1 count=24 2>/dev/null | od -An -c | tr -d ' \\n'); printf '\\033[?2004l\\r\\ngot:%s' \"$r\"; sleep 5")));
        // The mode switches come before this word in the output, so they are in force once it
        // shows.
        QTRY_VERIFY_WITH_TIMEOUT(view.currentScreenText().contains(QStringLiteral("ready")), 20000);
        QVERIFY(view.engine().isBracketedPasteMode());
        QCOMPARE(view.engine().mouseMode(), TerminalMouseMode::buttonEvent);
        // The newline goes out as CR, the byte the Enter key sends, hence a\rb in the expected
        // text.
        view.engine().paste(QStringLiteral("a\nb"));
        // Button 1 is reported as code 0, and the cell counted from 0 is reported counted from 1:
        // column 4, row 2 becomes 5;3.
        QVERIFY(view.engine().sendMouseButton(1, true, 4, 2));
        QTRY_VERIFY_WITH_TIMEOUT(view.currentScreenText().contains(QStringLiteral("got:")), 20000);
        // 033[200~a\rb033[201~ then 033[<0;5;3M
        QVERIFY2(view.currentScreenText().contains(QStringLiteral("got:033[200~a\\rb033[201~033[<0;5;3M")),
                 qPrintable(view.currentScreenText()));
        // The script switches the mode off just before it prints got:, so no further wait is
        // needed.
        QVERIFY(!view.engine().isBracketedPasteMode());
        view.setOnProcessTerminated({});
    }

    // A mirrored session: all input to the remote side, emulator queries dropped, mouse
    // reports forwarded, nothing written locally or traced.
    void remoteInputTakesEverything()
    {
        TraceRecorder trace;
        AgentTerminalView view;
        view.setPtyTraceSessionID(QUuid::createUuid());
        QList<QByteArray> remote;
        // No process is started in this test: the handler alone receives the input.
        view.setRemoteInput([&](const QByteArray &b) { remote << b; });
        view.engine().sendKey(TerminalKey::enter);
        view.sendText(QStringLiteral("ls"));
        // These ask for the device attributes and the cursor position. An answer to either would
        // show up as an extra entry in the list compared below.
        view.receiveOutput("\x1b[c\x1b[6n");
        view.receiveOutput("\x1b[?1000;1006h");
        // Button 4 is the wheel turned up, which SGR reports as code 64; cell 0,0 becomes 1;1.
        QVERIFY(view.engine().sendMouseButton(4, true, 0, 0));
        QCOMPARE(remote, (QList<QByteArray>{"\r", "ls", "\x1b[<64;1;1M"}));
        for (const QString &e : trace.events)
            QVERIFY2(!e.startsWith("OUT"), qPrintable(e));
    }

    void inputWhileDownSwallows()
    {
        TraceRecorder trace;
        AgentTerminalView view;
        view.setPtyTraceSessionID(QUuid::createUuid());
        QList<QByteArray> asked;
        bool down = true;
        // The return value decides: true swallows the input, false lets it go on to the child. The
        // handler is asked in both cases.
        view.setOnInputWhileDown([&](const QByteArray &b) {
            asked << b;
            return down;
        });
        QVERIFY(!runScript(view, QStringLiteral("stty -echo; read x; printf 'line:%s' \"$x\"; sleep 5")));
        view.sendText(QStringLiteral("lost\r"));
        // No wait is needed, as the handler is called from within sendText.
        QCOMPARE(asked, QList<QByteArray>{"lost\r"});
        QVERIFY(!trace.events.join(',').contains("OUT"));
        down = false;
        view.sendText(QStringLiteral("kept\r"));
        QTRY_VERIFY_WITH_TIMEOUT(view.currentScreenText().contains(QStringLiteral("line:kept")), 20000);
        // read takes a single line, so had the first text reached the child, the screen would say
        // line:lost.
        QVERIFY(!view.currentScreenText().contains(QStringLiteral("lost")));
        // Echo may or may not be off yet when the text goes out; either way it is traced.
        QVERIFY(trace.events.join(',').contains(QString::fromLatin1(QByteArray("kept\r").toHex())));
        view.setOnProcessTerminated({});
    }

    // A password typed at a prompt that switched echo off reaches the child, but the
    // trace file keeps only its size.
    void echoOffInputIsNotTraced()
    {
        // This test installs no recorder, as it reads the file that the default hooks write.
        if (!PTYTrace::isEnabled())
            QSKIP("the terminal trace is off in this build");
        AgentTerminalView view;
        const QUuid id = QUuid::createUuid();
        view.setPtyTraceSessionID(id);
        // READY is printed after stty has returned, so echo is certain to be off by the time the
        // text is typed.
        QVERIFY(!runScript(view, QStringLiteral("stty -echo; printf READY; read x; printf 'got:%s' \"$x\"; sleep 5")));
        QTRY_VERIFY_WITH_TIMEOUT(view.currentScreenText().contains(QStringLiteral("READY")), 20000);
        QVERIFY(view.isEchoOff());
        view.sendText(QStringLiteral("hunter2\r"));
        QTRY_VERIFY_WITH_TIMEOUT(view.currentScreenText().contains(QStringLiteral("got:hunter2")), 20000);
        QFile log(PTYTrace::logPath(id));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray traced = log.readAll();
        // The 8 bytes are the seven characters of the word and the CR.
        QVERIFY(traced.contains("OUT bytes=8 <echo off: not recorded>"));
        // The child prints the word itself, so it may well be in the file as output. The check
        // therefore looks for it in an OUT record and not anywhere in the trace.
        QVERIFY(!traced.contains("OUT bytes=8 hunter2"));
        view.setOnProcessTerminated({});
    }

    // Columns are held to 2 to 1000 and rows to 2 to 500, each on its own: 1 x 9999 becomes 2 x
    // 500, and a negative row count ends at the lower bound.
    void resizeHeadless_data()
    {
        QTest::addColumn<int>("columns");
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("wantColumns");
        QTest::addColumn<int>("wantRows");
        QTest::newRow("clamped to 2 x 500") << 1 << 9999 << 2 << 500;
        QTest::newRow("clamped to 1000 x 2") << 5000 << -3 << 1000 << 2;
        QTest::newRow("plain") << 100 << 30 << 100 << 30;
    }
    void resizeHeadless()
    {
        QFETCH(int, columns);
        QFETCH(int, rows);
        QFETCH(int, wantColumns);
        QFETCH(int, wantRows);
        TraceRecorder trace;
        AgentTerminalView view(80, 24);
        view.setPtyTraceSessionID(QUuid::createUuid());
        view.resizeHeadless(columns, rows);
        QCOMPARE(view.engine().columns(), wantColumns);
        QCOMPARE(view.engine().rows(), wantRows);
        const QString size = QStringLiteral("%1x%2").arg(wantColumns).arg(wantRows);
        const QString record = QStringLiteral("RESIZE cols=%1 rows=%2").arg(wantColumns).arg(wantRows);
        // The record comes before the resize hook, and both carry the clamped size, not the one
        // asked for.
        QCOMPARE(trace.events, (QStringList{record, "resize " + size}));
        // In the clamped rows this also shows that the comparison is made after clamping: 1 x 9999
        // never equals the current 2 x 500, yet nothing may happen.
        view.resizeHeadless(columns, rows);
        QCOMPARE(trace.events.size(), 2); // the same size again does nothing
    }

    void resizeReachesTheChild()
    {
        AgentTerminalView view(80, 24);
        // The trap is set before ready is printed, so the signal cannot come too soon. A shell
        // runs a trap only when its foreground command has ended, hence the short sleeps in a loop
        // instead of one long one.
        QVERIFY(!runScript(view, QStringLiteral("trap 'stty size' WINCH; echo ready; while :; do sleep 0.1; done")));
        QTRY_VERIFY_WITH_TIMEOUT(view.currentScreenText().contains(QStringLiteral("ready")), 20000);
        view.resizeHeadless(100, 30);
        // stty prints rows first, so 100 columns by 30 rows reads 30 100.
        QTRY_VERIFY_WITH_TIMEOUT(view.currentScreenText().contains(QStringLiteral("30 100")), 20000);
        view.setOnProcessTerminated({});
    }

    void cursorHiddenByProgram()
    {
        AgentTerminalView view;
        view.receiveOutput("\x1b[?25l");
        QVERIFY(view.cursorHiddenByProgram());
        view.receiveOutput("\x1b[?25h");
        QVERIFY(!view.cursorHiddenByProgram());
    }

    // Full-screen programs take the alternate screen and give the shell's screen back.
    void alternateScreenPrograms_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("quit");
        QTest::newRow("less") << "less" << "q";
        // -u NONE skips the user's settings and -n the swap file. The leading ESC makes sure the
        // command is typed in normal mode.
        QTest::newRow("vim") << "vim -u NONE -N -n" << "\x1b:q!\r";
    }
    void alternateScreenPrograms()
    {
        QFETCH(QString, program);
        QFETCH(QString, quit);
        if (QStandardPaths::findExecutable(program.section(QLatin1Char(' '), 0, 0)).isEmpty())
            QSKIP("not installed");
        const QString dir = TestHome::makeDir(QStringLiteral("alt"));
        QFile file(dir + QStringLiteral("/text"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // 100 lines do not fit the 12 rows, so the program has more than one page to show.
        for (int i = 1; i <= 100; ++i)
            file.write("file line " + QByteArray::number(i) + "\n");
        file.close();
        AgentTerminalView view(60, 12);
        // The two echoes mark the shell's own screen on either side of the program, and the
        // relative file name works because the child starts in dir.
        QVERIFY(!view.startProcess(QStringLiteral("/bin/sh"),
                                   {QStringLiteral("-c"), QStringLiteral("echo before; %1 text; echo after; sleep 30").arg(program)},
                                   childEnvironment(), dir));
        QTRY_VERIFY_WITH_TIMEOUT(view.engine().isAlternateScreenActive(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(view.currentScreenText().contains(QStringLiteral("file line 1\n")), 20000);
        QVERIFY(!view.currentScreenText().contains(QStringLiteral("before")));
        view.sendText(quit);
        QTRY_VERIFY_WITH_TIMEOUT(view.currentScreenText().contains(QStringLiteral("after")), 20000);
        QVERIFY(!view.engine().isAlternateScreenActive());
        // The first row is the one printed before the program ran, so the old screen came back
        // instead of being cleared or left with the file's text.
        QVERIFY(view.currentScreenText().startsWith(QStringLiteral("before\n")));
    }

    // tmux running inside our terminal draws what its own pane holds.
    void tmuxInsideTheTerminal()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("tmux")).isEmpty())
            QSKIP("tmux is not installed");
        const QString dir = TestHome::makeDir(QStringLiteral("tmux-inside"));
        const QString socket = dir + QStringLiteral("/sock");
        AgentTerminalView view(50, 12);
        view.setOnProcessTerminated({});
        const QStringList env = childEnvironment() << QStringLiteral("SHELL=/bin/sh");
        // A socket of its own keeps this server apart from any other tmux on the machine, and
        // /dev/null as the configuration leaves tmux at its defaults.
        QVERIFY(!view.startProcess(QStringLiteral("tmux"),
                                   {QStringLiteral("-S"), socket, QStringLiteral("-f"), QStringLiteral("/dev/null"),
                                    QStringLiteral("new-session"), QStringLiteral("/bin/sh")},
                                   env, dir));
        // Runs a second tmux client against the same socket and returns what it prints; commands
        // without output give an empty string.
        auto tmux = [&](const QStringList &args) {
            QProcess p;
            p.start(QStringLiteral("tmux"), QStringList{QStringLiteral("-S"), socket} + args);
            p.waitForFinished(20000);
            return QString::fromUtf8(p.readAllStandardOutput());
        };
        // Until the server answers on the socket, list-sessions prints nothing on standard output.
        QTRY_VERIFY_WITH_TIMEOUT(!tmux({QStringLiteral("list-sessions")}).isEmpty(), 20000);
        // Without the status line the pane fills the whole terminal. Otherwise the screen would
        // have a row that capture-pane does not return, and the pane would be 70x7 after the
        // resize below.
        tmux({QStringLiteral("set"), QStringLiteral("-g"), QStringLiteral("status"), QStringLiteral("off")});
        view.sendText(QStringLiteral("printf '\\033[32mgreen\\033[0m %s\\n' $((6*7)); seq 1 30\r"));
        // A row holding just 30 is the last line of seq; the echoed command also contains 30, but
        // not alone on a row.
        QTRY_VERIFY_WITH_TIMEOUT(view.currentScreenText().contains(QStringLiteral("\n30\n")), 20000);
        // The view's text keeps empty rows at the bottom and capture-pane ends with a newline, so
        // both sides are cut back to their last filled row before comparing.
        auto trimmed = [](QString text) {
            QStringList rows = text.split(QLatin1Char('\n'));
            while (!rows.isEmpty() && rows.last().isEmpty())
                rows.removeLast();
            return rows.join(QLatin1Char('\n'));
        };
        // Both sides are taken anew on each try, since tmux updates its pane first and draws it to
        // the client afterwards.
        QTRY_COMPARE_WITH_TIMEOUT(trimmed(view.currentScreenText()), trimmed(tmux({QStringLiteral("capture-pane"), QStringLiteral("-p")})), 20000);
        // A resize of our terminal reaches tmux, which redraws at the new size.
        view.resizeHeadless(70, 8);
        QTRY_COMPARE_WITH_TIMEOUT(tmux({QStringLiteral("display"), QStringLiteral("-p"), QStringLiteral("#{pane_width}x#{pane_height}")}).trimmed(),
                                  QStringLiteral("70x8"), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(trimmed(view.currentScreenText()), trimmed(tmux({QStringLiteral("capture-pane"), QStringLiteral("-p")})), 20000);
        // The server runs detached from the client in the view and would live on after the test
        // with its shell.
        tmux({QStringLiteral("kill-server")});
    }
};

QRVN_TEST(AgentTerminalViewTest)
} // namespace TestFile_AgentTerminalViewTest

#include "AgentTerminalViewTest.moc"
