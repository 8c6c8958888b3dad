#pragma once
// The row menus of the file tree and the sidebar carry what an item acts on in the
// item's data; an item that acts on a path carries the path's text and nothing else, so
// an item whose data is of another kind does nothing.

#include <QString>
#include <QVariant>

#include <optional>

namespace MenuPayload {
std::optional<QString> path(const QVariant &value);
// Puts the item's path on the clipboard as its only content; a payload that is no path
// leaves the clipboard alone.
void copyPath(const QVariant &value);
}
