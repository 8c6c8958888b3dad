/*
 * Checks the keyboard shortcuts in three ways: table tests hand a KeyInput straight to
 * ShortcutManager::handleKeyPress, filter tests send Qt key events to a widget after install(),
 * and the last test drives a real project window. Recorder holds a manager whose callbacks append
 * to one log, so a test compares the return value with that log. KeySink stands at the receiving
 * end and counts what got past the filter. Key events come from sendPress and sendRelease, which
 * fill in both the Qt key and the native scan code and state. In the filter tests the sink has to
 * be declared before the Recorder that points to it, and install() has to run before the first key
 * is sent.
 */
#include "HeadlessTab.h"
#include "QuickWorkspace/QRVNQuickWorkspacePanel.h"
#include "QRVNSidebar.h"
#include "QRVNTerminalPane.h"
#include "TestHome.h"
#include "QRVNWindowController.h"
#include "SessionManager.h"
#include "ShortcutManager.h"
#include "TestRegistry.h"

#include <QFile>
#include <QKeyEvent>
#include <QtTest>

namespace TestFile_ShortcutManagerTest {
namespace {
// X11 state bits and xkb key codes (evdev + 8), as a real keyboard sends them.
constexpr quint32 Shift = 0x1, Lock = 0x2, Control = 0x4, Alt = 0x8, NumLock = 0x10, Super = 0x40;
// The combined masks are plain ORs of the bits above: 0x4 | 0x1 is 0x5, and with Alt's 0x8 it is
// 0xD.
constexpr quint32 CtrlShift = Control | Shift, CtrlShiftAlt = Control | Shift | Alt;
// The evdev code names a physical key, so the result does not depend on the layout; xkb(20), the T
// key, gives 28.
constexpr quint32 xkb(int evdev)
{
    return quint32(evdev + 8);
}
// The digit keys do not start at their own number: 1 is evdev 2, so k1 is 10, and 0 follows 9 at
// evdev 11, so k0 is 19.
constexpr quint32 kT = xkb(20), kK = xkb(37), kW = xkb(17), kD = xkb(32), kN = xkb(49), kO = xkb(24),
                  kV = xkb(47), kA = xkb(30), kBackslash = xkb(43), kEqual = xkb(13), kMinus = xkb(12),
                  k0 = xkb(11), k1 = xkb(2), k5 = xkb(6), k9 = xkb(10);

// A widget that counts the keys it receives, to show what the dispatcher swallowed.
class KeySink : public QWidget
{
public:
    // Goes up only when a press gets through the application filter and reaches this widget.
    int presses = 0;
    int overrides = 0;

protected:
    // Counts the override query and then lets QWidget handle it, without accepting it here, so an
    // accepted override in these tests was claimed by somebody else.
    bool event(QEvent *event) override
    {
        if (event->type() == QEvent::ShortcutOverride)
            ++overrides;
        return QWidget::event(event);
    }
    void keyPressEvent(QKeyEvent *event) override
    {
        ++presses;
        // Accepting ends the delivery here; an ignored key press would be passed on to a parent
        // widget.
        event->accept();
    }
};

// A dispatcher whose every callback writes its name into a log.
struct Recorder
{
    // The callbacks set in the constructor capture this, so a Recorder has to stay at the address
    // where it was built.
    ShortcutManager manager;
    QStringList calls;
    // Plays the state of the dictation engine: start sets it, stop clears it, and isListening
    // reports it back to the manager.
    bool listening = false;

