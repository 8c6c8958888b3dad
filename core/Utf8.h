#pragma once
// Strict UTF-8 decoding for files and tool output whose text is only trusted whole:
// one invalid sequence makes the answer absent rather than quietly altered.

#include <QByteArrayView>
#include <QString>

#include <optional>

namespace Utf8 {
std::optional<QString> decodeStrict(QByteArrayView bytes);
// How many bytes at the end begin a character and stop before its last byte, as a writer
// caught mid-character leaves them; 0 when the end is whole or no character could start so.
qsizetype cutCharacterLength(QByteArrayView bytes);
// The strictly decoded text with surrounding white space trimmed; absent when empty.
std::optional<QString> trimmedLine(QByteArrayView bytes);
// A path git printed on a line of its own: the strictly decoded text without that line's
// final line feed, blanks and inner line breaks kept (they are the folder's own name);
// absent when empty.
std::optional<QString> printedPath(QByteArrayView bytes);
}
