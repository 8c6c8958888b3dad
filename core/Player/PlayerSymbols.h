#pragma once
// Our drawings of the player's symbols (pause disc, 15-second jumps, history clock,
// speaker) as filled outlines on a unit square with y down, and the player's icons made
// from them or from the window symbols.

#include <QIcon>
#include <QPainterPath>

#include <optional>

class QColor;
class QString;

namespace PlayerSymbols {
std::optional<QPainterPath> symbol(const QString &name);
// The symbol in `tint` filling a square of `side` points; a null icon for an unknown one.
QIcon icon(const QString &name, const QColor &tint, int side);
}
