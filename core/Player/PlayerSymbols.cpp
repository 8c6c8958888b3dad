/*
 * Builds the player's symbols as vector paths on a unit square and turns them into tinted icons.
 * symbol() looks a name up in a table of drawing functions first and falls back on the window
 * symbols; icon() hands that same lookup to the shared tinting code, so both kinds of symbol come
 * out alike. Arc angles are Qt's: degrees from three o'clock, positive running anticlockwise,
 * while y grows downwards.
 */
#include "Player/PlayerSymbols.h"

#include "Agent/Catalog/AgentIcons.h"
#include "Agent/Catalog/SymbolPaths.h"

#include <QColor>
#include <QFont>
#include <QHash>
#include <QString>
#include <QtMath>

namespace {
// Two bars cut out of a disc.
QPainterPath pauseCircleFill()
{
    QPainterPath bars;
    bars.addRoundedRect(QRectF(0.34, 0.28, 0.11, 0.44), 0.03, 0.03);
    bars.addRoundedRect(QRectF(0.55, 0.28, 0.11, 0.44), 0.03, 0.03);
    return SymbolPaths::discWithHoles(bars);
}

// An open circle with an arrow head at its upper end, pointing back (anticlockwise) or
// forward, around the text "15".
QPainterPath jump15(bool forward)
{
    QPainterPath ring;
    const QRectF box(0.08, 0.08, 0.84, 0.84);
    // Forward sweeps anticlockwise from 110 to 410, that is 50 degrees; back sweeps clockwise from
    // 70 to -230, that is 130. Either way 60 degrees stay open at the top for the arrow head.
    ring.arcMoveTo(box, forward ? 110 : 70);
    ring.arcTo(box, forward ? 110 : 70, forward ? 300 : -300);
    QPainterPath p = SymbolPaths::strokedOutline(ring, 0.07);
    QPainterPath head;
    const qreal x = forward ? 0.62 : 0.38;
    const qreal dx = forward ? -0.14 : 0.14;
    head.moveTo(x + 0.04 * (forward ? 1 : -1), 0.085);
    head.lineTo(x + dx, -0.02);
    head.lineTo(x + dx, 0.19);
    head.closeSubpath();
    p.addPath(head);
    QFont font;
    font.setPixelSize(100);
    font.setBold(true);
    QPainterPath text;
    text.addText(0, 0, font, QStringLiteral("15"));
    const QRectF bounds = text.boundingRect();
    const qreal scale = 0.34 / bounds.height();
    QTransform t;
    // These calls act on a point in reverse order: the text's centre goes to the origin, is scaled
    // there, then lands at (0.5, 0.52). A text 68 units high gets the scale 0.005.
    t.translate(0.5, 0.52);
    t.scale(scale, scale);
    t.translate(-bounds.center().x(), -bounds.center().y());
    p.addPath(t.map(text));
    return p.simplified();
}

// A clock face with its hands and an arrow running round it anticlockwise.
QPainterPath clockArrowCirclepath()
{
    QPainterPath ring;
    const QRectF box(0.1, 0.1, 0.8, 0.8);
    ring.arcMoveTo(box, 160);
    // Clockwise from 160 to -160 degrees, which leaves 40 degrees open on the left; the head sits
    // on the upper end of that gap.
    ring.arcTo(box, 160, -320);
    QPainterPath hands;
    hands.moveTo(0.5, 0.3);
    hands.lineTo(0.5, 0.5);
    hands.lineTo(0.64, 0.6);
    QPainterPath p = SymbolPaths::strokedOutline(ring, 0.07);
    p.addPath(SymbolPaths::strokedOutline(hands, 0.07));
    QPainterPath head;
    head.moveTo(0.02, 0.30);
    head.lineTo(0.22, 0.30);
    head.lineTo(0.10, 0.48);
    head.closeSubpath();
    p.addPath(head);
    return p.simplified();
}

// A speaker with two sound waves.
QPainterPath speakerWave2Fill()
{
    QPainterPath body;
    body.moveTo(0.06, 0.38);
    body.lineTo(0.22, 0.38);
    body.lineTo(0.44, 0.18);
    body.lineTo(0.44, 0.82);
    body.lineTo(0.22, 0.62);
    body.lineTo(0.06, 0.62);
    body.closeSubpath();
    QPainterPath waves;
    waves.arcMoveTo(QRectF(0.36, 0.32, 0.3, 0.36), -50);
    waves.arcTo(QRectF(0.36, 0.32, 0.3, 0.36), -50, 100);
    // arcMoveTo starts a new subpath; without it arcTo would join the two waves with a line.
    waves.arcMoveTo(QRectF(0.34, 0.16, 0.56, 0.68), -55);
    waves.arcTo(QRectF(0.34, 0.16, 0.56, 0.68), -55, 110);
    body.addPath(SymbolPaths::strokedOutline(waves, 0.07));
    return body.simplified();
}
}

std::optional<QPainterPath> PlayerSymbols::symbol(const QString &name)
{
    static const QHash<QString, QPainterPath (*)()> own{
        {QStringLiteral("pause.circle.fill"), pauseCircleFill},
        {QStringLiteral("gobackward.15"), [] { return jump15(false); }},
        {QStringLiteral("goforward.15"), [] { return jump15(true); }},
        {QStringLiteral("clock.arrow.circlepath"), clockArrowCirclepath},
        {QStringLiteral("speaker.wave.2.fill"), speakerWave2Fill},
    };
    // A drawing of ours wins over a window symbol of the same name.
    if (const auto it = own.constFind(name); it != own.cend())
        return it.value()();
    return AgentIcons::symbol(name);
}

QIcon PlayerSymbols::icon(const QString &name, const QColor &tint, int side)
{
    const std::optional<AgentIcon> drawn = AgentIcons::tintedSymbol(name, tint, side, side, symbol);
    return drawn ? drawn->toIcon() : QIcon();
}
