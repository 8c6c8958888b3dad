/*
 * Sends real Qt key, wheel, drop and clipboard events to an agent terminal widget and checks what
 * its view passes on: text on a live shell's screen, or bytes towards a remote program. Most tests
 * create the view first, set its callbacks or attach an InputRecorder, and put a Pane around it
 * last, so the widget goes first at the end of the test. Output and terminal modes are fed in with
 * receiveOutput, events go to the widget or its viewport, and the recorded bytes are compared
 * exactly. Other tests cover the tmux cheatsheet, the upload badge, grid and visibility reports,
 * and a view or widget that outlives the other.
 */
#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Terminal/AgentTerminalWidget.h"
#include "QRVNTmuxCheatsheet.h"
#include "Remote/HostUploadBadge.h"
#include "Remote/HostUploadSource.h"
#include "TerminalEngine.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QtTest>

namespace TestFile_AgentTerminalWidgetTest {
namespace {
// A fixed environment keeps the developer's own settings out of the shell. PS1 matters most: the
// shell test takes a screen that starts with "$" as the sign that the prompt is ready.
QStringList shellEnvironment()
{
    return {QStringLiteral("PATH=/usr/bin:/bin"), QStringLiteral("TERM=xterm-256color"),
            QStringLiteral("LANG=C.UTF-8"), QStringLiteral("HOME=") + TestHome::path(), QStringLiteral("PS1=$ ")};
}

// A window holding one agent widget, shown, active and focused, as in a session's pane.
struct Pane
{
    // Held by value and parent of the widget once the layout takes it, so destroying the Pane
    // destroys the widget too. The view is only borrowed.
    QWidget window;
    AgentTerminalWidget *widget = nullptr;

    explicit Pane(AgentTerminalView &view, QSize size = QSize(700, 400))
    {
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        widget = new AgentTerminalWidget(&view);
        // Offered by the pane in the application.
        widget->setCheatsheetFactory([](QWidget *parent) -> QWidget * { return new QRVNTmuxCheatsheet(parent); });
        layout->addWidget(widget);
        window.resize(size);
    }

