/*
 * Supplies the application's look: shared colours, the palette and menu style sheet built from
 * them, a Fusion-based style, the terminal font and the colour a branch name maps to. The colours
 * are function-local statics returned by reference, so the first call builds one and later calls
 * share it. The palette, the style sheet and the indicator drawing read those same functions, so a
 * changed value reaches whichever of them use it. branchColor() chains branchHash() and
 * branchPalette(), and terminalEngineColor() turns a QColor into opaque 16-bit channels.
 */
#include "Theme.h"

#include "AppSettings.h"

#include <QByteArray>
#include <QColor>
#include <QFont>
#include <QList>
#include <QString>

#include <algorithm>
#include <QFontDatabase>
#include <QFontInfo>
#include <QPainter>
#include <QPalette>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>

const QColor &Theme::bg()
{
    static const QColor colour(13, 13, 13);
    return colour;
}

const QColor &Theme::surface1()
{
    static const QColor colour(26, 26, 26);
    return colour;
}

const QColor &Theme::surface2()
{
    static const QColor colour(38, 38, 38);
    return colour;
}

const QColor &Theme::text1()
{
    // The last argument is the opacity, so what the eye sees depends on what lies beneath: over
    // bg() the white comes out near 219 of 255.
    static const QColor colour = QColor::fromRgbF(1.0f, 1.0f, 1.0f, 0.85f);
    return colour;
}

const QColor &Theme::red()
{
    static const QColor colour(255, 59, 48);
    return colour;
}

const QColor &Theme::selected()
{
    // The float divisor matters: as integers 165 / 255 would be 0 and the orange would turn red.
    static const QColor colour = QColor::fromRgbF(1.0f, 165 / 255.0f, 0.0f, 0.35f);
    return colour;
}

const QColor &Theme::selectedBorder()
{
    static const QColor colour = QColor::fromRgbF(1.0f, 165 / 255.0f, 0.0f, 0.6f);
    return colour;
}

const QColor &Theme::accent()
{
    static const QColor colour(255, 149, 0);
    return colour;
}

const QColor &Theme::green()
{
    static const QColor colour(52, 199, 89);
    return colour;
}

const QColor &Theme::violet()
{
    static const QColor colour(175, 82, 222);
    return colour;
}

const QColor &Theme::cyan()
{
    static const QColor colour(50, 212, 222);
    return colour;
}

const QColor &Theme::yellow()
{
    static const QColor colour(255, 204, 0);
    return colour;
}

const QColor &Theme::text2()
{
    static const QColor colour = QColor::fromRgbF(1.0f, 1.0f, 1.0f, 0.7f);
    return colour;
}

const QColor &Theme::text3()
{
    static const QColor colour = QColor::fromRgbF(1.0f, 1.0f, 1.0f, 0.35f);
    return colour;
}

const QColor &Theme::surface3()
{
    static const QColor colour(51, 51, 51);
    return colour;
}

QString Theme::popupMenuStyleSheet()
{
    // HexArgb writes #AARRGGBB; a plain name() would drop the alpha and make text1() and
    // selected() opaque. %3 stands in two places, and arg() fills both with surface3().
    return QStringLiteral("QMenu { background: %1; color: %2; border: 1px solid %3; padding: 4px 0; }"
                          "QMenu::item { padding: 4px 14px; }"
                          "QMenu::item:selected { background: %4; }"
                          "QMenu::separator { height: 1px; background: %3; margin: 4px 0; }")
        .arg(surface1().name(QColor::HexArgb), text1().name(QColor::HexArgb), surface3().name(QColor::HexArgb),
             selected().name(QColor::HexArgb));
}

QFont Theme::terminalFont(double size)
{
    // Qt matches fonts by family; a settings value that names one face of a family
    // (as "Menlo Regular" might) falls through to the list below.
    static const QStringList candidates{
        QStringLiteral("Hack Nerd Font Mono"), QStringLiteral("JetBrainsMono Nerd Font Mono"),
        QStringLiteral("MesloLGS NF"), QStringLiteral("FiraCode Nerd Font Mono"), QStringLiteral("Hack Nerd Font")};
    // Asked for on each call, unlike the static candidates, because the installed fonts can change
    // while the application runs.
    const QStringList families = QFontDatabase::families();
    auto make = [size](const QString &family) {
        QFont font(family);
        // setPixelSize() takes only positive values: 12.5 rounds to 13, while 0.3 rounds to 0 and
        // is raised to 1.
        font.setPixelSize(std::max(1, qRound(size)));
        font.setWeight(QFont::Normal);
        font.setStyleHint(QFont::Monospace);
        font.setFixedPitch(true);
        return font;
    };
    // The name is checked against the installed families first, since QFont accepts an unknown
    // family and silently substitutes another font.
    if (const auto name = AppSettings::terminalFontName(); name && families.contains(*name, Qt::CaseInsensitive))
        return make(*name);
    // The order is the preference: the first installed family wins.
    for (const QString &candidate : candidates) {
        if (families.contains(candidate, Qt::CaseInsensitive))
            return make(candidate);
    }
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(std::max(1, qRound(size)));
    font.setWeight(QFont::Normal);
    // QFontInfo describes the font that was really matched, where QFont would only repeat what was
    // requested.
    if (QFontInfo(font).fixedPitch())
        return font;
    // Some platforms answer the fixed-font question with a proportional face (the
    // offscreen one does once more fonts are installed): take any monospaced family.
    for (const QString &family : {QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Noto Sans Mono"),
                                  QStringLiteral("Liberation Mono"), QStringLiteral("Noto Mono")}) {
        if (families.contains(family, Qt::CaseInsensitive))
            return make(family);
    }
    // Last search: the first family of the database that reports a fixed pitch, whatever its name.
    for (const QString &family : families) {
        if (QFontDatabase::isFixedPitch(family))
            return make(family);
    }
    // Reached only when no family passed the checks above; the system's answer is used even though
    // it is proportional.
    return font;
}

