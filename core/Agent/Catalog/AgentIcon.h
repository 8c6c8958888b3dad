#pragma once
// A square image drawn by code every time it is shown, so it stays sharp at any scale:
// the agents' marks and the fixed role icons. Cheap to copy; copies share the drawing.

#include <QRectF>

#include <functional>
#include <memory>

class QIcon;
class QImage;
class QPainter;

class AgentIcon
{
public:
    // Draws into the square `rect` of side side() points, in the painter's coordinates.
    using Draw = std::function<void(QPainter &painter, const QRectF &rect)>;

    AgentIcon() = default;
    AgentIcon(qreal side, Draw draw);

    bool isNull() const { return !m_draw; }
    qreal side() const { return m_side; }
    // Scales the drawing from side() points to the target rectangle.
    void paint(QPainter &painter, const QRectF &target) const;
    // side() x devicePixelRatio pixels on transparent ground, marked with that ratio so
    // that it shows at side() points.
    QImage toImage(qreal devicePixelRatio = 1.0) const;
    // An icon that draws anew at whatever size a view asks for.
    QIcon toIcon() const;
    // True when both are the same image (the same drawing, not merely an equal one).
    bool isSameImage(const AgentIcon &other) const { return m_draw && m_draw == other.m_draw; }

private:
    qreal m_side = 18;
    std::shared_ptr<const Draw> m_draw;
};