    explicit Recorder(const QWidget *projectWindow = nullptr)
    {
        // The inner lambda copies the name, because the reference parameter is gone by the time
        // the callback runs.
        auto record = [this](const QString &name) { return [this, name] { calls << name; }; };
        manager.onNewSession = record(QStringLiteral("newSession"));
        manager.onCloseSession = record(QStringLiteral("closeSession"));
        // Logs the ordinal as well, so a digit mapped to the wrong tab shows up in the comparison,
        // for example "switch:4" for the 5 key.
        manager.onSwitchSession = [this](int n) { calls << QStringLiteral("switch:%1").arg(n); };
        manager.onToggleDashboard = record(QStringLiteral("dashboard"));
        manager.onNewSessionWithWorktree = record(QStringLiteral("worktree"));
        manager.onToggleSidebar = record(QStringLiteral("sidebar"));
        manager.onToggleQuickWorkspace = record(QStringLiteral("quickWorkspace"));
        manager.onNewOrchestratorSession = record(QStringLiteral("orchestrator"));
        manager.onNewSecondAgentSession = record(QStringLiteral("secondAgent"));
        manager.onCommandPalette = record(QStringLiteral("palette"));
        manager.onZoomIn = record(QStringLiteral("zoomIn"));
        manager.onZoomOut = record(QStringLiteral("zoomOut"));
        manager.onZoomReset = record(QStringLiteral("zoomReset"));
        manager.onNextTab = record(QStringLiteral("nextTab"));
        manager.onPreviousTab = record(QStringLiteral("previousTab"));
        manager.dictation.isListening = [this] { return listening; };
        // The flag changes before the call is logged, so a later query within the same key
        // sequence already sees dictation as running.
        manager.dictation.start = [this] {
            listening = true;
            calls << QStringLiteral("start");
        };
        manager.dictation.stop = [this] {
            listening = false;
            calls << QStringLiteral("stop");
        };
        // With no project window given, each window counts as one; otherwise just the given widget
        // does. The pointer is copied and compared, so the widget has to outlive the keys sent.
        manager.isShortcutWindow = [projectWindow](const QWidget *window) {
            return !projectWindow || window == projectWindow;
        };
    }

