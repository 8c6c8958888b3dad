#pragma once
// The one-line description a command or skill file gives in its front matter: the
// "description" value between a first line "---" and the next, plain, quoted or as a
// literal ("|") or folded (">") block. Not a YAML reader: no escapes, no nesting.

#include <QString>

#include <optional>

namespace FrontMatterParser {
// None without front matter, without a closing "---" line or without the key.
std::optional<QString> description(const QString &text);
}
