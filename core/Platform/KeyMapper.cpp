#include "Platform/KeyMapper.h"

#include <QHash>
#include <QKeyEvent>

namespace KeyMapper {
namespace {
// X11 state bits as xcb reports them with every key event.
constexpr quint32 kShift = 0x1, kLock = 0x2, kControl = 0x4, kMod1Alt = 0x8, kMod2NumLock = 0x10,
                  kMod4Super = 0x40, kMod5AltGr = 0x80;

// ANSI virtual key code -> Linux evdev code of the key at the same position.
const QHash<int, int> &evdevByKeyCode()
{
    static const QHash<int, int> table{
        {0, 30},  {1, 31},  {2, 32},  {3, 33},  {4, 35},  {5, 34},  {6, 44},  {7, 45},  {8, 46},  {9, 47},
        {11, 48}, {12, 16}, {13, 17}, {14, 18}, {15, 19}, {16, 21}, {17, 20}, {18, 2},  {19, 3},  {20, 4},
        {21, 5},  {22, 7},  {23, 6},  {24, 13}, {25, 10}, {26, 8},  {27, 12}, {28, 9},  {29, 11}, {30, 27},
        {31, 24}, {32, 22}, {33, 26}, {34, 23}, {35, 25}, {36, 28}, {37, 38}, {38, 36}, {39, 40}, {40, 37},
        {41, 39}, {42, 43}, {43, 51}, {44, 53}, {45, 49}, {46, 50}, {47, 52}, {48, 15}, {49, 57}, {50, 41},
        {51, 14}, {53, 1},
    };
    return table;
}

const QHash<int, int> &keyCodeByEvdev()
{
    static const QHash<int, int> table = [] {
        QHash<int, int> inverse;
        for (auto it = evdevByKeyCode().cbegin(); it != evdevByKeyCode().cend(); ++it)
            inverse.insert(it.value(), it.key());
        return inverse;
    }();
    return table;
}

const QHash<int, int> &keyCodeByQtKey()
{
    static const QHash<int, int> table{
        {Qt::Key_A, 0},  {Qt::Key_S, 1},  {Qt::Key_D, 2},  {Qt::Key_F, 3},  {Qt::Key_H, 4},
        {Qt::Key_G, 5},  {Qt::Key_Z, 6},  {Qt::Key_X, 7},  {Qt::Key_C, 8},  {Qt::Key_V, 9},
        {Qt::Key_B, 11}, {Qt::Key_Q, 12}, {Qt::Key_W, 13}, {Qt::Key_E, 14}, {Qt::Key_R, 15},
        {Qt::Key_Y, 16}, {Qt::Key_T, 17}, {Qt::Key_O, 31}, {Qt::Key_U, 32}, {Qt::Key_I, 34},
        {Qt::Key_P, 35}, {Qt::Key_L, 37}, {Qt::Key_J, 38}, {Qt::Key_K, 40}, {Qt::Key_N, 45},
        {Qt::Key_M, 46},
        {Qt::Key_1, 18}, {Qt::Key_Exclam, 18},      {Qt::Key_2, 19}, {Qt::Key_At, 19},
        {Qt::Key_3, 20}, {Qt::Key_NumberSign, 20},  {Qt::Key_4, 21}, {Qt::Key_Dollar, 21},
        {Qt::Key_5, 23}, {Qt::Key_Percent, 23},     {Qt::Key_6, 22}, {Qt::Key_AsciiCircum, 22},
        {Qt::Key_7, 26}, {Qt::Key_Ampersand, 26},   {Qt::Key_8, 28}, {Qt::Key_Asterisk, 28},
        {Qt::Key_9, 25}, {Qt::Key_ParenLeft, 25},   {Qt::Key_0, 29}, {Qt::Key_ParenRight, 29},
        {Qt::Key_Equal, 24}, {Qt::Key_Plus, 24},    {Qt::Key_Minus, 27}, {Qt::Key_Underscore, 27},
        {Qt::Key_BracketRight, 30}, {Qt::Key_BraceRight, 30}, {Qt::Key_BracketLeft, 33}, {Qt::Key_BraceLeft, 33},
        {Qt::Key_Apostrophe, 39}, {Qt::Key_QuoteDbl, 39}, {Qt::Key_Semicolon, 41}, {Qt::Key_Colon, 41},
        {Qt::Key_Backslash, 42}, {Qt::Key_Bar, 42}, {Qt::Key_Comma, 43}, {Qt::Key_Less, 43},
        {Qt::Key_Slash, 44}, {Qt::Key_Question, 44}, {Qt::Key_Period, 47}, {Qt::Key_Greater, 47},
        {Qt::Key_QuoteLeft, 50}, {Qt::Key_AsciiTilde, 50},
        {Qt::Key_Return, 36}, {Qt::Key_Enter, 36}, {Qt::Key_Tab, 48}, {Qt::Key_Backtab, 48},
        {Qt::Key_Space, 49}, {Qt::Key_Backspace, 51}, {Qt::Key_Escape, 53},
    };
    return table;
}

struct Held
{
    bool control = false, shift = false, alt = false, blocked = false;
};

Held held(const KeyInput &input)
{
    Held h;
    if (input.nativeScanCode != 0) {
        const quint32 bits = input.nativeModifiers & ~kMod2NumLock;
        h.control = bits & kControl;
        h.shift = bits & kShift;
        h.alt = bits & kMod1Alt;
        h.blocked = bits & (kLock | kMod4Super | kMod5AltGr);
        return h;
    }
    // Without a native event (offscreen, synthetic events) Caps Lock cannot be seen.
    const Qt::KeyboardModifiers mods = input.qtModifiers & ~Qt::KeypadModifier;
    h.control = mods & Qt::ControlModifier;
    h.shift = mods & Qt::ShiftModifier;
    h.alt = mods & Qt::AltModifier;
    h.blocked = mods & (Qt::MetaModifier | Qt::GroupSwitchModifier);
    return h;
}
}

KeyInput input(const QKeyEvent &event)
{
    return KeyInput{event.nativeScanCode(), event.nativeModifiers(), event.key(), event.modifiers(),
                    event.isAutoRepeat()};
}

std::optional<int> keyCodeForScanCode(quint32 xkbKeyCode)
{
    if (xkbKeyCode < 8)
        return std::nullopt;
    const auto it = keyCodeByEvdev().constFind(int(xkbKeyCode - 8));
    if (it == keyCodeByEvdev().cend())
        return std::nullopt;
    return it.value();
}

std::optional<int> keyCodeForQtKey(int qtKey)
{
    const auto it = keyCodeByQtKey().constFind(qtKey);
    if (it == keyCodeByQtKey().cend())
        return std::nullopt;
    return it.value();
}

std::optional<KeyPress> map(const KeyInput &input)
{
    const Held h = held(input);
    if (h.blocked)
        return std::nullopt;
    std::optional<Chord> chord;
    if (h.control && h.shift && h.alt)
        chord = Chord::commandShiftOption;
    else if (h.control && h.shift && !h.alt)
        chord = Chord::command;
    else if (h.alt && !h.control && !h.shift)
        chord = Chord::option;
    if (!chord)
        return std::nullopt;
    const std::optional<int> code =
        input.nativeScanCode != 0 ? keyCodeForScanCode(input.nativeScanCode) : keyCodeForQtKey(input.qtKey);
    if (!code)
        return std::nullopt;
    return KeyPress{*code, *chord, input.autoRepeat};
}

bool chordMatches(Chord chord, Modifiers modifiers)
{
    switch (chord) {
    case Chord::command:
        return modifiers == Modifiers(Modifier::command);
    case Chord::commandShiftOption:
        return modifiers == (Modifier::command | Modifier::shift) || modifiers == (Modifier::command | Modifier::option);
    case Chord::option:
        return modifiers == Modifiers(Modifier::option);
    }
    return false;
}

QString spell(Modifiers modifiers, const QString &key)
{
    bool control = modifiers & Modifier::control, shift = modifiers & Modifier::shift,
         alt = modifiers & Modifier::option;
    if (modifiers & Modifier::command) {
        // Command+Shift and Command+Option both become the third modifier, Alt.
        alt = shift || alt;
        control = shift = true;
    }
    QStringList parts;
    if (control)
        parts << QStringLiteral("Ctrl");
    if (shift)
        parts << QStringLiteral("Shift");
    if (alt)
        parts << QStringLiteral("Alt");
    parts << key.toUpper();
    return parts.join(QLatin1Char('+'));
}
}