    // Skips the event filter and asks the manager directly. The Qt key is 0 and the Qt modifiers
    // are empty, so a match can come only from the scan code and the native state. The window is a
    // fresh local widget, which means this helper suits a Recorder built without a project window.
    bool press(quint32 scanCode, quint32 state, bool autoRepeat = false)
    {
        QWidget window;
        return manager.handleKeyPress(KeyMapper::KeyInput{scanCode, state, 0, {}, autoRepeat}, &window);
    }
};

// Translates Shift, Control and Alt alone. Num Lock, Caps Lock and Super have no part in the
// result and travel in the native state that the senders pass alongside.
Qt::KeyboardModifiers qtModifiers(quint32 state)
{
    Qt::KeyboardModifiers mods;
    if (state & Shift)
        mods |= Qt::ShiftModifier;
    if (state & Control)
        mods |= Qt::ControlModifier;
    if (state & Alt)
        mods |= Qt::AltModifier;
    return mods;
}

// What the toolkit delivers for one key: the override query, then the press.
bool sendPress(QWidget *target, int qtKey, quint32 scanCode, quint32 state, bool autoRepeat = false)
{
    // The scan code and the X11 state go into the native fields of the event, next to the Qt key,
    // so both ways of matching a key have their data.
    QKeyEvent override(QEvent::ShortcutOverride, qtKey, qtModifiers(state), scanCode, 0, state, QString(),
                       autoRepeat);
    // A new event starts out accepted. It is ignored first so that isAccepted() at the end means
    // that something claimed it.
    override.ignore();
    QApplication::sendEvent(target, &override);
    // The press is sent whether or not the override was claimed, so a test can see that the filter
    // stops the press too.
    QKeyEvent press(QEvent::KeyPress, qtKey, qtModifiers(state), scanCode, 0, state, QString(), autoRepeat);
    QApplication::sendEvent(target, &press);
    // The result is about the override only; whether the press arrived is read from
    // KeySink::presses.
    return override.isAccepted();
}

// X11 reports the modifiers as they were just before the event, so a release of Shift still
// carries the Shift bit. That is why the callers pass the full chord as stateBefore.
void sendRelease(QWidget *target, int qtKey, quint32 scanCode, quint32 stateBefore)
{
    QKeyEvent release(QEvent::KeyRelease, qtKey, qtModifiers(stateBefore), scanCode, 0, stateBefore);
    QApplication::sendEvent(target, &release);
}
}

// Qt Test runs the private slots, and a slot named x_data supplies the rows for the slot x, which
// then runs once per row with a Recorder or window of its own.
class ShortcutManagerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The whole table by physical key, and the chords that must not match.
    void table_data()
    {
        // An empty call column means that nothing may be logged; consumed is the return value
        // expected from handleKeyPress.
        QTest::addColumn<quint32>("scanCode");
        QTest::addColumn<quint32>("state");
        QTest::addColumn<bool>("consumed");
        QTest::addColumn<QString>("call");
        QTest::newRow("Ctrl+Shift+T new session") << kT << CtrlShift << true << "newSession";
        QTest::newRow("Ctrl+Shift+K palette") << kK << CtrlShift << true << "palette";
        QTest::newRow("Ctrl+Shift+W close") << kW << CtrlShift << true << "closeSession";
        QTest::newRow("Ctrl+Shift+D dashboard") << kD << CtrlShift << true << "dashboard";
        QTest::newRow("Ctrl+Shift+N worktree session") << kN << CtrlShift << true << "worktree";
        QTest::newRow("Ctrl+Shift+\\ sidebar") << kBackslash << CtrlShift << true << "sidebar";
        QTest::newRow("Ctrl+Shift+= zoom in") << kEqual << CtrlShift << true << "zoomIn";
        // Zooming in matches with and without Alt, while resetting needs Alt: the next rows show
        // that Ctrl+Shift+0 alone is left to the terminal.
        QTest::newRow("Ctrl+Shift+Alt+= zooms in too") << kEqual << CtrlShiftAlt << true << "zoomIn";
        QTest::newRow("Ctrl+Shift+- zoom out") << kMinus << CtrlShift << true << "zoomOut";
        QTest::newRow("Ctrl+Shift+Alt+0 resets") << k0 << CtrlShiftAlt << true << "zoomReset";
        QTest::newRow("Ctrl+Shift+0 is nothing") << k0 << CtrlShift << false << "";
        // The digit is turned into a zero-based ordinal: 1 gives 0, 5 gives 4 and 9 gives 8.
        QTest::newRow("Ctrl+Shift+1 first tab") << k1 << CtrlShift << true << "switch:0";
        QTest::newRow("Ctrl+Shift+5 ordinal 4") << k5 << CtrlShift << true << "switch:4";
        QTest::newRow("Ctrl+Shift+9 ordinal 8") << k9 << CtrlShift << true << "switch:8";
        QTest::newRow("Ctrl+Shift+Alt+1 is nothing") << k1 << CtrlShiftAlt << false << "";
        QTest::newRow("Ctrl+Shift+Alt+T second agent") << kT << CtrlShiftAlt << true << "secondAgent";
        QTest::newRow("Ctrl+Shift+Alt+O crown session") << kO << CtrlShiftAlt << true << "orchestrator";
        QTest::newRow("Ctrl+Shift+Alt+A quick workspace") << kA << CtrlShiftAlt << true << "quickWorkspace";
        QTest::newRow("Ctrl+Shift+A is nothing") << kA << CtrlShift << false << "";
        // Num Lock adds 0x10, so the state is 0x15 instead of 0x5 and still has to match. Caps
        // Lock (0x7) and Super (0x45) in the next two rows must prevent the match.
        QTest::newRow("Num Lock on still matches") << kT << (CtrlShift | NumLock) << true << "newSession";
        QTest::newRow("Caps Lock on: no shortcut") << kT << (CtrlShift | Lock) << false << "";
        QTest::newRow("Super held: no shortcut") << kT << (CtrlShift | Super) << false << "";
        QTest::newRow("Ctrl+T goes to the terminal") << kT << Control << false << "";
        QTest::newRow("Alt+T goes to the terminal") << kT << Alt << false << "";
    }
    void table()
    {
        QFETCH(quint32, scanCode);
        QFETCH(quint32, state);
        QFETCH(bool, consumed);
        QFETCH(QString, call);
        Recorder recorder;
        // The return value and the log are checked apart, because a key can be swallowed without
        // any callback having run.
        QCOMPARE(recorder.press(scanCode, state), consumed);
        // No call is expected as an empty list; a list holding one empty string would not compare
        // equal to it.
        QCOMPARE(recorder.calls, call.isEmpty() ? QStringList() : QStringList{call});
    }