    // False when the window does not become active in time. Callers wrap it in QVERIFY, since
    // focus, and with it the handling of keys, depends on an active window.
    bool show()
    {
        window.show();
        window.activateWindow();
        widget->setFocus();
        return QTest::qWaitForWindowActive(&window);
    }
};

// Bytes that the view sends towards the program, caught as a mirrored session's input.
struct InputRecorder
{
    QByteArray bytes;
    // The callback keeps a pointer to this recorder, so it must not be copied or moved and has to
    // live for as long as the view may send input. Tests declare it before the Pane, so it is
    // still there while the widget is torn down.
    explicit InputRecorder(AgentTerminalView &view)
    {
        view.setRemoteInput([this](const QByteArray &b) { bytes += b; });
    }
};

// Delivers a drag enter and then the drop, as a real drag would, and gives true only if both were
// accepted. Empty urls or text leave that format out of the mime data altogether, rather than
// offering an empty one.
bool sendDrop(QWidget *target, const QList<QUrl> &urls, const QString &text = {})
{
    QMimeData mime;
    if (!urls.isEmpty())
        mime.setUrls(urls);
    if (!text.isEmpty())
        mime.setText(text);
    const QPoint at(20, 20);
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return drop.isAccepted() && enter.isAccepted();
}

// An angle of 120 is one notch of a common mouse wheel, and a positive y turns it up, towards
// older lines. A non-null pixels value plays a trackpad; left out, only the angle counts.
void sendWheel(QWidget *viewport, QPoint at, QPoint angle, QPoint pixels = {}, Qt::KeyboardModifiers modifiers = {})
{
    QWheelEvent wheel(QPointF(at), QPointF(viewport->mapToGlobal(at)), pixels, angle, Qt::NoButton, modifiers,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(viewport, &wheel);
}
}

class AgentTerminalWidgetTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // A person types, pastes and drops files into a real interactive shell.
    void realShellTypingPastingAndDropping()
    {
        // The two names hold a blank and an apostrophe, the characters that split or break a word
        // when a path reaches the shell unquoted.
        const QString dir = TestHome::makeDir(QStringLiteral("drop"));
        const QString spaced = dir + QStringLiteral("/a b.txt");
        const QString quoted = dir + QStringLiteral("/it's.txt");
        for (const QString &path : {spaced, quoted}) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        AgentTerminalView view(80, 24);
        Pane pane(view, QSize(900, 500));
        QVERIFY(pane.show());
        // The result tests true on failure, hence the negation.
        QVERIFY(!view.startProcess(QStringLiteral("/bin/bash"),
                                   {QStringLiteral("--noprofile"), QStringLiteral("--norc"), QStringLiteral("-i")},
                                   shellEnvironment(), dir));
        // Typing waits for the prompt. The long limit is only an upper bound for a slow machine,
        // as the macro returns once the condition holds.
        QTRY_VERIFY2_WITH_TIMEOUT(view.currentScreenText().startsWith(QStringLiteral("$")), qPrintable(view.currentScreenText()),
                                  20000);
        // The view was made with 80 columns; by now it must have taken over the width of the pane.
        QCOMPARE(view.engine().columns(), pane.widget->gridForViewport().width());

        // The shell has to work out 6*7, so "typed-42" at the start of a line can only be its
        // output: the echoed command line shows "$((6*7))" instead. The paste below uses 2+3 in
        // the same way.
        QTest::keyClicks(pane.widget, QStringLiteral("echo typed-$((6*7))"));
        QTest::keyClick(pane.widget, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(view.currentScreenText().contains(QStringLiteral("\ntyped-42")), 20000);

        QGuiApplication::clipboard()->setText(QStringLiteral("echo pasted-$((2+3))"));
        QTest::keyClick(pane.widget, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
        // The pasted text has no line end, so it runs only with this Return.
        QTest::keyClick(pane.widget, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(view.currentScreenText().contains(QStringLiteral("\npasted-5")), 20000);

        // The trailing blank parts the format from the dropped words. printf repeats its format
        // for each argument, so every path gets a line of its own; a badly quoted "a b.txt" would
        // show up as two lines.
        QTest::keyClicks(pane.widget, QStringLiteral("printf '<%s>\\n' "));
        QVERIFY(sendDrop(pane.widget->viewport(), {QUrl::fromLocalFile(spaced), QUrl::fromLocalFile(quoted)}));
        QTest::keyClick(pane.widget, Qt::Key_Return);
        // Waits for the second path, which is printed last, so the first one can be checked below
        // without waiting.
        QTRY_VERIFY_WITH_TIMEOUT(view.currentScreenText().contains(QStringLiteral("\n<") + quoted + QStringLiteral(">")),
                                 20000);
        QVERIFY2(view.currentScreenText().contains(QStringLiteral("\n<") + spaced + QStringLiteral(">\n")),
                 qPrintable(view.currentScreenText()));
        QVERIFY(!view.currentScreenText().contains(QStringLiteral("No such file")));
        // The shell is still running here. With an empty callback, its end has nothing to call
        // while the pane and view are torn down.
        view.setOnProcessTerminated({});
    }

    // Each path is wrapped in single quotes and the words are joined with a blank. An apostrophe
    // closes the quotes, is added with a backslash, and opens them again: /d/it's.txt becomes
    // '/d/it'\''s.txt'.
    void droppedPathsAreQuotedWords_data()
    {
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QByteArray>("typed");
        QTest::newRow("blank and quote") << QStringList{"/d/a b.txt", "/d/it's.txt"} << true
                                         << QByteArray("'/d/a b.txt' '/d/it'\\''s.txt'");
        QTest::newRow("plain path is quoted too") << QStringList{"/d/plain.txt"} << true << QByteArray("'/d/plain.txt'");
        QTest::newRow("dollar and backtick stay literal") << QStringList{"/d/$(x)`y`"} << true
                                                          << QByteArray("'/d/$(x)`y`'");
        // One bad name refuses the whole drop, the harmless /d/ok included. A line end typed into
        // a shell may act as Return and run what follows it, here "rm -rf x".
        QTest::newRow("line feed refuses the drop") << QStringList{"/d/ok", "/d/a\nrm -rf x"} << false << QByteArray();
        QTest::newRow("carriage return refuses the drop") << QStringList{"/d/a\rb"} << false << QByteArray();
        QTest::newRow("no file urls") << QStringList{} << false << QByteArray();
    }
    void droppedPathsAreQuotedWords()
    {
        QFETCH(QStringList, paths);
        QFETCH(bool, accepted);
        QFETCH(QByteArray, typed);
        AgentTerminalView view;
        InputRecorder input(view);
        // Not shown: the drop events are delivered straight to the viewport and need neither focus
        // nor an active window.
        Pane pane(view);
        QList<QUrl> urls;
        for (const QString &path : paths)
            urls << QUrl::fromLocalFile(path);
        // An empty row stands for a drop that does have a URL, but not one of a local file.
        // Without this line the drop would carry no URLs at all and the row would test something
        // else.
        if (paths.isEmpty())
            urls << QUrl(QStringLiteral("https://example.com/x"));
        QCOMPARE(sendDrop(pane.widget->viewport(), urls), accepted);
        // For a refused drop this is the real check: not even part of the text may have been
        // typed.
        QCOMPARE(input.bytes, typed);
    }

    // A mirrored host session uploads pasted and dropped files instead of typing them.
    void hostSessionsUploadFiles()
    {
        AgentTerminalView view;
        InputRecorder input(view);
        // One inner list per call of the upload callback, so the outer size counts the drops and
        // pastes, and the inner size the files in one of them.
        QList<QList<HostUploadSource>> uploads;
        view.setHostUpload([&](const QList<HostUploadSource> &sources) { uploads << sources; });
        Pane pane(view);
        QVERIFY(pane.show());

        QVERIFY(sendDrop(pane.widget->viewport(), {QUrl::fromLocalFile("/d/a b.txt"), QUrl::fromLocalFile("/d/c")}));
        QCOMPARE(uploads.size(), 1);
        QCOMPARE(uploads[0].size(), 2);
        QCOMPARE(uploads[0][0].url.toLocalFile(), QStringLiteral("/d/a b.txt"));
        // With uploads on, dropped text alone is refused. That it started no upload either shows
        // below, where the next paste brings the count to exactly 2.
        QVERIFY(!sendDrop(pane.widget->viewport(), {}, QStringLiteral("just text")));

        auto *files = new QMimeData;
        files->setUrls({QUrl::fromLocalFile("/d/pasted.png")});
        // The clipboard takes ownership of the mime data, so it is not deleted here.
        QGuiApplication::clipboard()->setMimeData(files);
        QTest::keyClick(pane.widget, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(uploads.size(), 2);
        QCOMPARE(uploads[1][0].kind, HostUploadSource::Kind::file);

        // An image copied from a program has no file behind it. It is expected to arrive as bytes
        // encoded as PNG, with a made-up name ending in .png, instead of as a URL.
        QImage image(4, 4, QImage::Format_RGB32);
        image.fill(Qt::red);
        QGuiApplication::clipboard()->setImage(image);
        QTest::keyClick(pane.widget, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(uploads.size(), 3);
        QCOMPARE(uploads[2][0].kind, HostUploadSource::Kind::data);
        QVERIFY(uploads[2][0].name.endsWith(QStringLiteral(".png")));
        QVERIFY(uploads[2][0].data.startsWith("\x89PNG"));
        // None of the drops and file or image pastes so far may have typed anything towards the
        // host.
        QVERIFY(input.bytes.isEmpty());

        // Text on the clipboard is pasted as usual.
        QGuiApplication::clipboard()->setText(QStringLiteral("hello"));
        QTest::keyClick(pane.widget, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(uploads.size(), 3);
        QCOMPARE(input.bytes, QByteArray("hello"));

        HostUploadBadge *badge = pane.widget->hostUploadBadge();
        // A second call must hand back the same badge, not create another one on top of it.
        QCOMPARE(pane.widget->hostUploadBadge(), badge);
        QVERIFY(badge->isHidden());
        badge->show(QStringLiteral("Uploading 2 files\u2026"), false, std::nullopt);
        // Waits for the badge to be placed: 18 pixels in from the viewport's right edge and 8 up
        // from its bottom. Only this check waits; the next one relies on the badge being in place
        // by then.
        QTRY_COMPARE(pane.widget->viewport()->geometry().right() - badge->geometry().right(), 18);
        QCOMPARE(pane.widget->viewport()->geometry().bottom() - badge->geometry().bottom(), 8);
    }

    // One row per way the wheel can go: mouse reports if the program tracks the mouse, arrow keys
    // on the alternate screen without tracking, otherwise the scrollback. One notch (120) gives
    // one report or arrow, so -360 gives three arrows down and 240 two reports.
    void wheel_data()
    {
        QTest::addColumn<QByteArray>("modes");
        QTest::addColumn<bool>("allowReporting");
        QTest::addColumn<int>("angle");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<bool>("scrollbackMoved");
        // Modifiers travel through the table as int and are turned back into Qt flags in the test.
        const int none = Qt::NoModifier;
        QTest::newRow("normal screen, no tracking: scrollback scrolls")
            << QByteArray() << true << 120 << none << QByteArray() << true;
        QTest::newRow("alternate screen, down 3 lines: arrow keys")
            << QByteArray("\x1b[?1049h") << true << -360 << none << QByteArray("\x1b[B\x1b[B\x1b[B") << false;
        // Mode ?1h switches the cursor keys to their application form, so the arrows start with
        // ESC O instead of ESC [.
        QTest::newRow("alternate screen, application cursor")
            << QByteArray("\x1b[?1049h\x1b[?1h") << true << -360 << none << QByteArray("\x1bOB\x1bOB\x1bOB") << false;
        QTest::newRow("alternate screen, up") << QByteArray("\x1b[?1049h") << true << 120 << none << QByteArray("\x1b[A")
                                              << false;
        // Mode 1006 selects reports of the form ESC [ < button ; column ; row M. The wheel is
        // button 64 up and 65 down, and cells count from 1, so the pointer in cell (2, 1) is
        // reported as 3;2.
        QTest::newRow("tracking 1000 in the normal screen: reports at the pointer")
            << QByteArray("\x1b[?1000h\x1b[?1006h") << true << 240 << none
            << QByteArray("\x1b[<64;3;2M\x1b[<64;3;2M") << false;
        // Held modifiers are added to the button: 65 for down plus 16 for Control gives 81. With
        // Alt, in the next row, it is 64 + 8 = 72.
        QTest::newRow("any-event tracking, down with control")
            << QByteArray("\x1b[?1003h\x1b[?1006h") << true << -120 << int(Qt::ControlModifier)
            << QByteArray("\x1b[<81;3;2M") << false;
        QTest::newRow("alternate screen with tracking: reports, not arrows")
            << QByteArray("\x1b[?1049h\x1b[?1002h\x1b[?1006h") << true << 120 << int(Qt::AltModifier)
            << QByteArray("\x1b[<72;3;2M") << false;
        QTest::newRow("X10 tracking does not count") << QByteArray("\x1b[?9h") << true << 120 << none << QByteArray()
                                                     << true;
        // With reporting switched off the widget acts as if the program had asked for no tracking:
        // the scrollback moves in this row, and an arrow is sent in the next.
        QTest::newRow("reporting not allowed, normal screen")
            << QByteArray("\x1b[?1000h") << false << 120 << none << QByteArray() << true;
        QTest::newRow("reporting not allowed, alternate screen: arrows")
            << QByteArray("\x1b[?1049h\x1b[?1000h") << false << -120 << none << QByteArray("\x1b[B") << false;
    }
    void wheel()
    {
        QFETCH(QByteArray, modes);
        QFETCH(bool, allowReporting);
        QFETCH(int, angle);
        QFETCH(int, modifiers);
        QFETCH(QByteArray, sent);
        QFETCH(bool, scrollbackMoved);
        AgentTerminalView view;
        InputRecorder input(view);
        Pane pane(view);
        QVERIFY(pane.show());
        // More lines than the pane has rows, so there is scrollback to move through. They are
        // written before the modes, while the normal screen is still in use.
        for (int i = 0; i < 60; ++i)
            view.receiveOutput("line " + QByteArray::number(i) + "\r\n");
        view.receiveOutput(modes);
        pane.widget->setAllowMouseReporting(allowReporting);
        // Brings the widget up to date with the output before the scroll bar is read; otherwise a
        // late refresh could pass for scrolling.
        pane.widget->refreshNow();
        const int before = pane.widget->verticalScrollBar()->value();
        // The middle of cell (2, 1) by the view's bounds over the grid.
        const QWidget *vp = pane.widget->viewport();
        const QPoint at(int(2.5 * vp->width() / view.engine().columns()), int(1.5 * vp->height() / view.engine().rows()));
        sendWheel(pane.widget->viewport(), at, QPoint(0, angle), {}, Qt::KeyboardModifiers(modifiers));
        QCOMPARE(input.bytes, sent);
        QCOMPARE(pane.widget->verticalScrollBar()->value() != before, scrollbackMoved);
    }

    // A tmux client is always on the alternate screen. Its history is reached only through
    // tmux's mouse mode: the wheel and Shift+PgUp/PgDn send wheel reports (a page is a
    // screen's height at tmux's five lines a report), never arrow keys, which would recall
    // the shell's history for Return to run again.
    void tmuxClient_data()
    {
        // The rows give the button and number of the expected reports; the test builds the bytes
        // itself, since their count and cell depend on the grid the pane ends up with.
        QTest::addColumn<QByteArray>("modes");
        QTest::addColumn<bool>("tmuxBacked");
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("button"); // of the reports sent; 0: nothing is sent
        QTest::addColumn<int>("reports"); // -1: a page
        const QByteArray mouse("\x1b[?1049h\x1b[?1000h\x1b[?1002h\x1b[?1006h");
        QTest::newRow("tmux without its mouse mode: the wheel types nothing")
            << QByteArray("\x1b[?1049h") << true << "wheel up" << 0 << 0;
        QTest::newRow("tmux with its mouse mode: the wheel reports") << mouse << true << "wheel up" << 64 << 1;
        QTest::newRow("Shift+PgUp: a page of reports up") << mouse << true << "shift+pgup" << 64 << -1;
        QTest::newRow("Shift+PgDn: a page of reports down") << mouse << true << "shift+pgdn" << 65 << -1;
        QTest::newRow("tmux without its mouse mode: Shift+PgUp types nothing")
            << QByteArray("\x1b[?1049h") << true << "shift+pgup" << 0 << 0;
        // The mouse mode is on here too, so only the missing tmux flag keeps the page key from
        // being turned into reports.
        QTest::newRow("not tmux: Shift+PgUp stays the terminal's") << mouse << false << "shift+pgup" << 0 << 0;
    }
    void tmuxClient()
    {
        QFETCH(QByteArray, modes);
        QFETCH(bool, tmuxBacked);
        QFETCH(QString, action);
        QFETCH(int, button);
        QFETCH(int, reports);
        AgentTerminalView view(80, 24);
        view.setTmuxBacked(tmuxBacked);
        InputRecorder input(view);
        Pane pane(view);
        QVERIFY(pane.show());
        view.receiveOutput(modes);
        pane.widget->refreshNow();
        const QWidget *vp = pane.widget->viewport();
        // Read after the pane is shown, because showing it changes the 80 by 24 grid the view was
        // made with.
        const int rows = view.engine().rows();
        const int columns = view.engine().columns();
        if (action == QLatin1String("wheel up")) {
            const QPoint at(int(2.5 * vp->width() / columns), int(1.5 * vp->height() / rows));
            sendWheel(pane.widget->viewport(), at, QPoint(0, 120));
        } else {
            QTest::keyClick(pane.widget, action == QLatin1String("shift+pgup") ? Qt::Key_PageUp : Qt::Key_PageDown,
                            Qt::ShiftModifier);
        }
        QByteArray expected;
        // The wheel reports the cell under the pointer, while the page keys have none and use the
        // middle of the screen. A grid of 80 by 24 would give 41;13, counted from 1.
        const QByteArray cell = action == QLatin1String("wheel up")
                                    ? QByteArray("3;2")
                                    : QByteArray::number(columns / 2 + 1) + ';' + QByteArray::number(rows / 2 + 1);
        // Rounded up, so that a page covers the whole screen: 24 or 25 rows take 5 reports, 26
        // take 6.
        const int count = reports < 0 ? (rows + 4) / 5 : reports;
        // Guards the test itself: a page must need at least 3 reports, that is 11 rows or more, or
        // a single report could pass for a page.
        QVERIFY(reports >= 0 || count >= 3);
        for (int i = 0; i < count; ++i)
            expected += "\x1b[<" + QByteArray::number(button) + ';' + cell + 'M';
        QCOMPARE(input.bytes, expected);
    }

    // Trackpad deltas: less than a cell is kept for the next event and sends nothing.
    void preciseWheelDeltasAccumulate()
    {
        AgentTerminalView view;
        InputRecorder input(view);
        Pane pane(view);
        QVERIFY(pane.show());
        view.receiveOutput("\x1b[?1049h");
        const double cellHeight = double(pane.widget->viewport()->height()) / view.engine().rows();
        // Just over half a cell, so one event is too little and two are enough. With a cell of 20
        // pixels the step is 12: the first event sends nothing, the second makes 24, which gives
        // one arrow and leaves 4.
        const int step = int(cellHeight * 0.6);
        sendWheel(pane.widget->viewport(), QPoint(5, 5), QPoint(0, 30), QPoint(0, step));
        QCOMPARE(input.bytes, QByteArray());
        sendWheel(pane.widget->viewport(), QPoint(5, 5), QPoint(0, 30), QPoint(0, step));
        QCOMPARE(input.bytes, QByteArray("\x1b[A"));
        // The rest beyond the full cell is kept, not thrown away, or slow scrolling would lose
        // distance with every line.
        QCOMPARE(pane.widget->wheelAccumulator().accumulated, 2 * step - cellHeight);
    }

    void cheatsheetFollowsControlB()
    {
        AgentTerminalView view;
        InputRecorder input(view);
        Pane pane(view);
        QVERIFY(pane.show());
        AgentTerminalWidget *w = pane.widget;
        // Keys are watched only while the view has tmux hints enabled; the check after
        // setTmuxHintsEnabled is the counterpart.
        QVERIFY(!w->isKeyMonitorInstalled());
        QTest::keyClick(w, Qt::Key_B, Qt::ControlModifier);
        QVERIFY(!w->cheatsheet()); // no tmux hints, no cheatsheet
        view.setTmuxHintsEnabled(true);
        QVERIFY(w->isKeyMonitorInstalled());
        // Drops whatever the first Control-B sent, so the comparisons below start from nothing.
        input.bytes.clear();

        QTest::keyClick(w, Qt::Key_B, Qt::ControlModifier);
        QVERIFY(w->isCheatsheetShown());
        QVERIFY(w->isCheatsheetTimerActive());
        QCOMPARE(input.bytes, QByteArray("\x02")); // tmux still gets its prefix
        const QRect sheet = w->cheatsheet()->geometry();
        // The sheet sits in the bottom right corner, 14 pixels from both edges of the viewport.
        QCOMPARE(w->viewport()->geometry().right() - sheet.right(), 14);
        QCOMPARE(w->viewport()->geometry().bottom() - sheet.bottom(), 14);

        // A modifier alone is no key; the next real key hides it and still reaches tmux.
        QTest::keyClick(w, Qt::Key_Shift, Qt::ShiftModifier);
        QVERIFY(w->isCheatsheetShown());
        QTest::keyClick(w, Qt::Key_Percent, Qt::ShiftModifier);
        // The timer stops at once, but the sheet fades out first, so its disappearance has to be
        // waited for.
        QVERIFY(!w->isCheatsheetTimerActive());
        QTRY_VERIFY(!w->isCheatsheetShown());
        // The prefix and the percent sign, and nothing for the Shift pressed alone in between.
        QCOMPARE(input.bytes, QByteArray("\x02%"));

        // Caps Lock on: not Control alone.
        QKeyEvent capsLocked(QEvent::KeyPress, Qt::Key_B, Qt::ControlModifier, 56, 'B', 0x4 | 0x2, QStringLiteral("\x02"));
        // Qt's own modifiers have no flag for Caps Lock, so it can show only in the native ones:
        // 0x4 | 0x2 here, against 0x4 in the two events built further down.
        QApplication::sendEvent(w, &capsLocked);
        QVERIFY(!w->isCheatsheetShown());

        // A Cyrillic layout: the B key's position counts, not its letter.
        QKeyEvent cyrillic(QEvent::KeyPress, 0x0418 /* И */, Qt::ControlModifier, 56, 0x6c8, 0x4,
                           QStringLiteral("\u0438"));
        // Shares only the native scan code 56 and the modifiers with the other Control-B events;
        // key, native virtual key and text all differ.
        QApplication::sendEvent(w, &cyrillic);
        QVERIFY(w->isCheatsheetShown());
        // Shown again during its fade-out, it stays.
        w->hideCheatsheet();
        w->showCheatsheet();
        // Gives a fade-out that was not cancelled the time to end and hide the sheet after all,
        // while staying well below the 3.5 s after which it leaves by itself.
        QTest::qWait(400);
        QVERIFY(w->isCheatsheetShown());
        // And goes by itself 3.5 s after the last Control-B.
        QTRY_VERIFY_WITH_TIMEOUT(!w->isCheatsheetShown(), 20000);
        QVERIFY(!w->isCheatsheetTimerActive());

        // Not focused: the watch does nothing.
        auto *other = new QLabel(&pane.window);
        other->setFocusPolicy(Qt::StrongFocus);
        other->show();
        other->setFocus();
        QTRY_VERIFY(!w->hasFocus());
        QKeyEvent elsewhere(QEvent::KeyPress, Qt::Key_B, Qt::ControlModifier, 56, 'b', 0x4, QStringLiteral("\x02"));
        // sendEvent delivers to the widget even though the label has the focus, so only the
        // widget's own look at its focus can keep the sheet hidden.
        QApplication::sendEvent(w, &elsewhere);
        QVERIFY(!w->isCheatsheetShown());
    }

    void cheatsheetTable()
    {
        QRVNTmuxCheatsheet sheet;
        QCOMPARE(sheet.entries().size(), 13);
        QCOMPARE(sheet.entries().at(3).first, QStringLiteral("\""));
        QCOMPARE(sheet.entries().at(2).first, QStringLiteral("0\u20139"));
        sheet.show();
        QVERIFY(QTest::qWaitForWindowExposed(&sheet));
        const QList<QLabel *> actions = sheet.findChildren<QLabel *>(QStringLiteral("action"));
        QCOMPARE(actions.size(), 13);
        // Compared in the sheet's coordinates, since a label's own x counts from its direct
        // parent. All actions must start in one column, however wide the keys beside them are.
        for (QLabel *action : actions)
            QCOMPARE(action->mapTo(&sheet, QPoint(0, 0)).x(), actions.first()->mapTo(&sheet, QPoint(0, 0)).x());
        QCOMPARE(actions.last()->text(), QStringLiteral("all keys"));
        // Leaves a picture of the sheet below the working directory for people to look at. The
        // test fails if it cannot be written.
        QDir().mkpath(QDir::currentPath() + QStringLiteral("/artifacts"));
        QVERIFY(sheet.grab().save(QDir::currentPath() + QStringLiteral("/artifacts/tmux-cheatsheet.png")));
    }

    // A mirroring view tells the host its grid and whether anyone can see it.
    void mirroringViewReportsGridAndVisibility()
    {
        AgentTerminalView view;
        // Giving the view a remote input makes it a mirroring one. localViewReportsNothing sets
        // the same two callbacks without it and expects silence.
        InputRecorder input(view);
        QList<QSize> grids;
        QList<bool> visibility;
        // Both callbacks are set before the pane exists, so the reports made while it is first
        // shown are caught too.
        view.setOnGridResize([&](int columns, int rows) { grids << QSize(columns, rows); });
        view.setOnHostVisibilityChange([&](bool visible) { visibility << visible; });
        Pane pane(view);
        AgentTerminalWidget *w = pane.widget;
        QVERIFY(pane.show());
        QVERIFY(!grids.isEmpty());
        QCOMPARE(grids.last(), QSize(view.engine().columns(), view.engine().rows()));
        QCOMPARE(grids.last(), w->gridForViewport());
        QVERIFY(!visibility.isEmpty());
        QCOMPARE(visibility.last(), true);

        // A width of whole cells, so one more pixel keeps the grid.
        const int columns = view.engine().columns() + 3;
        // At 83 columns and cells 8 pixels wide this would be 664 pixels plus the scroll bar. The
        // height stays, so only the columns may change.
        pane.window.resize(columns * w->cellSize().width() + w->verticalScrollBar()->width(), pane.window.height());
        QTRY_COMPARE(grids.last(), QSize(columns, view.engine().rows()));
        const qsizetype reports = grids.size();
        pane.window.resize(pane.window.size() + QSize(1, 1));
        // A remainder of 1 proves that the viewport has taken the new size. Without this wait the
        // count below could pass simply because the resize had not arrived yet.
        QTRY_COMPARE(w->viewport()->width() % w->cellSize().width(), 1);
        QCOMPARE(grids.size(), reports);

        const qsizetype shown = visibility.size();
        w->hide();
        // Hiding is reported exactly once and right away, without a turn of the event loop.
        QCOMPARE(visibility.size(), shown + 1);
        QCOMPARE(visibility.last(), false);
        w->show();
        QCOMPARE(visibility.last(), true);

        // Out of the window and back: visibility follows, and the grid is reported anew.
        w->setParent(nullptr);
        QCOMPARE(visibility.last(), false);
        const qsizetype before = grids.size();
        // Until this call the widget has no parent and nothing owns it; the layout gives it back
        // to the window. Taking it out also hid it, hence the show() that follows.
        pane.window.layout()->addWidget(w);
        w->show();
        QTRY_COMPARE(visibility.last(), true);
        QVERIFY(grids.size() > before);
        QTRY_COMPARE(grids.last(), w->gridForViewport());
        // Every report in this test is a change: no two equal in a row.
        for (qsizetype i = 1; i < visibility.size(); ++i)
            QVERIFY(visibility[i] != visibility[i - 1]);
        // Resizing, hiding and moving the widget must never look like typing to the host.
        QVERIFY(input.bytes.isEmpty());
    }

    // A tab of its own session reports nothing, and its grid is the viewport's.
    void localViewReportsNothing()
    {
        AgentTerminalView view;
        // One counter for both callbacks, as neither may be called.
        int reports = 0;
        view.setOnGridResize([&](int, int) { ++reports; });
        view.setOnHostVisibilityChange([&](bool) { ++reports; });
        Pane pane(view);
        QVERIFY(pane.show());
        // Without a host to ask, the engine takes the size of the viewport directly.
        QCOMPARE(QSize(view.engine().columns(), view.engine().rows()), pane.widget->gridForViewport());
        pane.widget->hide();
        QCOMPARE(reports, 0);
        QVERIFY(!view.reportedGrid());
    }

    // The widget may go while its session runs on; the view never needs it.
    void widgetComesAndGoes()
    {
        AgentTerminalView view;
        {
            Pane pane(view);
            QVERIFY(pane.show());
            view.receiveOutput("first\r\n");
        }
        // The widget is gone since the inner scope ended, yet the output must still reach the
        // screen, right after the line received while it existed.
        view.receiveOutput("second\r\n");
        QVERIFY(view.currentScreenText().startsWith(QStringLiteral("first\nsecond")));
        // On the heap, so that it can be destroyed before the pane, against the usual order of
        // locals.
        auto view2 = std::make_unique<AgentTerminalView>();
        Pane pane(*view2);
        QVERIFY(pane.show());
        view2.reset(); // the session ends first
        // Runs the event loop, so that repaints or timers still pending from before get their
        // chance to touch the view that is gone.
        QTest::qWait(50);
        QVERIFY(!pane.widget->engine());
        // Neither the key nor the refresh has anything to act on now; the test passes if both
        // simply return.
        QTest::keyClick(pane.widget, Qt::Key_A);
        pane.widget->refreshNow();
    }
};

QRVN_TEST(AgentTerminalWidgetTest)
} // namespace TestFile_AgentTerminalWidgetTest

#include "AgentTerminalWidgetTest.moc"
