/*
 * Turns a stored drawing function into painter output, images and Qt icons. Everything goes
 * through paint(), which maps the drawing's own square onto the target. toImage() runs it on a
 * transparent image, and the icon engine runs it on a copy of the icon that it keeps for itself.
 */
#include "Agent/Catalog/AgentIcon.h"

#include <QIcon>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPixmap>

namespace {
class DrawnIconEngine final : public QIconEngine
{
public:
    explicit DrawnIconEngine(AgentIcon icon) : m_icon(std::move(icon)) {}
    void paint(QPainter *painter, const QRect &rect, QIcon::Mode, QIcon::State) override
    {
        m_icon.paint(*painter, QRectF(rect));
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        QPixmap pixmap(size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(), size), mode, state);
        return pixmap;
    }
    QIconEngine *clone() const override { return new DrawnIconEngine(m_icon); }

private:
    AgentIcon m_icon;
};
}

// A side of zero or less becomes 18, so paint() can divide by it.
AgentIcon::AgentIcon(qreal side, Draw draw)
    : m_side(side > 0 ? side : 18)
    , m_draw(std::make_shared<const Draw>(std::move(draw)))
{
}

void AgentIcon::paint(QPainter &painter, const QRectF &target) const
{
    if (!m_draw)
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.translate(target.topLeft());
    // An 18 point drawing in a 36 pixel target is scaled by 2 each way.
    painter.scale(target.width() / m_side, target.height() / m_side);
    (*m_draw)(painter, QRectF(0, 0, m_side, m_side));
    painter.restore();
}

QImage AgentIcon::toImage(qreal devicePixelRatio) const
{
    const int pixels = qMax(1, qRound(m_side * devicePixelRatio));
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paint(painter, QRectF(0, 0, pixels, pixels));
    painter.end();
    // Set only after painting: a ratio set earlier would also scale the painter, and the drawing
    // would miss its pixel square.
    image.setDevicePixelRatio(devicePixelRatio);
    return image;
}

QIcon AgentIcon::toIcon() const
{
    return QIcon(new DrawnIconEngine(*this));
}