    // The tab keys of Linux tabbed programs, by Qt key: the same keys on every layout.
    void tabKeys_data()
    {
        QTest::addColumn<int>("qtKey");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("call");
        QTest::newRow("Ctrl+PgDn next") << int(Qt::Key_PageDown) << int(Qt::ControlModifier) << "nextTab";
        QTest::newRow("Ctrl+Tab next") << int(Qt::Key_Tab) << int(Qt::ControlModifier) << "nextTab";
        QTest::newRow("Ctrl+PgUp previous") << int(Qt::Key_PageUp) << int(Qt::ControlModifier) << "previousTab";
        // Qt reports Shift+Tab as Key_Backtab and not as Key_Tab with Shift, so the backward chord
        // needs that key code.
        QTest::newRow("Ctrl+Shift+Tab previous")
            << int(Qt::Key_Backtab) << int(Qt::ControlModifier | Qt::ShiftModifier) << "previousTab";
        // From here on the rows hold near misses: the right key with Shift, with no modifier or
        // with an extra Alt has to pass through.
        QTest::newRow("Shift+PgUp scrolls the terminal") << int(Qt::Key_PageUp) << int(Qt::ShiftModifier) << "";
        QTest::newRow("PgDn alone") << int(Qt::Key_PageDown) << 0 << "";
        QTest::newRow("Tab alone") << int(Qt::Key_Tab) << 0 << "";
        QTest::newRow("Ctrl+Alt+PgDn") << int(Qt::Key_PageDown) << int(Qt::ControlModifier | Qt::AltModifier) << "";
    }
    void tabKeys()
    {
        QFETCH(int, qtKey);
        QFETCH(int, modifiers);
        QFETCH(QString, call);
        Recorder recorder;
        QWidget window;
        // Scan code and native state are 0 here, the reverse of Recorder::press, so only the Qt
        // key and the Qt modifiers can produce the match.
        const bool consumed = recorder.manager.handleKeyPress(
            KeyMapper::KeyInput{0, 0, qtKey, Qt::KeyboardModifiers(modifiers), false}, &window);
        QCOMPARE(consumed, !call.isEmpty());
        QCOMPARE(recorder.calls, call.isEmpty() ? QStringList() : QStringList{call});
    }

    // A matching key with no callback set is still swallowed; outside a project window
    // (settings, palette, launcher) nothing is.
    void unsetCallbacksAndOtherWindows()
    {
        Recorder recorder;
        // Clearing one std::function leaves the key in the table, and press() must still return
        // true for it.
        recorder.manager.onCommandPalette = nullptr;
        QVERIFY(recorder.press(kK, CtrlShift));
        QVERIFY(recorder.calls.isEmpty());

        QWidget project, other;
        // Replaces the predicate from the constructor, which accepted each window. From here
        // press() would no longer match, as its local widget is not the project, so the manager is
        // called directly.
        recorder.manager.isShortcutWindow = [&project](const QWidget *window) { return window == &project; };
        QVERIFY(!recorder.manager.handleKeyPress(KeyMapper::KeyInput{kT, CtrlShift, 0, {}, false}, &other));
        QVERIFY(recorder.calls.isEmpty());
        QVERIFY(recorder.manager.handleKeyPress(KeyMapper::KeyInput{kT, CtrlShift, 0, {}, false}, &project));
        QCOMPARE(recorder.calls, QStringList{"newSession"});
    }

    // Through the application filter: a shortcut claims the override (so no menu takes
    // it) and never reaches the focused widget; other keys reach it untouched.
    void filterSwallowsOnlyShortcuts()
    {
        // Declared before the recorder and therefore destroyed after it, so the manager never
        // outlives the window it compares against.
        KeySink sink;
        Recorder recorder(&sink);
        recorder.manager.install();
        recorder.manager.install(); // a second install adds no second filter

        QVERIFY(sendPress(&sink, Qt::Key_T, kT, CtrlShift));
        QCOMPARE(recorder.calls, QStringList{"newSession"});
        QCOMPARE(sink.presses, 0);
        // The filter answers the override itself, before the widget's event() sees it.
        QCOMPARE(sink.overrides, 0);

        // Ctrl+C belongs to the terminal: the override stays unclaimed, the press arrives and the
        // log does not grow.
        QVERIFY(!sendPress(&sink, Qt::Key_C, xkb(46), Control));
        QCOMPARE(sink.presses, 1);
        QCOMPARE(recorder.calls, QStringList{"newSession"});

        KeySink elsewhere; // not a project window
        QVERIFY(!sendPress(&elsewhere, Qt::Key_T, kT, CtrlShift));
        QCOMPARE(elsewhere.presses, 1);
        QCOMPARE(recorder.calls, QStringList{"newSession"});
    }

