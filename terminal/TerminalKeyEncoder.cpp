/*
 * Turns a key or a typed character, with its modifiers, into the bytes sent to the program.
 * Nothing is stored between calls: the modes that matter come in as arguments. Named keys become a
 * letter sequence, a numbered sequence ending in a tilde, or a short fixed string, while
 * characters are folded to control codes where Control asks for it and are otherwise sent as
 * UTF-8. Alt is a parameter inside the sequences but a leading escape byte on the rest.
 */
#include "TerminalKeyEncoder.h"

#include "TerminalEngine.h"

#include <QString>

namespace {
// xterm's modifier parameter: 1 + shift + 2 alt + 4 control.
QByteArray modifierParameter(int modifiers)
{
    // The mask drops unknown bits. Shift with Control is 1 + 5 = 6, so Up with both is sent as
    // "\x1b[1;6A".
    return QByteArray::number(1 + (modifiers & 7));
}

// Cursor and F1-F4 keys: SS3 x or CSI x plain, CSI 1;m x with modifiers.
QByteArray letterKey(char letter, int modifiers, bool ss3)
{
    // Any modifier forces the CSI form even where ss3 is set, since the SS3 form here has no place
    // for a parameter: F1 is "\x1bOP", Shift-F1 "\x1b[1;2P".
    if (modifiers & 7)
        return "\x1b[1;" + modifierParameter(modifiers) + letter;
    return QByteArray(ss3 ? "\x1bO" : "\x1b[") + letter;
}

// Editing keys and F5-F12: CSI n ~, CSI n;m ~ with modifiers.
QByteArray tildeKey(int number, int modifiers)
{
    // F5 alone gives "\x1b[15~", with Control "\x1b[15;5~".
    QByteArray out = "\x1b[" + QByteArray::number(number);
    if (modifiers & 7)
        out += ';' + modifierParameter(modifiers);
    return out + '~';
}

QByteArray withAlt(QByteArray bytes, int modifiers)
{
    return (modifiers & TerminalModifier::alt) ? "\x1b" + bytes : bytes;
}
}

QByteArray TerminalKeyEncoder::key(TerminalKey key, int modifiers, bool applicationCursor, bool newlineMode)
{
    switch (key) {
    case TerminalKey::enter:
        return withAlt(newlineMode ? "\r\n" : "\r", modifiers);
    case TerminalKey::tab:
        // Returns before Alt is looked at, so Alt-Shift-Tab sends the same bytes as Shift-Tab.
        if (modifiers & TerminalModifier::shift)
            return "\x1b[Z";
        return withAlt("\t", modifiers);
    case TerminalKey::backspace:
        return withAlt((modifiers & TerminalModifier::control) ? "\x08" : "\x7f", modifiers);
    case TerminalKey::escape:
        return withAlt("\x1b", modifiers);
    case TerminalKey::up: return letterKey('A', modifiers, applicationCursor);
    case TerminalKey::down: return letterKey('B', modifiers, applicationCursor);
    case TerminalKey::right: return letterKey('C', modifiers, applicationCursor);
    case TerminalKey::left: return letterKey('D', modifiers, applicationCursor);
    case TerminalKey::home: return letterKey('H', modifiers, applicationCursor);
    case TerminalKey::end: return letterKey('F', modifiers, applicationCursor);
    case TerminalKey::insert: return tildeKey(2, modifiers);
    case TerminalKey::deleteKey: return tildeKey(3, modifiers);
    case TerminalKey::pageUp: return tildeKey(5, modifiers);
    case TerminalKey::pageDown: return tildeKey(6, modifiers);
    // F1 to F4 pass true, so application cursor mode has no effect on them.
    case TerminalKey::f1: return letterKey('P', modifiers, true);
    case TerminalKey::f2: return letterKey('Q', modifiers, true);
    case TerminalKey::f3: return letterKey('R', modifiers, true);
    case TerminalKey::f4: return letterKey('S', modifiers, true);
    // The numbers skip 16 and 22, so they cannot be computed from the key's number.
    case TerminalKey::f5: return tildeKey(15, modifiers);
    case TerminalKey::f6: return tildeKey(17, modifiers);
    case TerminalKey::f7: return tildeKey(18, modifiers);
    case TerminalKey::f8: return tildeKey(19, modifiers);
    case TerminalKey::f9: return tildeKey(20, modifiers);
    case TerminalKey::f10: return tildeKey(21, modifiers);
    case TerminalKey::f11: return tildeKey(23, modifiers);
    case TerminalKey::f12: return tildeKey(24, modifiers);
    }
    // Every enumerator returns above; only a value outside the enum gets here, and gives no bytes.
    return {};
}

QByteArray TerminalKeyEncoder::character(char32_t character, int modifiers)
{
    QByteArray bytes;
    // For example, 'c' (0x63) and 'C' (0x43) both give 0x03, and '6' gives 3 + 0x1b = 0x1e. Shift
    // is not consulted: it shows only in the character passed in.
    if (modifiers & TerminalModifier::control) {
        // Control folds @ to ~ onto C0 (letters of either case, @[\]^_ and `{|}~); Ctrl-Space
        // is NUL and Ctrl-? DEL. The digits 2 to 8 and the slash give what X gives every
        // terminal for them: Ctrl-6 is vim's Ctrl-^, Ctrl-/ readline's undo.
        if (character >= '@' && character <= '~')
            bytes = QByteArray(1, char(character & 0x1f));
        else if (character == ' ' || character == '2')
            bytes = QByteArray(1, '\0');
        else if (character >= '3' && character <= '7')
            bytes = QByteArray(1, char(character - '3' + 0x1b));
        else if (character == '8' || character == '?')
            bytes = QByteArray(1, '\x7f');
        else if (character == '/')
            bytes = QByteArray(1, '\x1f');
    }
    // Control without a mapping falls through to the plain character, so Ctrl-1 sends "1". The NUL
    // of Ctrl-Space is an array of one byte, not an empty one, and is kept.
    if (bytes.isEmpty())
        bytes = QString::fromUcs4(&character, 1).toUtf8();
    return withAlt(bytes, modifiers);
}
