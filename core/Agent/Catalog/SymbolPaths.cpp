#include "Agent/Catalog/SymbolPaths.h"

#include <QHash>
#include <QPainterPathStroker>

#include <functional>

namespace {
constexpr qreal kLine = 0.08;

// Line drawings become filled outlines so every symbol tints the same way.
QPainterPath stroked(const QPainterPath &lines, qreal width = kLine)
{
    QPainterPathStroker stroker;
    stroker.setWidth(width);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    return stroker.createStroke(lines).simplified();
}

QPainterPath roundedFrame(const QRectF &rect, qreal radius)
{
    QPainterPath frame;
    frame.addRoundedRect(rect, radius, radius);
    return stroked(frame);
}

QPainterPath magnifyingGlass()
{
    QPainterPath p;
    p.addEllipse(QPointF(0.42, 0.42), 0.28, 0.28);
    p.moveTo(0.62, 0.62);
    p.lineTo(0.90, 0.90);
    return stroked(p, 0.10);
}

QPainterPath folderFill()
{
    QPainterPath p;
    p.moveTo(0.06, 0.22);
    p.lineTo(0.38, 0.22);
    p.lineTo(0.46, 0.32);
    p.lineTo(0.94, 0.32);
    p.lineTo(0.94, 0.82);
    p.lineTo(0.06, 0.82);
    p.closeSubpath();
    return p;
}

QPainterPath folder()
{
    return stroked(folderFill());
}

// The two strokes of a plus centred on `centre`, `half` long each way.
QPainterPath plusLines(const QPointF &centre, qreal half)
{
    QPainterPath p;
    p.moveTo(centre.x(), centre.y() - half);
    p.lineTo(centre.x(), centre.y() + half);
    p.moveTo(centre.x() - half, centre.y());
    p.lineTo(centre.x() + half, centre.y());
    return p;
}

// The two diagonals of the square from (low, low) to (high, high).
QPainterPath crossLines(qreal low, qreal high)
{
    QPainterPath p;
    p.moveTo(low, low);
    p.lineTo(high, high);
    p.moveTo(high, low);
    p.lineTo(low, high);
    return p;
}

QPainterPath gearshape()
{
    QPainterPath teeth;
    for (int i = 0; i < 8; ++i) {
        QPainterPath tooth;
        tooth.addRect(QRectF(-0.07, -0.46, 0.14, 0.14));
        teeth = teeth.united(QTransform().translate(0.5, 0.5).rotate(45.0 * i).map(tooth));
    }
    QPainterPath ring;
    ring.addEllipse(QPointF(0.5, 0.5), 0.34, 0.34);
    QPainterPath hole;
    hole.addEllipse(QPointF(0.5, 0.5), 0.13, 0.13);
    return ring.united(teeth).subtracted(hole);
}

QPainterPath bubble(const QRectF &rect)
{
    QPainterPath p;
    p.addRoundedRect(rect, 0.14, 0.14);
    QPainterPath tail;
    tail.moveTo(rect.left() + 0.10, rect.bottom() - 0.02);
    tail.lineTo(rect.left() + 0.04, rect.bottom() + 0.14);
    tail.lineTo(rect.left() + 0.26, rect.bottom() - 0.02);
    tail.closeSubpath();
    return p.united(tail);
}

QPainterPath bubbleLeft()
{
    return stroked(bubble(QRectF(0.08, 0.14, 0.84, 0.58)));
}

QPainterPath bubblesLeftAndRight()
{
    const QPainterPath back = QTransform(-1, 0, 0, 1, 1, 0).map(bubble(QRectF(0.36, 0.08, 0.56, 0.40)));
    return stroked(back).united(bubble(QRectF(0.08, 0.40, 0.56, 0.40)));
}

QPainterPath grid2x2()
{
    QPainterPath p;
    for (const QPointF &origin : {QPointF(0.10, 0.10), QPointF(0.54, 0.10), QPointF(0.10, 0.54), QPointF(0.54, 0.54)})
        p.addRoundedRect(QRectF(origin, QSizeF(0.36, 0.36)), 0.06, 0.06);
    return stroked(p);
}

QPainterPath sidebar(bool left)
{
    QPainterPath p = roundedFrame(QRectF(0.06, 0.16, 0.88, 0.68), 0.10);
    QPainterPath divider;
    const qreal x = left ? 0.36 : 0.64;
    divider.moveTo(x, 0.16);
    divider.lineTo(x, 0.84);
    return p.united(stroked(divider));
}

QPainterPath eye(bool slashed)
{
    QPainterPath lid;
    lid.moveTo(0.06, 0.50);
    lid.cubicTo(0.26, 0.18, 0.74, 0.18, 0.94, 0.50);
    lid.cubicTo(0.74, 0.82, 0.26, 0.82, 0.06, 0.50);
    QPainterPath p = stroked(lid);
    QPainterPath pupil;
    pupil.addEllipse(QPointF(0.5, 0.5), 0.13, 0.13);
    p = p.united(pupil);
    if (slashed) {
        QPainterPath slash;
        slash.moveTo(0.14, 0.12);
        slash.lineTo(0.86, 0.88);
        p = p.subtracted(stroked(slash, 0.18)).united(stroked(slash));
    }
    return p;
}

QPainterPath branchLines(bool pull)
{
    QPainterPath p;
    p.addEllipse(QPointF(0.26, 0.18), 0.09, 0.09);
    p.addEllipse(QPointF(0.26, 0.82), 0.09, 0.09);
    p.addEllipse(QPointF(0.74, 0.30), 0.09, 0.09);
    p.moveTo(0.26, 0.27);
    p.lineTo(0.26, 0.73);
    if (pull) {
        // A pull request: the branch runs back into the trunk.
        p.moveTo(0.74, 0.39);
        p.lineTo(0.74, 0.60);
        p.cubicTo(0.74, 0.74, 0.50, 0.74, 0.33, 0.78);
    } else {
        p.moveTo(0.74, 0.39);
        p.cubicTo(0.74, 0.56, 0.26, 0.52, 0.26, 0.70);
    }
    return stroked(p, 0.07);
}

QPainterPath cpu()
{
    QPainterPath p = roundedFrame(QRectF(0.22, 0.22, 0.56, 0.56), 0.08);
    QPainterPath pins;
    for (const qreal t : {0.36, 0.50, 0.64}) {
        pins.moveTo(t, 0.06);
        pins.lineTo(t, 0.20);
        pins.moveTo(t, 0.80);
        pins.lineTo(t, 0.94);
        pins.moveTo(0.06, t);
        pins.lineTo(0.20, t);
        pins.moveTo(0.80, t);
        pins.lineTo(0.94, t);
    }
    QPainterPath core;
    core.addRect(QRectF(0.38, 0.38, 0.24, 0.24));
    return p.united(stroked(pins, 0.06)).united(core);
}

QPainterPath network()
{
    QPainterPath p;
    p.addEllipse(QPointF(0.5, 0.5), 0.42, 0.42);
    p.addEllipse(QPointF(0.5, 0.5), 0.18, 0.42);
    p.moveTo(0.08, 0.5);
    p.lineTo(0.92, 0.5);
    return stroked(p, 0.06);
}

QPainterPath xmarkCircleFill()
{
    QPainterPath circle;
    circle.addEllipse(QPointF(0.5, 0.5), 0.46, 0.46);
    return circle.subtracted(stroked(crossLines(0.34, 0.66), 0.10));
}

QPainterPath sparkle(const QPointF &centre, qreal radius)
{
    const qreal waist = radius * 0.22;
    QPainterPath p;
    p.moveTo(centre.x(), centre.y() - radius);
    p.quadTo(centre.x() + waist, centre.y() - waist, centre.x() + radius, centre.y());
    p.quadTo(centre.x() + waist, centre.y() + waist, centre.x(), centre.y() + radius);
    p.quadTo(centre.x() - waist, centre.y() + waist, centre.x() - radius, centre.y());
    p.quadTo(centre.x() - waist, centre.y() - waist, centre.x(), centre.y() - radius);
    p.closeSubpath();
    return p;
}

QPainterPath sparkles()
{
    return sparkle(QPointF(0.42, 0.58), 0.36)
        .united(sparkle(QPointF(0.78, 0.22), 0.16))
        .united(sparkle(QPointF(0.80, 0.80), 0.10));
}

QPainterPath crownOutline()
{
    QPainterPath p;
    p.moveTo(0.10, 0.30);
    p.lineTo(0.30, 0.52);
    p.lineTo(0.50, 0.20);
    p.lineTo(0.70, 0.52);
    p.lineTo(0.90, 0.30);
    p.lineTo(0.82, 0.78);
    p.lineTo(0.18, 0.78);
    p.closeSubpath();
    return stroked(p);
}

QPainterPath shieldOutline()
{
    QPainterPath p;
    p.moveTo(0.50, 0.08);
    p.lineTo(0.84, 0.20);
    p.cubicTo(0.84, 0.60, 0.70, 0.80, 0.50, 0.92);
    p.cubicTo(0.30, 0.80, 0.16, 0.60, 0.16, 0.20);
    p.closeSubpath();
    return stroked(p);
}

QPainterPath trash()
{
    QPainterPath p;
    p.moveTo(0.16, 0.24); // the lid
    p.lineTo(0.84, 0.24);
    p.moveTo(0.38, 0.24); // its handle
    p.lineTo(0.40, 0.12);
    p.lineTo(0.60, 0.12);
    p.lineTo(0.62, 0.24);
    p.moveTo(0.24, 0.24); // the can, narrowing to its foot
    p.lineTo(0.30, 0.90);
    p.lineTo(0.70, 0.90);
    p.lineTo(0.76, 0.24);
    p.moveTo(0.42, 0.38); // two ribs
    p.lineTo(0.43, 0.76);
    p.moveTo(0.58, 0.38);
    p.lineTo(0.57, 0.76);
    return stroked(p);
}

QPainterPath plusCircle()
{
    QPainterPath ring;
    ring.addEllipse(QPointF(0.5, 0.5), 0.42, 0.42);
    return stroked(ring).united(stroked(plusLines(QPointF(0.5, 0.5), 0.20)));
}

QPainterPath folderBadgePlus()
{
    // The folder outline with a plus badge cut into its lower right corner.
    QPainterPath badge;
    badge.addEllipse(QPointF(0.74, 0.70), 0.24, 0.24);
    return folder().subtracted(badge).united(stroked(plusLines(QPointF(0.74, 0.70), 0.12)));
}

// A sheet with its top right corner folded down.
QPainterPath docOutline()
{
    QPainterPath p;
    p.moveTo(0.20, 0.08);
    p.lineTo(0.58, 0.08);
    p.lineTo(0.80, 0.30);
    p.lineTo(0.80, 0.92);
    p.lineTo(0.20, 0.92);
    p.closeSubpath();
    p.moveTo(0.58, 0.08);
    p.lineTo(0.58, 0.30);
    p.lineTo(0.80, 0.30);
    return stroked(p);
}

QPainterPath docBadgePlus()
{
    QPainterPath badge;
    badge.addEllipse(QPointF(0.74, 0.72), 0.24, 0.24);
    return docOutline().subtracted(badge).united(stroked(plusLines(QPointF(0.74, 0.72), 0.12)));
}

QPainterPath squareGrid2x2()
{
    QPainterPath p;
    for (const QPointF &origin : {QPointF(0.12, 0.12), QPointF(0.54, 0.12), QPointF(0.12, 0.54), QPointF(0.54, 0.54)})
        p.addRect(QRectF(origin, QSizeF(0.34, 0.34)));
    return stroked(p);
}

QPainterPath plusSign()
{
    return stroked(plusLines(QPointF(0.5, 0.5), 0.36), 0.10);
}

QPainterPath infoCircle()
{
    QPainterPath ring;
    ring.addEllipse(QPointF(0.5, 0.5), 0.42, 0.42);
    QPainterPath stem;
    stem.moveTo(0.5, 0.44);
    stem.lineTo(0.5, 0.72);
    QPainterPath dot;
    dot.addEllipse(QPointF(0.5, 0.30), 0.06, 0.06);
    return stroked(ring).united(stroked(stem, 0.09)).united(dot);
}

QPainterPath xmarkCircle()
{
    QPainterPath ring;
    ring.addEllipse(QPointF(0.5, 0.5), 0.42, 0.42);
    return stroked(ring).united(stroked(crossLines(0.35, 0.65)));
}

// An in-tray with its notch and three sheets waiting in it.
QPainterPath trayFull()
{
    QPainterPath tray;
    tray.moveTo(0.08, 0.56);
    tray.lineTo(0.08, 0.88);
    tray.lineTo(0.92, 0.88);
    tray.lineTo(0.92, 0.56);
    tray.lineTo(0.68, 0.56);
    tray.lineTo(0.62, 0.68);
    tray.lineTo(0.38, 0.68);
    tray.lineTo(0.32, 0.56);
    tray.closeSubpath();
    QPainterPath sheets;
    for (const qreal y : {0.16, 0.30, 0.44}) {
        sheets.moveTo(0.22, y);
        sheets.lineTo(0.78, y);
    }
    return stroked(tray).united(stroked(sheets));
}

// The filled discs keep their cut-outs as holes of an odd-even fill: set operations on a
// unit-square path would flatten the circle into a polygon.
QPainterPath discWithHoles(const QPainterPath &holes)
{
    QPainterPath p;
    p.setFillRule(Qt::OddEvenFill);
    p.addEllipse(QPointF(0.5, 0.5), 0.46, 0.46);
    p.addPath(holes);
    return p;
}

// A play triangle cut out of a disc, leaning right of centre as the eye expects.
QPainterPath playCircleFill()
{
    QPainterPath triangle;
    triangle.moveTo(0.40, 0.29);
    triangle.lineTo(0.73, 0.50);
    triangle.lineTo(0.40, 0.71);
    triangle.closeSubpath();
    return discWithHoles(triangle);
}

// An exclamation mark cut out of a disc: a rounded bar over a dot.
QPainterPath exclamationmarkCircleFill()
{
    QPainterPath mark;
    mark.addRoundedRect(QRectF(0.44, 0.22, 0.12, 0.36), 0.06, 0.06);
    mark.addEllipse(QPointF(0.5, 0.72), 0.07, 0.07);
    return discWithHoles(mark);
}

// Four toes in an arc over a rounded pad, outlined.
QPainterPath pawprint()
{
    QPainterPath p;
    p.addEllipse(QPointF(0.17, 0.46), 0.09, 0.12);
    p.addEllipse(QPointF(0.36, 0.24), 0.09, 0.13);
    p.addEllipse(QPointF(0.64, 0.24), 0.09, 0.13);
    p.addEllipse(QPointF(0.83, 0.46), 0.09, 0.12);
    p.moveTo(0.5, 0.50);
    p.cubicTo(0.66, 0.50, 0.80, 0.70, 0.76, 0.82);
    p.cubicTo(0.72, 0.92, 0.58, 0.86, 0.5, 0.86);
    p.cubicTo(0.42, 0.86, 0.28, 0.92, 0.24, 0.82);
    p.cubicTo(0.20, 0.70, 0.34, 0.50, 0.5, 0.50);
    p.closeSubpath();
    // Unsimplified, so the toes stay round.
    QPainterPathStroker stroker;
    stroker.setWidth(0.07);
    stroker.setJoinStyle(Qt::RoundJoin);
    QPainterPath outline = stroker.createStroke(p);
    outline.setFillRule(Qt::WindingFill);
    return outline;
}

// A chip seen from above: the body with a notch, four legs along each long side.
QPainterPath memoryChip()
{
    QPainterPath body = roundedFrame(QRectF(0.10, 0.28, 0.80, 0.44), 0.06);
    QPainterPath legs;
    for (const qreal x : {0.24, 0.41, 0.59, 0.76}) {
        legs.moveTo(x, 0.10);
        legs.lineTo(x, 0.24);
        legs.moveTo(x, 0.76);
        legs.lineTo(x, 0.90);
    }
    QPainterPath notch;
    notch.addEllipse(QPointF(0.24, 0.50), 0.06, 0.06);
    return body.united(stroked(legs, 0.07)).united(notch);
}

// The capsule of a microphone on its stand; filled, or as an outline.
QPainterPath microphone(bool filled)
{
    QPainterPath capsule;
    capsule.addRoundedRect(QRectF(0.36, 0.08, 0.28, 0.50), 0.14, 0.14);
    QPainterPath stand;
    stand.moveTo(0.22, 0.44);
    stand.cubicTo(0.22, 0.80, 0.78, 0.80, 0.78, 0.44);
    stand.moveTo(0.5, 0.72);
    stand.lineTo(0.5, 0.90);
    stand.moveTo(0.36, 0.90);
    stand.lineTo(0.64, 0.90);
    return (filled ? capsule : stroked(capsule)).united(stroked(stand));
}

QPainterPath arrowUpCircleFill()
{
    QPainterPath circle;
    circle.addEllipse(QPointF(0.5, 0.5), 0.46, 0.46);
    QPainterPath arrow;
    arrow.moveTo(0.5, 0.74);
    arrow.lineTo(0.5, 0.28);
    arrow.moveTo(0.32, 0.45);
    arrow.lineTo(0.5, 0.27);
    arrow.lineTo(0.68, 0.45);
    return circle.subtracted(stroked(arrow, 0.10));
}

QPainterPath checkmark()
{
    QPainterPath p;
    p.moveTo(0.16, 0.54);
    p.lineTo(0.40, 0.78);
    p.lineTo(0.86, 0.24);
    return stroked(p, 0.12);
}

// Two arrows meeting at the middle: one from the top right down-left, one from the
// bottom left up-right.
QPainterPath arrowsInward()
{
    QPainterPath p;
    p.moveTo(0.88, 0.12);
    p.lineTo(0.58, 0.42);
    p.moveTo(0.58, 0.20);
    p.lineTo(0.58, 0.42);
    p.lineTo(0.80, 0.42);
    p.moveTo(0.12, 0.88);
    p.lineTo(0.42, 0.58);
    p.moveTo(0.20, 0.58);
    p.lineTo(0.42, 0.58);
    p.lineTo(0.42, 0.80);
    return stroked(p, 0.09);
}
}