    // Held Ctrl+Shift+Alt+V starts dictation once however long it repeats; letting go of
    // V changes nothing; letting go of a modifier ends it.
    void pushToTalk_data()
    {
        // Each row lets go of a different modifier of the chord, since any of the three has to end
        // dictation.
        QTest::addColumn<int>("releasedKey");
        QTest::addColumn<quint32>("releasedScanCode");
        QTest::newRow("Shift released") << int(Qt::Key_Shift) << xkb(42);
        QTest::newRow("Ctrl released") << int(Qt::Key_Control) << xkb(29);
        QTest::newRow("Alt released") << int(Qt::Key_Alt) << xkb(56);
    }
    void pushToTalk()
    {
        QFETCH(int, releasedKey);
        QFETCH(quint32, releasedScanCode);
        KeySink sink;
        Recorder recorder(&sink);
        recorder.manager.install();

        // The first press is a fresh one and the five after it are marked as auto-repeat, as when
        // a key is held down. One "start" has to come of all six.
        sendPress(&sink, Qt::Key_V, kV, CtrlShiftAlt);
        for (int i = 0; i < 5; ++i)
            sendPress(&sink, Qt::Key_V, kV, CtrlShiftAlt, true);
        QCOMPARE(recorder.calls, QStringList{"start"});
        QCOMPARE(sink.presses, 0);

        // A fresh press while listening (V let go and pressed again) starts nothing new.
        sendRelease(&sink, Qt::Key_V, kV, CtrlShiftAlt);
        sendPress(&sink, Qt::Key_V, kV, CtrlShiftAlt);
        QCOMPARE(recorder.calls, QStringList{"start"});
        QVERIFY(recorder.listening);

        // The state still has all three modifier bits, so the release must be recognised by its
        // key and not by a missing bit in the state.
        sendRelease(&sink, releasedKey, releasedScanCode, CtrlShiftAlt);
        QCOMPARE(recorder.calls, (QStringList{"start", "stop"}));
        QVERIFY(!recorder.listening);

        // Releasing a modifier with nothing listening does nothing.
        sendRelease(&sink, Qt::Key_Shift, xkb(42), CtrlShift);
        QCOMPARE(recorder.calls, (QStringList{"start", "stop"}));
    }

