#pragma once
// Our drawings of the symbols the windows show beside commands, rows and buttons
// (magnifying glass, folders, gear, eye, sidebars, branch arrows, plus, info, microphone, check mark, ...), as filled
// outlines on a unit square with y down. AgentIcons::symbol looks here after its own.

#include <QPainterPath>
#include <QString>

#include <optional>

namespace SymbolPaths {
std::optional<QPainterPath> windowSymbol(const QString &name);
// The drawing helpers, for symbols drawn elsewhere: a line drawing as a filled outline of
// round caps and joins, and a disc of radius 0.46 with `holes` cut out of it.
QPainterPath strokedOutline(const QPainterPath &lines, qreal width);
QPainterPath discWithHoles(const QPainterPath &holes);
}