std::optional<QPainterPath> SymbolPaths::windowSymbol(const QString &name)
{
    static const QHash<QString, std::function<QPainterPath()>> symbols = {
        {QStringLiteral("magnifyingglass"), magnifyingGlass},
        {QStringLiteral("folder"), folder},
        {QStringLiteral("gearshape"), gearshape},
        {QStringLiteral("bubble.left"), bubbleLeft},
        {QStringLiteral("bubble.left.and.bubble.right"), bubblesLeftAndRight},
        {QStringLiteral("rectangle.grid.2x2"), grid2x2},
        {QStringLiteral("sidebar.left"), [] { return sidebar(true); }},
        {QStringLiteral("sidebar.right"), [] { return sidebar(false); }},
        {QStringLiteral("eye"), [] { return eye(false); }},
        {QStringLiteral("eye.slash"), [] { return eye(true); }},
        {QStringLiteral("arrow.triangle.branch"), [] { return branchLines(false); }},
        {QStringLiteral("arrow.triangle.pull"), [] { return branchLines(true); }},
        {QStringLiteral("cpu"), cpu},
        {QStringLiteral("network"), network},
        {QStringLiteral("xmark.circle.fill"), xmarkCircleFill},
        {QStringLiteral("sparkles"), sparkles},
        {QStringLiteral("crown"), crownOutline},
        {QStringLiteral("shield"), shieldOutline},
        {QStringLiteral("trash"), trash},
        {QStringLiteral("plus.circle"), plusCircle},
        {QStringLiteral("folder.fill"), folderFill},
        {QStringLiteral("folder.badge.plus"), folderBadgePlus},
        {QStringLiteral("doc"), docOutline},
        {QStringLiteral("doc.badge.plus"), docBadgePlus},
        {QStringLiteral("square.grid.2x2"), squareGrid2x2},
        {QStringLiteral("plus"), plusSign},
        {QStringLiteral("info.circle"), infoCircle},
        {QStringLiteral("xmark.circle"), xmarkCircle},
        {QStringLiteral("tray.full"), trayFull},
        {QStringLiteral("play.circle.fill"), playCircleFill},
        {QStringLiteral("exclamationmark.circle.fill"), exclamationmarkCircleFill},
        {QStringLiteral("pawprint"), pawprint},
        {QStringLiteral("memorychip"), memoryChip},
        {QStringLiteral("mic"), [] { return microphone(false); }},
        {QStringLiteral("mic.fill"), [] { return microphone(true); }},
        {QStringLiteral("arrow.up.circle.fill"), arrowUpCircleFill},
        {QStringLiteral("checkmark"), checkmark},
        {QStringLiteral("arrow.down.right.and.arrow.up.left"), arrowsInward},
    };
    const auto it = symbols.constFind(name);
    if (it == symbols.cend())
        return std::nullopt;
    return it.value()();
}

QPainterPath SymbolPaths::strokedOutline(const QPainterPath &lines, qreal width)
{
    return stroked(lines, width);
}

QPainterPath SymbolPaths::discWithHoles(const QPainterPath &holes)
{
    return ::discWithHoles(holes);
}