    // The real bindings act on the key project window: tab switching by ordinal (past the
    // end ignored), the sidebar, and no effect in the settings window.
    void windowBindings()
    {
        QRVNWindowController controller;
        SessionManager &manager = *controller.sessionManager();
        addHeadlessTab(manager, QStringLiteral("one"), QStringLiteral("claude"));
        addHeadlessTab(manager, QStringLiteral("two"), QStringLiteral("claude"));
        addHeadlessTab(manager, QStringLiteral("three"), QStringLiteral("claude"));
        QWidget *window = controller.window();
        window->show();
        window->activateWindow();
        // The bindings act on the key window, so the test waits until activation has taken effect
        // before it sends anything.
        QVERIFY(QTest::qWaitForWindowActive(window));
        QCOMPARE(QRVNWindowController::keyController(), &controller);
        // Keys go where a user's typing would go, to the focused widget, or to the window itself
        // when nothing has focus.
        QWidget *target = window->focusWidget() ? window->focusWidget() : window;

        sendPress(target, Qt::Key_1, k1, CtrlShift);
        QTRY_COMPARE(manager.activeSessionIndex(), qint64(0));
        sendPress(target, Qt::Key_2, xkb(3), CtrlShift);
        QTRY_COMPARE(manager.activeSessionIndex(), qint64(1));
        // Three sessions have the ordinals 0 to 2; the 5 key asks for ordinal 4, so the second tab
        // has to stay active.
        sendPress(target, Qt::Key_5, k5, CtrlShift);
        QCOMPARE(manager.activeSessionIndex(), qint64(1));

        // File tabs are tabs too: the digits count them after the sessions, in strip
        // order, and next and previous go round every tab.
        QRVNTerminalPane *pane = controller.terminalPane();
        const QString file = TestHome::makeDir(QStringLiteral("shortcut-files")) + QStringLiteral("/notes.txt");
        // The temporary QFile creates an empty file and closes it at the end of the statement.
        QFile(file).open(QIODevice::WriteOnly);
        pane->openFile(file);
        sendPress(target, Qt::Key_1, k1, CtrlShift);
        QTRY_VERIFY(!pane->selectedFile());
        QCOMPARE(manager.activeSessionIndex(), qint64(0));
        // The strip is now one, two, three, notes.txt, so the 4 key gives ordinal 3, which is the
        // file tab.
        sendPress(target, Qt::Key_4, xkb(5), CtrlShift);
        QTRY_COMPARE(pane->selectedFile(), std::optional<QString>(file));
        // The file is the last tab, so going forward wraps round to the first session.
        sendPress(target, Qt::Key_PageDown, xkb(117), Control);
        QTRY_VERIFY(!pane->selectedFile());
        QCOMPARE(manager.activeSessionIndex(), qint64(0));
        sendPress(target, Qt::Key_PageDown, xkb(117), Control);
        QTRY_COMPARE(manager.activeSessionIndex(), qint64(1));
        // Two steps back from the second session: Backtab leads to the first, and Ctrl+PgUp wraps
        // from there to the file at the end.
        sendPress(target, Qt::Key_Backtab, xkb(15), CtrlShift);
        sendPress(target, Qt::Key_PageUp, xkb(112), Control);
        QTRY_COMPARE(pane->selectedFile(), std::optional<QString>(file));
        sendPress(target, Qt::Key_Tab, xkb(15), Control);
        QTRY_VERIFY(!pane->selectedFile());
        QCOMPARE(manager.activeSessionIndex(), qint64(0));
        // With the file tab closed, the digits go on counting the sessions as before: 2 is index
        // 1.
        pane->requestCloseFile(file);
        sendPress(target, Qt::Key_2, xkb(3), CtrlShift);
        QTRY_COMPARE(manager.activeSessionIndex(), qint64(1));

        // Read beforehand, so the test checks a toggle and does not depend on how the sidebar
        // starts out.
        const bool sidebarHidden = controller.sidebar()->isHidden();
        sendPress(target, Qt::Key_Backslash, kBackslash, CtrlShift);
        QTRY_COMPARE(controller.sidebar()->isHidden(), !sidebarHidden);

        // Ctrl+Shift+Alt+A shows the quick workspace with its first shell, and hides it again.
        QVERIFY(controller.quickWorkspace()->isHidden());
        sendPress(target, Qt::Key_A, kA, CtrlShiftAlt);
        QTRY_VERIFY(!controller.quickWorkspace()->isHidden());
        QCOMPARE(controller.quickWorkspace()->tabNames(), QStringList{"shell 1"});
        sendPress(target, Qt::Key_A, kA, CtrlShiftAlt);
        QTRY_VERIFY(controller.quickWorkspace()->isHidden());
        // The second press only hid the panel, so its shell is ended here explicitly.
        controller.quickWorkspace()->terminateAllShells();

        // In the settings window the key goes on to the window's own widgets.
        KeySink settings;
        settings.show();
        settings.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&settings));
        // A new session would show in this count, so an equal count proves that the key did not
        // act on the project window in the background.
        const qsizetype before = manager.sessions().size();
        sendPress(&settings, Qt::Key_T, kT, CtrlShift);
        QCOMPARE(settings.presses, 1);
        QCOMPARE(manager.sessions().size(), before);
    }
};

QRVN_TEST(ShortcutManagerTest)
} // namespace TestFile_ShortcutManagerTest

#include "ShortcutManagerTest.moc"
