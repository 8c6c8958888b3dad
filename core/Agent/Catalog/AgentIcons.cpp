/*
 * Builds the vector icons from paths and wraps them as AgentIcon drawings. Symbols are filled
 * outlines on a unit square: symbol() finds one by name, and tintedSymbol() scales, centres and
 * colours it. symbolIcon() and boltMark() fall back to a text glyph when no outline is found,
 * while the asterisk and knot marks are stroked from computed geometry. The fixed icons at the end
 * are built once, on first use, and then shared.
 */
#include "Agent/Catalog/AgentIcons.h"

#include "Agent/Catalog/SymbolPaths.h"

#include "Theme.h"

#include <QFont>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QTransform>

#include <cmath>

namespace {
// A 12 point symbol centred in the 18 point square leaves a margin of 3 points on each side.
constexpr qreal kDefaultSide = 18;
constexpr qreal kIconPointSize = 12;

// Draws y-up geometry onto a y-down painter, mirrored about the square's middle.
void flipped(QPainter &painter, const QRectF &r, const std::function<void()> &draw)
{
    // A point at y lands at top + bottom - y: in a square from 0 to 18, y = 4 is drawn at 14. The
    // translation has to come before the scale, or it would be mirrored as well.
    painter.save();
    painter.translate(0, r.top() + r.bottom());
    painter.scale(1, -1);
    draw();
    painter.restore();
}

void strokeAll(QPainter &painter, const AgentIcons::Strokes &strokes, const QColor &color)
{
    QPen pen(color, strokes.lineWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    for (const QPainterPath &path : strokes.paths)
        painter.drawPath(path);
}

// Our symbol outlines, drawn on a unit square with y down.
QPainterPath boltPath()
{
    QPainterPath p;
    p.moveTo(0.62, 0.02);
    p.lineTo(0.16, 0.58);
    p.lineTo(0.46, 0.58);
    p.lineTo(0.36, 0.98);
    p.lineTo(0.84, 0.40);
    p.lineTo(0.54, 0.40);
    p.closeSubpath();
    return p;
}

// Both parts are turned into filled outlines, so the prompt can be cut out of a box or merged with
// one.
QPainterPath promptPath(qreal width)
{
    // ">" and "_" of a prompt, as filled strokes.
    QPainterPath chevron;
    chevron.moveTo(0.24, 0.36);
    chevron.lineTo(0.44, 0.52);
    chevron.lineTo(0.24, 0.68);
    QPainterPath underline;
    underline.moveTo(0.52, 0.70);
    underline.lineTo(0.74, 0.70);
    return SymbolPaths::strokedOutline(chevron, width).united(SymbolPaths::strokedOutline(underline, width));
}

QPainterPath terminalFillPath()
{
    QPainterPath box;
    box.addRoundedRect(QRectF(0.04, 0.14, 0.92, 0.72), 0.14, 0.14);
    // The prompt is a hole in the solid box, so the background shows through it.
    return box.subtracted(promptPath(0.09));
}

QPainterPath terminalOutlinePath()
{
    QPainterPath outer;
    outer.addRoundedRect(QRectF(0.04, 0.14, 0.92, 0.72), 0.14, 0.14);
    QPainterPath inner;
    // Inset by 0.07 on every side, which is the thickness of the frame left after the subtraction.
    inner.addRoundedRect(QRectF(0.11, 0.21, 0.78, 0.58), 0.08, 0.08);
    return outer.subtracted(inner).united(promptPath(0.08));
}

QPainterPath crownPath()
{
    QPainterPath p;
    p.moveTo(0.08, 0.30);
    p.lineTo(0.30, 0.52);
    p.lineTo(0.50, 0.18);
    p.lineTo(0.70, 0.52);
    p.lineTo(0.92, 0.30);
    p.lineTo(0.84, 0.76);
    p.lineTo(0.16, 0.76);
    p.closeSubpath();
    QPainterPath band;
    // Starts at 0.80 while the crown's base ends at 0.76, so a thin gap separates the two.
    band.addRoundedRect(QRectF(0.16, 0.80, 0.68, 0.10), 0.03, 0.03);
    return p.united(band);
}

// Runs from the top middle down the right side to the tip at (0.50, 0.96) and back up the left;
// the two curves mirror each other about x = 0.5.
QPainterPath shieldPath()
{
    QPainterPath p;
    p.moveTo(0.50, 0.04);
    p.lineTo(0.88, 0.18);
    p.cubicTo(0.88, 0.62, 0.72, 0.84, 0.50, 0.96);
    p.cubicTo(0.28, 0.84, 0.12, 0.62, 0.12, 0.18);
    p.closeSubpath();
    return p;
}

QPainterPath personPath()
{
    QPainterPath head;
    // The head ends at y = 0.48 and the shoulders begin at 0.54, which keeps them apart.
    head.addEllipse(QPointF(0.50, 0.28), 0.20, 0.20);
    QPainterPath body;
    body.moveTo(0.10, 0.96);
    body.cubicTo(0.10, 0.62, 0.28, 0.54, 0.50, 0.54);
    body.cubicTo(0.72, 0.54, 0.90, 0.62, 0.90, 0.96);
    body.closeSubpath();
    return head.united(body);
}

QPainterPath arrowDownCirclePath()
{
    QPainterPath circle;
    circle.addEllipse(QPointF(0.5, 0.5), 0.46, 0.46);
    QPainterPath arrow;
    arrow.moveTo(0.44, 0.22);
    arrow.lineTo(0.56, 0.22);
    arrow.lineTo(0.56, 0.54);
    arrow.lineTo(0.70, 0.54);
    arrow.lineTo(0.50, 0.78);
    arrow.lineTo(0.30, 0.54);
    arrow.lineTo(0.44, 0.54);
    arrow.closeSubpath();
    return circle.subtracted(arrow);
}

// A stroked polyline as a filled outline, so symbols stay plain fill paths.
QPainterPath strokedPolyline(const QList<QPointF> &points, qreal width)
{
    QPainterPath line;
    line.moveTo(points.first());
    for (qsizetype i = 1; i < points.size(); ++i)
        line.lineTo(points[i]);
    return SymbolPaths::strokedOutline(line, width);
}

QPainterPath chevronDownPath()
{
    return strokedPolyline({{0.18, 0.34}, {0.50, 0.66}, {0.82, 0.34}}, 0.14);
}

QPainterPath chevronUpPath()
{
    return strokedPolyline({{0.18, 0.66}, {0.50, 0.34}, {0.82, 0.66}}, 0.14);
}

QPainterPath xmarkPath()
{
    // United rather than added as a second subpath: under the path's default odd-even fill, the
    // area where the bars cross would become a hole.
    return strokedPolyline({{0.24, 0.24}, {0.76, 0.76}}, 0.14)
        .united(strokedPolyline({{0.76, 0.24}, {0.24, 0.76}}, 0.14));
}

QPainterPath chevronRightPath()
{
    return strokedPolyline({{0.34, 0.18}, {0.66, 0.50}, {0.34, 0.82}}, 0.14);
}

QPainterPath arrowClockwisePath()
{
    // Three quarters of a ring, open at the top right, with its head pointing clockwise.
    QPainterPath arc;
    // Angles grow counter-clockwise from the right, so the arc runs from 60 degrees over the top,
    // left and bottom to 360, leaving the 60 degrees at the upper right open. Without arcMoveTo,
    // arcTo would first draw a line from the path's origin.
    arc.arcMoveTo(QRectF(0.14, 0.14, 0.72, 0.72), 60);
    arc.arcTo(QRectF(0.14, 0.14, 0.72, 0.72), 60, 300);
    QPainterPathStroker stroker;
    stroker.setWidth(0.12);
    // Flat caps end the ring exactly at those angles, so the gap isn't narrowed.
    stroker.setCapStyle(Qt::FlatCap);
    QPainterPath ring = stroker.createStroke(arc);
    QPainterPath head;
    // The head sits over the arc's 60 degree end, near (0.68, 0.19), with its tip to the right.
    head.moveTo(0.50, 0.02);
    head.lineTo(0.76, 0.16);
    head.lineTo(0.52, 0.34);
    head.closeSubpath();
    return ring.united(head);
}
}

namespace AgentIcons {

std::optional<QPainterPath> symbol(const QString &name)
{
    // The table holds functions, not paths: it is built once, and an outline is made anew on each
    // lookup. A name that isn't listed goes on to SymbolPaths::windowSymbol.
    static const QHash<QString, std::function<QPainterPath()>> symbols = {
        {QStringLiteral("bolt.fill"), boltPath},
        {QStringLiteral("terminal.fill"), terminalFillPath},
        {QStringLiteral("terminal"), terminalOutlinePath},
        {QStringLiteral("crown.fill"), crownPath},
        {QStringLiteral("shield.fill"), shieldPath},
        {QStringLiteral("person.fill"), personPath},
        {QStringLiteral("arrow.down.circle.fill"), arrowDownCirclePath},
        {QStringLiteral("arrow.clockwise"), arrowClockwisePath},
        {QStringLiteral("chevron.down"), chevronDownPath},
        {QStringLiteral("chevron.right"), chevronRightPath},
        {QStringLiteral("chevron.up"), chevronUpPath},
        {QStringLiteral("xmark"), xmarkPath},
    };
    const auto it = symbols.constFind(name);
    if (it == symbols.cend())
        return SymbolPaths::windowSymbol(name);
    return it.value()();
}

Strokes asteriskGeometry(const QRectF &r)
{
    const qreal s = std::min(r.width(), r.height());
    const QPointF c = r.center();
    QPainterPath path;
    for (int k = 0; k < 8; ++k) {
        const qreal angle = qDegreesToRadians(k * 45.0);
        const QPointF direction(std::cos(angle), std::sin(angle));
        path.moveTo(c + direction * (0.044 * s));
        path.lineTo(c + direction * (0.367 * s));
    }
    return {{path}, 0.117 * s};
}

Strokes knotGeometry(const QRectF &r)
{
    const qreal s = std::min(r.width(), r.height());
    const QPointF c = r.center();
    Strokes strokes;
    // The 0.8 floor takes over for sides below about 12; at 18 the line is about 1.2. It counts in
    // the icon's own units, as AgentIcon::paint scales the finished drawing to the target.
    strokes.lineWidth = std::max(0.067 * s, 0.8);
    for (int k = 0; k < 6; ++k) {
        QPainterPath ellipse;
        // The ellipse lies off the origin, along the y axis, so that turning it in steps of 60
        // degrees spreads six overlapping loops around the centre.
        ellipse.addEllipse(QRectF(-0.106 * s, 0.039 * s, 0.211 * s, 0.356 * s));
        QTransform transform;
        // Qt applies the later call first: the ellipse is turned about the origin and then moved
        // to the centre.
        transform.translate(c.x(), c.y());
        transform.rotate(k * 60.0); // counter-clockwise in y-up coordinates
        strokes.paths.append(transform.map(ellipse));
    }
    return strokes;
}

// Gives nothing when the lookup is empty or doesn't know the name, which lets callers choose a
// fallback. The outline is looked up once, here, and captured with the colour by value, because
// the drawing runs long after this call returns.
std::optional<AgentIcon> tintedSymbol(const QString &name, const QColor &color, qreal pointSize,
                                      qreal size, const SymbolLookup &lookup)
{
    const std::optional<QPainterPath> outline = lookup ? lookup(name) : std::nullopt;
    if (!outline)
        return std::nullopt;
    const QPainterPath shape = *outline;
    return AgentIcon(size, [shape, color, pointSize](QPainter &painter, const QRectF &r) {
        // The symbol at its own size, centred; the colour replaces its pixels.
        QTransform transform;
        // With a size of 18 and a point size of 12, the unit square lands on 3 to 15 in both
        // directions.
        transform.translate(r.center().x() - pointSize / 2, r.center().y() - pointSize / 2);
        transform.scale(pointSize, pointSize);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawPath(transform.map(shape));
    });
}

// The symbol fills the whole side without a margin. An unknown name gives a null icon, which
// paints nothing.
AgentIcon symbolImage(const QString &name, const QColor &color, qreal side)
{
    return tintedSymbol(name, color, side, side).value_or(AgentIcon());
}

AgentIcon text(const QString &label, const std::optional<QColor> &color, qreal size)
{
    return AgentIcon(size, [label, color](QPainter &painter, const QRectF &r) {
        // A point of the design is one device-independent pixel here.
        QFont font;
        // A side of 18 gives 12.96, rounded to 13 pixels; the lower bound of 1 is there because
        // QFont takes no pixel size of zero.
        font.setPixelSize(qMax(1, qRound(0.72 * r.width())));
        painter.setFont(font);
        // Without a colour the painter's current pen is kept.
        if (color)
            painter.setPen(*color);
        painter.drawText(r, Qt::AlignCenter, label);
    });
}

// Names are tried in order and the first one found wins, so the preferred symbol goes first. The
// fallback text means the result is never a null icon.
AgentIcon symbolIcon(const QStringList &names, const QColor &color, const QString &fallbackText,
                     const std::optional<QColor> &fallbackColor, const SymbolLookup &lookup)
{
    for (const QString &name : names) {
        if (std::optional<AgentIcon> icon = tintedSymbol(name, color, kIconPointSize, kDefaultSide, lookup))
            return *icon;
    }
    return text(fallbackText, fallbackColor, kDefaultSide);
}

AgentIcon boltMark(const QColor &color, qreal size, const SymbolLookup &lookup)
{
    // The factor 0.72 matches the font size in text(), so the symbol and its fallback glyph come
    // out at a similar size.
    if (std::optional<AgentIcon> icon = tintedSymbol(QStringLiteral("bolt.fill"), color, 0.72 * size, size, lookup))
        return *icon;
    return text(QString(QChar(0x26A1)), color, size);
}

AgentIcon mark(AgentMarkStyle style, const QColor &color, qreal size)
{
    switch (style) {
    case AgentMarkStyle::asterisk:
        return AgentIcon(size, [color](QPainter &painter, const QRectF &r) {
            flipped(painter, r, [&] { strokeAll(painter, asteriskGeometry(r), color); });
        });
    case AgentMarkStyle::knot:
        // The geometry is worked out again at each paint from the rectangle handed in; only the
        // colour is captured.
        return AgentIcon(size, [color](QPainter &painter, const QRectF &r) {
            flipped(painter, r, [&] { strokeAll(painter, knotGeometry(r), color); });
        });
    case AgentMarkStyle::bolt:
        return boltMark(color, size);
    case AgentMarkStyle::terminal:
        break;
    }
    // The terminal style ignores the colour and size passed in: it returns the shared cyan icon
    // with its side of 18.
    return terminal();
}

const AgentIcon &terminal()
{
    // Built at the first call, so the theme colour is read only then. Copies of the returned icon
    // share one drawing, and isSameImage() holds between them.
    static const AgentIcon icon = symbolIcon({QStringLiteral("terminal.fill"), QStringLiteral("terminal")},
                                             Theme::cyan(), QStringLiteral("$"), Theme::cyan());
    return icon;
}

const AgentIcon &crown()
{
    // No fallback colour is given, so the glyph would be drawn with the painter's own pen.
    static const AgentIcon icon = symbolIcon({QStringLiteral("crown.fill")}, Theme::yellow(),
                                             QString::fromUtf8("\U0001F451"), std::nullopt);
    return icon;
}

const AgentIcon &shield()
{
    static const AgentIcon icon = symbolIcon({QStringLiteral("shield.fill")}, Theme::cyan(),
                                             QString::fromUtf8("\U0001F6E1"), std::nullopt);
    return icon;
}

const AgentIcon &session()
{
    static const AgentIcon icon = symbolIcon({QStringLiteral("person.fill")}, Theme::text2(),
                                             QString::fromUtf8("\U0001F464"), std::nullopt);
    return icon;
}

const AgentIcon &download()
{
    static const AgentIcon icon = symbolIcon({QStringLiteral("arrow.down.circle.fill")}, Theme::accent(),
                                             QString(QChar(0x2B07)), std::nullopt);
    return icon;
}
}
