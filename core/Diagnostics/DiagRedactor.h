#pragma once
// The cleaning every diagnostics text passes before it is stored or uploaded: terminal
// escapes and control characters go, home folders are hidden, secret-looking values
// become "<redacted>" and lengths are capped. Pure functions, safe on any thread.

#include <QString>

#include <optional>

namespace DiagRedactor {
// The current user's home folder without a trailing slash, read once per process.
const QString &home();

// Lower-case ASCII identifier ([a-z0-9_], at most 64 characters), or fallback when empty.
QString identifier(const QString &text, const QString &fallback);
QString stripControls(const QString &text, bool keepNewlines);
QString redactHome(const QString &text, const QString &home);
// The one entry point for free text. maxLength counts user-perceived characters
// (grapheme clusters); an absent maxLength keeps the whole text.
QString clean(const QString &text, const QString &home, bool keepNewlines,
              std::optional<int> maxLength);

// Number of grapheme clusters in text.
qsizetype characterCount(const QString &text);
}
