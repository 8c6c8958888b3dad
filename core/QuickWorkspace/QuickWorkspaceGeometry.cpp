/*
 * Computes where the panel lies in its window, as pure functions of the rectangle or placement,
 * the content size and the status bar height. A stored record goes through decode() to a
 * Placement, frameFromPlacement() turns that into a clamped frame, and after a drag
 * placementFromFrame() gives the record to save. Header drags go through the same clamp, while
 * edge drags limit just the edges being moved. The store at the end reads and writes the record in
 * the user defaults.
 */
#include "QuickWorkspace/QuickWorkspaceGeometry.h"

#include "Platform/UserDefaults.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>

namespace QuickWorkspaceGeometry {
// Size is settled before position, since the furthest x and y depend on the final size. In a 1000
// by 700 window with a 28 status bar, a 1200 wide frame becomes 984 wide and its x can only be 8.
QRectF clamp(const QRectF &frame, const QSizeF &content, double s)
{
    const double W = content.width(), H = content.height();
    const double maxW = std::max(W - 2 * sideMargin, minWidth);
    const double maxH = std::max(H - s - topMargin, minHeight);
    const double w = std::min(maxW, std::max(frame.width(), minWidth));
    const double h = std::min(maxH, std::max(frame.height(), minHeight));
    const double maxX = std::max(W - w - sideMargin, sideMargin);
    // The outer max keeps this limit from falling below the lower one. In a 400 wide window the
    // width stays 420 and x is 8, so the panel runs past the right edge.
    const double maxY = std::max(H - h - topMargin, s);
    const double x = std::min(maxX, std::max(frame.x(), sideMargin));
    const double y = std::min(maxY, std::max(frame.y(), s));
    return {x, y, w, h};
}

QRectF frameFromPlacement(const Placement &p, const QSizeF &content, double s)
{
    // With the default placement in a 1200 by 800 window and a 28 status bar, x is 1200 - 24 - 920
    // = 256 and y is 16 + 28 = 44.
    const QRectF frame(content.width() - p.offsetRight - p.width, p.offsetBottom + s, p.width, p.height);
    return clamp(frame, content, s);
}

QRectF maximizedFrame(const QSizeF &content, double s)
{
    const double y = s + 12;
    return {12, y, std::max(content.width() - 24, minWidth), std::max(content.height() - y - topMargin, minHeight)};
}

Placement placementFromFrame(const QRectF &frame, const QSizeF &content, double s)
{
    // Undoes frameFromPlacement() for a frame that clamp() left alone: QRectF's right() is x plus
    // width, so 256 + 920 gives back 1200 - 1176 = 24.
    return {content.width() - frame.right(), frame.top() - s, frame.width(), frame.height()};
}

QRectF headerDrag(const QRectF &start, double dx, double dy, const QSizeF &content, double s)
{
    return clamp(start.translated(dx, dy), content, s);
}

// QRectF's top() is the lower y here (min y) and bottom() the upper one (max y).
QRectF edgeDrag(const QRectF &f, Edges edges, double dx, double dy, const QSizeF &content, double s)
{
    // Each edge starts from the frame at the beginning of the drag, so dx and dy are totals since
    // then, and an edge not named in the flags stays put.
    const double W = content.width(), H = content.height();
    double minX = f.left(), maxX = f.right(), minY = f.top(), maxY = f.bottom();
    if (edges & right)
        maxX = std::min(W - sideMargin, std::max(f.right() + dx, f.left() + minWidth));
    if (edges & left)
        minX = std::min(f.right() - minWidth, std::max(f.left() + dx, sideMargin));
    if (edges & top)
        maxY = std::min(H - topMargin, std::max(f.bottom() + dy, f.top() + minHeight));
    if (edges & bottom)
        minY = std::min(f.bottom() - minHeight, std::max(f.top() + dy, s));
    return {minX, minY, maxX - minX, maxY - minY};
}

QRectF handleFrame(Edges edges, const QSizeF &panel)
{
    // The side strips stop 12 short of both ends, leaving room for the corner squares. A
    // combination that is none of the eight gets an empty rectangle.
    const double w = panel.width(), h = panel.height();
    switch (edges) {
    case left: return {0, 12, 6, std::max(h - 24, 0.0)};
    case right: return {w - 6, 12, 6, std::max(h - 24, 0.0)};
    case top: return {12, h - 6, std::max(w - 24, 0.0), 6};
    case bottom: return {12, 0, std::max(w - 24, 0.0), 6};
    case topLeft: return {0, h - 12, 12, 12};
    case topRight: return {w - 12, h - 12, 12, 12};
    case bottomLeft: return {0, 0, 12, 12};
    case bottomRight: return {w - 12, 0, 12, 12};
    default: return {};
    }
}

std::optional<Placement> decode(const QByteArray &data)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    double values[4];
    const char *const keys[4] = {"offsetRight", "offsetBottom", "width", "height"};
    for (int i = 0; i < 4; ++i) {
        const QJsonValue value = object.value(QLatin1String(keys[i]));
        // A missing key reads as undefined and fails here too. Sizes and signs are not checked;
        // frameFromPlacement() clamps whatever comes out.
        if (!value.isDouble() || !std::isfinite(value.toDouble()))
            return std::nullopt;
        values[i] = value.toDouble();
    }
    return Placement{values[0], values[1], values[2], values[3]};
}
}

std::optional<QuickWorkspaceGeometry::Placement> QuickWorkspacePlacementStore::load()
{
    const QJsonValue value = UserDefaults::standard().value(QLatin1String(key));
    if (value.isUndefined())
        return std::nullopt;
    if (!value.isObject())
        return std::nullopt;
    // Goes through JSON text so that a stored object meets the same checks as any other record.
    return QuickWorkspaceGeometry::decode(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
}

void QuickWorkspacePlacementStore::save(const QuickWorkspaceGeometry::Placement &placement)
{
    // The defaults keep a JSON object as it is; its keys come back in their own order.
    UserDefaults::standard().setValue(QLatin1String(key), QJsonObject{{QStringLiteral("offsetRight"), placement.offsetRight},
                                                                      {QStringLiteral("offsetBottom"), placement.offsetBottom},
                                                                      {QStringLiteral("width"), placement.width},
                                                                      {QStringLiteral("height"), placement.height}});
}
