/*
 * Checks KeyMapper on hand-built input, with no window and no real key events. Most of the tables
 * go through KeyMapper::map, by two routes: a non-zero scan code with native state bits, and a
 * zero scan code with a Qt key and Qt modifiers. The remaining tables cover how a mapped chord is
 * matched against a set of modifiers, and how such a set is spelt for the user. Qt Test fills each
 * table from the method ending in _data, then runs the method of the same name once per row.
 */
#include "Platform/KeyMapper.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_KeyMapperTest {
using KeyMapper::Chord;
using KeyMapper::KeyInput;
using KeyMapper::Modifier;
using KeyMapper::Modifiers;


namespace {
// X11 state bits.
constexpr quint32 Shift = 0x1, Lock = 0x2, Control = 0x4, Alt = 0x8, NumLock = 0x10, Super = 0x40, AltGr = 0x80;
// X11 keycodes are the kernel's evdev codes plus 8, so evdev 20, the T position, is sent as scan
// code 28. The tables give evdev codes and add the offset here.
constexpr quint32 evdev(int code)
{
    return quint32(code + 8);
}
}

class KeyMapperTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // With a scan code the physical key decides, whatever symbol the layout puts there.
    void scanCodes_data()
    {
        QTest::addColumn<quint32>("scanCode");
        QTest::addColumn<quint32>("state");
        QTest::addColumn<int>("qtKey");
        QTest::addColumn<int>("keyCode"); // -1: no match
        QTest::addColumn<int>("chord");
        // The state here is 0x4 | 0x1 = 0x5. The Qt key is 0, so the result 17 can come from the
        // scan code alone.
        QTest::newRow("Ctrl+Shift+T is Command-T") << evdev(20) << (Control | Shift) << 0 << 17 << int(Chord::command);
        // The Qt key 0x41b is a Cyrillic letter that no Latin table would know. The row passes
        // only if the scan code is looked at first.
        QTest::newRow("Ctrl+Shift+K on a Cyrillic layout (Qt reports Л)")
            << evdev(37) << (Control | Shift) << 0x41b << 40 << int(Chord::command);
        // Ctrl+Shift already stands for Command, so Alt is the one key left for a further
        // modifier. The same chord therefore covers both Command-Shift and Command-Option, as this
        // row and the next show.
        QTest::newRow("Ctrl+Shift+Alt+O is Command-Shift-O")
            << evdev(24) << (Control | Shift | Alt) << 0 << 31 << int(Chord::commandShiftOption);
        QTest::newRow("Ctrl+Shift+Alt+A is Command-Option-A")
            << evdev(30) << (Control | Shift | Alt) << 0 << 0 << int(Chord::commandShiftOption);
        // Evdev numbers the 1 key as 2, so 6 is the 5 key. Its expected code 23 is higher than the
        // 22 of the 6 key, so codes cannot be worked out by counting up from 1.
        QTest::newRow("digits by position: 5 is 23, 6 is 22")
            << evdev(6) << (Control | Shift) << 0 << 23 << int(Chord::command);
        QTest::newRow("backslash") << evdev(43) << (Control | Shift) << 0 << 42 << int(Chord::command);
        QTest::newRow("equals") << evdev(13) << (Control | Shift) << 0 << 24 << int(Chord::command);
        // Num Lock sets its bit for as long as it is on, giving 0x15 here. That bit has to be
        // masked out before the state is compared, while Lock, Super and AltGr in the next rows
        // must still prevent a match.
        QTest::newRow("Num Lock is ignored") << evdev(20) << (Control | Shift | NumLock) << 0 << 17 << int(Chord::command);
        QTest::newRow("Caps Lock on: no match") << evdev(20) << (Control | Shift | Lock) << 0 << -1 << 0;
        QTest::newRow("Super held: no match") << evdev(20) << (Control | Shift | Super) << 0 << -1 << 0;
        QTest::newRow("AltGr held: no match") << evdev(20) << (Control | Shift | AltGr) << 0 << -1 << 0;
        QTest::newRow("Ctrl alone stays with the terminal") << evdev(46) << Control << 0 << -1 << 0;
        QTest::newRow("Shift alone types") << evdev(20) << Shift << 0 << -1 << 0;
        // The expected code is 0, which is a valid key code. That is why a missing match is
        // written as -1 and tested with keyCode >= 0.
        QTest::newRow("Alt+A is Option-A") << evdev(30) << Alt << 0 << 0 << int(Chord::option);
        QTest::newRow("Ctrl+Alt is no chord") << evdev(30) << (Control | Alt) << 0 << -1 << 0;
        QTest::newRow("a key with no code (F1)") << evdev(59) << (Control | Shift) << 0 << -1 << 0;
    }
    void scanCodes()
    {
        QFETCH(quint32, scanCode);
        QFETCH(quint32, state);
        QFETCH(int, qtKey);
        QFETCH(int, keyCode);
        QFETCH(int, chord);
        // The Qt modifiers are left empty, so a chord can only be recognised from the native state
        // bits.
        const auto press = KeyMapper::map(KeyInput{scanCode, state, qtKey, {}, false});
        // A mismatch returns from the test here, so the block below runs just for rows that expect
        // a match. The chord value 0 in the -1 rows is filler and is not compared.
        QCOMPARE(press.has_value(), keyCode >= 0);
        if (press) {
            QCOMPARE(press->keyCode, keyCode);
            QCOMPARE(int(press->chord), chord);
        }
    }

    // Without a scan code (offscreen, synthetic events) the Qt key stands in, with the
    // shifted US symbols mapped back to their keys.
    void qtKeyFallback_data()
    {
        QTest::addColumn<int>("qtKey");
        QTest::addColumn<int>("mods");
        QTest::addColumn<int>("keyCode");
        const int cmd = int(Qt::ControlModifier | Qt::ShiftModifier);
        QTest::newRow("T") << int(Qt::Key_T) << cmd << 17;
        // Shift is part of the chord, so Qt reports the shifted symbol: the 1 key arrives as
        // Key_Exclam and must still give the code of 1.
        QTest::newRow("! is 1") << int(Qt::Key_Exclam) << cmd << 18;
        QTest::newRow("+ is =") << int(Qt::Key_Plus) << cmd << 24;
        QTest::newRow("| is backslash") << int(Qt::Key_Bar) << cmd << 42;
        QTest::newRow(") is 0") << int(Qt::Key_ParenRight) << cmd << 29;
        QTest::newRow("_ is -") << int(Qt::Key_Underscore) << cmd << 27;
        QTest::newRow("keypad flag ignored") << int(Qt::Key_T) << int(cmd | Qt::KeypadModifier) << 17;
        QTest::newRow("Meta held: no match") << int(Qt::Key_T) << int(cmd | Qt::MetaModifier) << -1;
        QTest::newRow("unknown key") << int(Qt::Key_F5) << cmd << -1;
    }
    void qtKeyFallback()
    {
        QFETCH(int, qtKey);
        QFETCH(int, mods);
        QFETCH(int, keyCode);
        // Scan code 0 selects the fallback. The native state is 0 as well, so here the modifiers
        // have to come from the Qt flags.
        const auto press = KeyMapper::map(KeyInput{0, 0, qtKey, Qt::KeyboardModifiers(mods), false});
        QCOMPARE(press ? press->keyCode : -1, keyCode);
    }

    void chordsMatchTableModifiers_data()
    {
        QTest::addColumn<int>("chord");
        QTest::addColumn<Modifiers>("modifiers");
        QTest::addColumn<bool>("matches");
        // A streamed value must have exactly the column's type, so a single flag is wrapped in
        // Modifiers. Two flags joined with | already have it.
        QTest::newRow("command") << int(Chord::command) << Modifiers(Modifier::command) << true;
        QTest::newRow("command is not command-shift")
            << int(Chord::command) << (Modifier::command | Modifier::shift) << false;
        QTest::newRow("third modifier: command-shift")
            << int(Chord::commandShiftOption) << (Modifier::command | Modifier::shift) << true;
        QTest::newRow("third modifier: command-option")
            << int(Chord::commandShiftOption) << (Modifier::command | Modifier::option) << true;
        QTest::newRow("third modifier is not command alone")
            << int(Chord::commandShiftOption) << Modifiers(Modifier::command) << false;
        QTest::newRow("option") << int(Chord::option) << Modifiers(Modifier::option) << true;
    }
    void chordsMatchTableModifiers()
    {
        QFETCH(int, chord);
        QFETCH(Modifiers, modifiers);
        QFETCH(bool, matches);
        QCOMPARE(KeyMapper::chordMatches(Chord(chord), modifiers), matches);
    }

    void spelling_data()
    {
        QTest::addColumn<Modifiers>("modifiers");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("spelt");
        QTest::newRow("command") << Modifiers(Modifier::command) << "t" << "Ctrl+Shift+T";
        // Command uses up Ctrl and Shift, so an added shift or option is spelt Alt in both cases.
        // Two entries on one key that differ only in that modifier would read the same.
        QTest::newRow("command-shift") << (Modifier::command | Modifier::shift) << "o" << "Ctrl+Shift+Alt+O";
        QTest::newRow("command-option") << (Modifier::command | Modifier::option) << "a" << "Ctrl+Shift+Alt+A";
        QTest::newRow("option") << Modifiers(Modifier::option) << "a" << "Alt+A";
        QTest::newRow("symbol key") << Modifiers(Modifier::command) << "\\" << "Ctrl+Shift+\\";
    }
    void spelling()
    {
        QFETCH(Modifiers, modifiers);
        QFETCH(QString, key);
        QFETCH(QString, spelt);
        QCOMPARE(KeyMapper::spell(modifiers, key), spelt);
    }
};

QRVN_TEST(KeyMapperTest)
} // namespace TestFile_KeyMapperTest

#include "KeyMapperTest.moc"