// The order and the number of entries are part of a branch's colour, because branchColor() uses
// the hash as an index here; inserting, removing or moving an entry recolours existing branches.
const QList<QColor> &Theme::branchPalette()
{
    static const QList<QColor> palette{QColor(0xFF, 0x95, 0x00), QColor(0x34, 0xC7, 0x59), QColor(0x32, 0xD4, 0xDE),
                                       QColor(0x0A, 0x84, 0xFF), QColor(0xBF, 0x5A, 0xF2), QColor(0xFF, 0x6B, 0x9D),
                                       QColor(0xFF, 0xCC, 0x00), QColor(0xFF, 0x6F, 0x3B)};
    return palette;
}

quint64 Theme::branchHash(const QByteArray &utf8)
{
    quint64 hash = 14695981039346656037ULL;
    for (const char byte : utf8) {
        // Going through quint8 keeps a byte above 0x7F from being sign-extended where char is
        // signed: 0xC3 would otherwise flip the upper 56 bits too. The multiplication below is
        // meant to wrap modulo 2^64, which unsigned arithmetic guarantees.
        hash ^= quint64(quint8(byte));
        hash *= 1099511628211ULL;
    }
    return hash;
}

const QColor &Theme::branchColor(const QString &branch)
{
    const QList<QColor> &palette = branchPalette();
    // The remainder is taken in 64 bits before narrowing to int, so the index stays within 0 to 7.
    // The branch "a" hashes to 0xAF63DC4C8601EC8C, whose remainder by 8 is 4: the fifth colour.
    return palette.at(int(branchHash(branch.toUtf8()) % quint64(palette.size())));
}

QRgba64 Theme::terminalEngineColor(const QColor &colour)
{
    // Only ExtendedRgb holds components outside 0...1; the other specs convert to sRGB
    // 16-bit channels exactly, where a float round trip could lose one step.
    if (colour.spec() != QColor::ExtendedRgb) {
        // The source alpha is dropped, not blended: text1() becomes full white. An 8-bit component
        // of 13 arrives as 13 * 257 = 3341.
        const QRgba64 rgb = colour.toRgb().rgba64();
        return QRgba64::fromRgba64(rgb.red(), rgb.green(), rgb.blue(), 65535);
    }
    // Clamping comes before the cast, since converting an out-of-range double to quint16 is
    // undefined. 0.5 gives 32767.5, cut to 32767.
    auto channel = [](float component) { return quint16(double(std::clamp(component, 0.0f, 1.0f)) * 65535.0); };
    return QRgba64::fromRgba64(channel(colour.redF()), channel(colour.greenF()), channel(colour.blueF()), 65535);
}

QPalette Theme::applicationPalette()
{
    QPalette palette;
    palette.setColor(QPalette::Window, bg());
    palette.setColor(QPalette::WindowText, text1());
    palette.setColor(QPalette::Base, surface1());
    palette.setColor(QPalette::AlternateBase, surface2());
    palette.setColor(QPalette::ToolTipBase, surface2());
    palette.setColor(QPalette::ToolTipText, text1());
    palette.setColor(QPalette::PlaceholderText, text3());
    palette.setColor(QPalette::Text, text1());
    palette.setColor(QPalette::Button, surface2());
    palette.setColor(QPalette::ButtonText, text1());
    palette.setColor(QPalette::BrightText, red());
    palette.setColor(QPalette::Highlight, accent());
    palette.setColor(QPalette::HighlightedText, Qt::black);
    palette.setColor(QPalette::Link, accent());
    palette.setColor(QPalette::Mid, surface3());
    palette.setColor(QPalette::Dark, surface1());
    // The calls above name no colour group and so set the role in all of them; these overrides for
    // disabled widgets must come after, or they would be overwritten.
    palette.setColor(QPalette::Disabled, QPalette::Text, text3());
    palette.setColor(QPalette::Disabled, QPalette::WindowText, text3());
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, text3());
    return palette;
}

namespace {
// Fusion outlines a check box or radio button in the window colour made darker, which on
// this palette's near-black windows is no line at all: a box that is off showed nothing
// beside its title, so the owner could not see there was a box to tick (the usage pings
// among them). The indicator gets a line in the caption colour over Fusion's drawing.
class ApplicationStyle : public QProxyStyle
{
public:
    // QProxyStyle takes ownership of the Fusion style passed to it.
    ApplicationStyle()
        : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion")))
    {
    }

    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget) const override
    {
        // Fusion draws first, so that the outline lands on top of its fill.
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        if (element != PE_IndicatorCheckBox && element != PE_IndicatorRadioButton)
            return;
        // Pen, brush and render hint are put back by restore(), because the same painter goes on
        // to draw the rest of the widget.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, true);
        painter->setPen(QPen(Theme::text3(), 1));
        painter->setBrush(Qt::NoBrush);
        // The half-pixel offset centres the 1-pixel pen on whole pixels and keeps the line sharp.
        // A 14 by 14 rectangle at the origin becomes 0.5 to 12.5 on both axes, so the stroke stays
        // inside it.
        const QRectF box = QRectF(option->rect).adjusted(0.5, 0.5, -1.5, -1.5);
        if (element == PE_IndicatorRadioButton)
            painter->drawEllipse(box);
        else
            painter->drawRoundedRect(box, 1, 1);
        painter->restore();
    }
};
}

QStyle *Theme::makeApplicationStyle()
{
    return new ApplicationStyle;
}
