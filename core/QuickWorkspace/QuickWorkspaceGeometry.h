#pragma once
// The arithmetic of the quick workspace panel's place in its window, free of any view:
// the stored placement (anchored to the bottom-right corner), the rule that keeps the
// panel inside the window, the maximised frame, header and edge drags, the eight resize
// handles, and the stored record. Every rectangle here is in content coordinates with
// the origin at the bottom-left corner and y growing upwards; the panel converts to the
// widget's top-left coordinates in one place.

#include <QByteArray>
#include <QRectF>
#include <QSizeF>

#include <optional>

namespace QuickWorkspaceGeometry {
struct Placement
{
    double offsetRight = 24;  // content width - panel max x
    double offsetBottom = 16; // panel min y - status bar height
    double width = 920;
    double height = 560;
    bool operator==(const Placement &) const = default;
};
inline constexpr Placement defaultPlacement{};

enum Edge : int { left = 1, right = 2, top = 4, bottom = 8 };
using Edges = int;
inline constexpr Edges topLeft = top | left, topRight = top | right, bottomLeft = bottom | left,
                       bottomRight = bottom | right;
// The order the handles are made in.
inline constexpr Edges handleOrder[8] = {left, right, top, bottom, topLeft, topRight, bottomLeft, bottomRight};

inline constexpr double minWidth = 420, minHeight = 280, sideMargin = 8, topMargin = 36;

// Moved and resized to fit; the minimum size wins over a window too small for it.
QRectF clamp(const QRectF &frame, const QSizeF &content, double statusBarHeight);
QRectF frameFromPlacement(const Placement &placement, const QSizeF &content, double statusBarHeight);
QRectF maximizedFrame(const QSizeF &content, double statusBarHeight);
Placement placementFromFrame(const QRectF &frame, const QSizeF &content, double statusBarHeight);
QRectF headerDrag(const QRectF &start, double dx, double dy, const QSizeF &content, double statusBarHeight);
QRectF edgeDrag(const QRectF &start, Edges edges, double dx, double dy, const QSizeF &content, double statusBarHeight);
// One handle's frame in the panel's own bounds (origin bottom-left).
QRectF handleFrame(Edges edges, const QSizeF &panel);

// A stored record: a JSON object of four finite numbers; none otherwise.
std::optional<Placement> decode(const QByteArray &data);
}

// The placement in the owner's defaults under "QRVNQuickWorkspacePlacement".
namespace QuickWorkspacePlacementStore {
inline constexpr const char *key = "QRVNQuickWorkspacePlacement";
std::optional<QuickWorkspaceGeometry::Placement> load();
void save(const QuickWorkspaceGeometry::Placement &placement);
}
