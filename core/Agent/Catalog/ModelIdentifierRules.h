#pragma once
// The character sets that model identifiers, efforts and display names from outside
// (the product manifest, the agents' caches, the Grok listing, Claude's files) must meet
// before they can reach a command line or be typed into a terminal.

#include <QString>
#include <QStringList>

#include <optional>

namespace ModelIdentifierRules {
// [A-Za-z0-9][A-Za-z0-9._:/@[]-]{0,127}
bool isAcceptableModelID(const QString &id);
// [A-Za-z0-9][A-Za-z0-9_-]{0,31}
bool isAcceptableEffort(const QString &effort);
// The text without control characters (C0, DEL, C1 and the Unicode format controls
// that can reorder what is shown).
QString cleanDisplayName(const QString &name);
// The acceptable efforts in order; absent when none is left.
std::optional<QStringList> acceptableEfforts(const QStringList &efforts);
// Spaces and tabs only, from both ends: other white space is part of the text.
QString trimSpacesAndTabs(const QString &text);
}
