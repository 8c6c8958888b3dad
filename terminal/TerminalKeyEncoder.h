#pragma once
// The bytes a program expects for a key or a typed character, in xterm's encoding
// (modifiers as the CSI 1;m form), given the modes the program switched on.

#include <QByteArray>

enum class TerminalKey;

namespace TerminalKeyEncoder {
// Modifiers: 1 shift, 2 alt, 4 control.
QByteArray key(TerminalKey key, int modifiers, bool applicationCursor, bool newlineMode);
QByteArray character(char32_t character, int modifiers);
}
