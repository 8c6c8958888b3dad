#pragma once
// The one base64 reader of the host: standard alphabet with padding, nothing else. Qt's
// own decoder takes a text without its padding; a client's bytes must not be guessed at.

#include <QByteArray>
#include <QString>

#include <optional>

namespace HostBase64 {
// The bytes, or none when the text is not standard padded base64 (line breaks, blanks,
// the URL alphabet and missing padding all fail). An empty text is no bytes.
std::optional<QByteArray> decode(const QString &text);
// Standard base64 with padding and without line breaks.
QString encode(const QByteArray &bytes);
}
