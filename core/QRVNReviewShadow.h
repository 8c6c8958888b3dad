#pragma once
// The soft shadow of the review panel: the card's drop shadow while the review is open,
// the pill's glow while it is parked. It is a sibling just under the panel and takes no
// clicks: a graphics effect on the card would render the whole diff view offscreen on
// every repaint, and a widget cannot paint outside its own bounds.

#include <QColor>
#include <QImage>
#include <QRectF>
#include <QWidget>

#include <optional>

class QRVNReviewShadow : public QWidget
{
public:
    struct Shape
    {
        QRectF rect;       // the casting rounded rectangle, in the parent's coordinates
        qreal radius = 0;  // its corner radius
        QColor colour;     // its alpha is the shadow's opacity
        qreal blur = 0;    // the blur radius: about twice the Gaussian's deviation
        QPointF offset;    // where the shadow falls, relative to the rectangle
        qreal scale = 1;   // the rectangle scaled around its centre, as it is painted now
        // The caster is opaque, so the middle of the shadow never shows.
        bool hollow = false;
        bool operator==(const Shape &) const = default;
    };

    explicit QRVNReviewShadow(QWidget *parent = nullptr);

    // None hides the shadow.
    void setShape(const std::optional<Shape> &shape);
    const std::optional<Shape> &shape() const { return m_shape; }
    // How far the blur reaches beyond the casting rectangle, in pixels.
    static int reach(qreal blur);
    // A rounded rectangle of the given size, blurred, with reach() pixels around it, in
    // the colour at full opacity. A large caster is drawn as nine patches of a square one.
    static QImage blurredShape(QSize size, qreal radius, qreal blur, const QColor &colour);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::optional<Shape> m_shape;
    struct TileKey
    {
        QSize size;
        qreal radius = -1;
        qreal blur = -1;
        QRgb colour = 0;
        bool operator==(const TileKey &) const = default;
    };
    QImage m_tile;
    TileKey m_tileKey;
};
