#pragma once
// The family name of a Claude model identifier ("claude-opus-4-1-20250805" -> "opus"),
// so full identifiers from transcripts match the short names the pickers offer.

#include <QString>

// The identifier in lower case, or the first of "fable", "opus", "haiku", "sonnet" that
// the lower-case form contains. The empty identifier gives the empty text.
QString shortModelName(const QString &identifier);
