#pragma once
// Our drawings of the symbols the windows show beside commands, rows and buttons
// (magnifying glass, folders, gear, eye, sidebars, branch arrows, plus, info, microphone, check mark, ...), as filled
// outlines on a unit square with y down. AgentIcons::symbol looks here after its own.

#include <QPainterPath>
#include <QString>

#include <optional>

namespace SymbolPaths {
std::optional<QPainterPath> windowSymbol(const QString &name);
}
