#pragma once
// The marks that stand for agents (Claude Code's asterisk, Codex's knot, Grok's bolt,
// the shell's terminal) in any size and colour, and the five fixed role icons (terminal,
// crown, shield, session, download). Symbols are our own drawn paths; a symbol we do not
// have falls back to a text or emoji.

#include "Agent/Catalog/AgentIcon.h"
#include "Agent/Catalog/AgentMarkStyle.h"

#include <QColor>
#include <QList>
#include <QPainterPath>
#include <QString>

#include <functional>
#include <optional>

namespace AgentIcons {
// A symbol's outline in a unit square (y down), or nothing when we have no such symbol.
using SymbolLookup = std::function<std::optional<QPainterPath>(const QString &name)>;

AgentIcon mark(AgentMarkStyle style, const QColor &color, qreal size = 18);

const AgentIcon &terminal();
const AgentIcon &crown();
const AgentIcon &shield();
const AgentIcon &session();
const AgentIcon &download();

// Our drawn symbols: "bolt.fill", "terminal.fill", "terminal", "crown.fill",
// "shield.fill", "person.fill", "arrow.down.circle.fill", "arrow.clockwise",
// "chevron.down", "chevron.right", "chevron.up", "xmark".
// The symbols the windows show (see SymbolPaths) come after these.
std::optional<QPainterPath> symbol(const QString &name);
// A named symbol filling a square of `side` points in one colour; an empty (null) icon
// for a name we have no drawing of.
AgentIcon symbolImage(const QString &name, const QColor &color, qreal side);

// The builders the marks and icons use, open for tests that replace the symbol set.
std::optional<AgentIcon> tintedSymbol(const QString &name, const QColor &color, qreal pointSize,
                                      qreal size, const SymbolLookup &lookup = symbol);
// A short text or emoji centred in the square, in a font of 0.72 x the side; without a
// colour, emoji keep their own.
AgentIcon text(const QString &text, const std::optional<QColor> &color, qreal size = 18);
// The first symbol of `names` that exists, tinted, at point size 12 and side 18; else
// the fallback text.
AgentIcon symbolIcon(const QStringList &names, const QColor &color, const QString &fallbackText,
                     const std::optional<QColor> &fallbackColor, const SymbolLookup &lookup = symbol);
AgentIcon boltMark(const QColor &color, qreal size, const SymbolLookup &lookup = symbol);

// The path-drawn marks' geometry for a drawing square, in y-up coordinates as the marks
// are specified (the drawing flips them onto the painter).
struct Strokes
{
    QList<QPainterPath> paths;
    qreal lineWidth = 0;
};
Strokes asteriskGeometry(const QRectF &rect);
Strokes knotGeometry(const QRectF &rect);
}
