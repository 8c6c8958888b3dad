#pragma once
// The name of a tab created without one: the owner's preferred names first, then a free
// name from the built-in list at random, then a numbered name.

#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace SessionNamer {
using RandomPick = std::function<std::optional<QString>(const QStringList &candidates)>;

const QStringList &bylinaNames();
// A uniformly random element, none for an empty list.
std::optional<QString> systemRandomPick(const QStringList &candidates);

// taken: every tab name of the window, hidden ones included; ordinal: tabs + 1.
QString next(const QSet<QString> &taken, qint64 ordinal, const QStringList &priority,
             const RandomPick &randomPick = systemRandomPick);
}
