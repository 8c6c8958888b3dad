#pragma once
// Linux keys for the shortcuts that were designed for a Command key: Command is
// Ctrl+Shift (so Ctrl-C, Ctrl-W and friends still reach terminal programs), Command with
// Shift or Option is Ctrl+Shift+Alt, Option is Alt. Keys are physical positions named by
// the ANSI virtual key codes the shortcut tables use, so bindings stay on the same keys
// under any layout.

#include <QFlags>
#include <QString>

#include <optional>

class QKeyEvent;

namespace KeyMapper {
enum class Modifier { command = 0x1, shift = 0x2, option = 0x4, control = 0x8 };
Q_DECLARE_FLAGS(Modifiers, Modifier)

// The physical modifier chords a Linux keyboard can send for a shortcut.
enum class Chord {
    command,            // Ctrl+Shift
    commandShiftOption, // Ctrl+Shift+Alt: Command+Shift and Command+Option alike
    option,             // Alt
};

// What a key event carries, so tests can give explicit scan codes and modifier bits.
struct KeyInput
{
    quint32 nativeScanCode = 0;  // xkb key code (evdev + 8); 0 where the platform has none
    quint32 nativeModifiers = 0; // X11 state bits; read only with a scan code
    int qtKey = 0;               // Qt::Key, the fallback without a scan code
    Qt::KeyboardModifiers qtModifiers;
    bool autoRepeat = false;
};
KeyInput input(const QKeyEvent &event);

struct KeyPress
{
    int keyCode = -1; // ANSI virtual key code of the key's position
    Chord chord = Chord::command;
    bool autoRepeat = false;
};

// The pressed key and its chord; none when the chord is none of the three, when Caps
// Lock, Super or AltGr is on or held, or when the key has no virtual key code. Num Lock
// is ignored.
std::optional<KeyPress> map(const KeyInput &input);

// Whether a pressed chord stands for a table's modifier set (exactly).
bool chordMatches(Chord chord, Modifiers modifiers);

// The virtual key code of an xkb key code, or of a Qt key (US layout, shifted symbols
// mapped back to their key: '!' is 1, '+' is =, '|' is \).
std::optional<int> keyCodeForScanCode(quint32 xkbKeyCode);
std::optional<int> keyCodeForQtKey(int qtKey);

// A key equivalent spelt the Linux way for menus, tooltips and texts: "Ctrl+Shift+T",
// "Ctrl+Shift+Alt+O", "Alt+A". Letters are upper-cased.
QString spell(Modifiers modifiers, const QString &key);
}

Q_DECLARE_OPERATORS_FOR_FLAGS(KeyMapper::Modifiers)
