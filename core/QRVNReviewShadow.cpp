#include "QRVNReviewShadow.h"

#include <QPainter>

#include <cmath>
#include <vector>

namespace {

// One box blur of radius k along rows (step 1) or columns (step = width) of an alpha
// plane; what lies outside the plane counts as transparent.
void boxBlur(std::vector<float> &alpha, int width, int height, int k, bool alongRows)
{
    const int lines = alongRows ? height : width;
    const int length = alongRows ? width : height;
    const int step = alongRows ? 1 : width;
    std::vector<float> line(static_cast<size_t>(length));
    for (int l = 0; l < lines; ++l) {
        float *first = alpha.data() + (alongRows ? l * width : l);
        for (int i = 0; i < length; ++i)
            line[size_t(i)] = first[i * step];
        float sum = 0;
        for (int i = 0; i <= std::min(k, length - 1); ++i)
            sum += line[size_t(i)];
        for (int i = 0; i < length; ++i) {
            first[i * step] = sum / float(2 * k + 1);
            if (i + k + 1 < length)
                sum += line[size_t(i + k + 1)];
            if (i - k >= 0)
                sum -= line[size_t(i - k)];
        }
    }
}

// Half the side of the square a large caster's nine patches are cut from, without its
// middle pixel: far enough from each edge that the opposite edge's blur never reaches it.
int halfTile(qreal radius, qreal blur)
{
    return std::max(int(std::ceil(radius)) + 1, QRVNReviewShadow::reach(blur));
}

} // namespace

QRVNReviewShadow::QRVNReviewShadow(QWidget *parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    hide();
}

int QRVNReviewShadow::reach(qreal blur)
{
    // Three deviations of the Gaussian (half the blur radius) hold all that shows.
    return int(std::ceil(1.5 * blur)) + 1;
}

QImage QRVNReviewShadow::blurredShape(QSize size, qreal radius, qreal blur, const QColor &colour)
{
    const int margin = reach(blur);
    const int width = size.width() + 2 * margin;
    const int height = size.height() + 2 * margin;
    QImage shape(width, height, QImage::Format_ARGB32_Premultiplied);
    shape.fill(Qt::transparent);
    {
        QPainter painter(&shape);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::black);
        painter.drawRoundedRect(QRectF(QPointF(margin, margin), QSizeF(size)), radius, radius);
    }
    std::vector<float> alpha(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y) {
        const QRgb *row = reinterpret_cast<const QRgb *>(shape.constScanLine(y));
        for (int x = 0; x < width; ++x)
            alpha[size_t(y) * size_t(width) + size_t(x)] = float(qAlpha(row[x])) / 255.f;
    }
    // Three box passes approach a Gaussian; their width follows from its deviation.
    const qreal deviation = blur / 2;
    const int k = int(std::lround((std::sqrt(4 * deviation * deviation + 1) - 1) / 2));
    for (int pass = 0; pass < 3 && k > 0; ++pass) {
        boxBlur(alpha, width, height, k, true);
        boxBlur(alpha, width, height, k, false);
    }
    QImage blurred(width, height, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < height; ++y) {
        QRgb *row = reinterpret_cast<QRgb *>(blurred.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const float a = std::clamp(alpha[size_t(y) * size_t(width) + size_t(x)], 0.f, 1.f);
            row[x] = qRgba(qRound(colour.red() * a), qRound(colour.green() * a), qRound(colour.blue() * a),
                           qRound(255 * a));
        }
    }
    return blurred;
}

void QRVNReviewShadow::setShape(const std::optional<Shape> &shape)
{
    if (!shape) {
        m_shape.reset();
        hide();
        return;
    }
    const bool changed = m_shape != shape;
    m_shape = shape;
    const int margin = reach(shape->blur);
    setGeometry(shape->rect.translated(shape->offset).adjusted(-margin, -margin, margin, margin).toAlignedRect());
    if (changed)
        update();
    show();
}

void QRVNReviewShadow::paintEvent(QPaintEvent *)
{
    if (!m_shape)
        return;
    const Shape &shape = *m_shape;
    const int margin = reach(shape.blur);
    const int half = halfTile(shape.radius, shape.blur);
    const QSize casterSize = shape.rect.size().toSize();
    // A caster too small for nine patches is blurred whole, at its resting size.
    const bool patched = casterSize.width() > 2 * half && casterSize.height() > 2 * half;
    const TileKey key{patched ? QSize(2 * half + 1, 2 * half + 1) : casterSize, shape.radius, shape.blur,
                      shape.colour.rgb()};
    if (m_tile.isNull() || !(m_tileKey == key)) {
        m_tile = blurredShape(key.size, shape.radius, shape.blur, shape.colour);
        m_tileKey = key;
    }

    const QPointF centre = shape.rect.center();
    const QSizeF size = shape.rect.size() * shape.scale;
    const QRectF caster(centre - QPointF(size.width() / 2, size.height() / 2), size);
    const QRectF outer =
        caster.translated(shape.offset - QPointF(pos())).adjusted(-margin, -margin, margin, margin);

    QPainter painter(this);
    painter.setOpacity(shape.colour.alphaF());
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const int c = margin + half;
    if (!patched || outer.width() < 2 * c + 1 || outer.height() < 2 * c + 1) {
        painter.drawImage(outer, m_tile);
        return;
    }
    // Nine patches: the corners as they are, the edges and the middle stretched from the
    // tile's middle row and column.
    const qreal xs[3] = {outer.left(), outer.left() + c, outer.right() - c};
    const qreal ys[3] = {outer.top(), outer.top() + c, outer.bottom() - c};
    const qreal ws[3] = {qreal(c), outer.width() - 2 * c, qreal(c)};
    const qreal hs[3] = {qreal(c), outer.height() - 2 * c, qreal(c)};
    const int from[3] = {0, c, c + 1};
    const int length[3] = {c, 1, c};
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            if (row == 1 && column == 1 && shape.hollow)
                continue;
            painter.drawImage(QRectF(xs[column], ys[row], ws[column], hs[row]), m_tile,
                              QRectF(from[column], from[row], length[column], length[row]));
        }
    }
}
