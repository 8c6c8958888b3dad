#pragma once
// The build number a build carries, read as the web service expects it: a base-10
// integer (an optional sign, then ASCII digits only) below 2,147,483,648.

#include <QString>

#include <optional>

namespace BuildNumber {
// None for an empty text, any other character, an overflow, or 2,147,483,648 and above.
std::optional<qint64> parse(const QString &text);
// This build's number as configured; empty when it has none.
QString text();
}
