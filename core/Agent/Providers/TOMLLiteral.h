#pragma once
// Renders texts as TOML basic strings (and lists of them as arrays) for the configuration
// overrides and fragments handed to agent tools. The escaping is JSON's, which every TOML
// parser accepts, so the same text is valid JSON too.

#include <QString>
#include <QStringList>

namespace TOMLLiteral {
// "text" with quote, backslash and control characters escaped; "/" and non-ASCII kept.
QString string(const QString &text);
// ["a","b"]: a compact JSON array of strings, which is also a TOML array.
QString array(const QStringList &texts);
}
