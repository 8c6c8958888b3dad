#pragma once
// Strict UTF-8 decoding for files and tool output whose text is only trusted whole:
// one invalid sequence makes the answer absent rather than quietly altered.

#include <QByteArrayView>
#include <QString>

#include <optional>

namespace Utf8 {
std::optional<QString> decodeStrict(QByteArrayView bytes);
// The strictly decoded text with surrounding white space trimmed; absent when empty.
std::optional<QString> trimmedLine(QByteArrayView bytes);
}
