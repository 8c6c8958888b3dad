/*
 * Checks the agent marks and shared icons in two ways: by measuring stroke geometry as numbers,
 * and by rendering to an image and sampling or counting pixels. The probe helpers turn mark
 * coordinates into pixels, and the colour helpers decide whether a pixel belongs to the drawing.
 * Fallback drawings are reached by passing a symbol lookup that hides chosen names. The test
 * functions keep no state between them, so they can run alone or in any order.
 */
#include "Agent/Catalog/AgentIcons.h"
#include "Theme.h"
#include "TestRegistry.h"

#include <QIcon>
#include <QImage>
#include <QtTest>

#include <cmath>

namespace TestFile_AgentIconsTest {
namespace {
constexpr qreal kScale = 8; // pixels per point in the probes

// The pixel at a point given in y-up mark coordinates relative to the centre.
QColor probe(const QImage &image, qreal side, qreal dx, qreal dyUp)
{
    // The mark's centre is the origin, and the y axis is flipped because image rows grow
    // downwards. For side 18, a point 4 right of the centre lands on pixel ((9 + 4) * 8, 72) =
    // (104, 72). The image must have been rendered at kScale, or the probe hits the wrong place.
    const qreal c = side / 2;
    return image.pixelColor(int((c + dx) * kScale), int((c - dyUp) * kScale));
}

// Angles run counter-clockwise from the right, so 0 is right of the centre and 90 is straight
// above it.
QColor polar(const QImage &image, qreal side, qreal degrees, qreal distance)
{
    const qreal a = qDegreesToRadians(degrees);
    return probe(image, side, std::cos(a) * distance, std::sin(a) * distance);
}

bool isColour(const QColor &pixel, const QColor &expected)
{
    // The alpha floor drops the faint antialiased edge pixels, and each channel may be off by at
    // most 7 to allow for rounding in rendering.
    return pixel.alpha() > 200 && std::abs(pixel.red() - expected.red()) < 8
           && std::abs(pixel.green() - expected.green()) < 8 && std::abs(pixel.blue() - expected.blue()) < 8;
}

int countColour(const QImage &image, const QColor &expected)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += isColour(image.pixelColor(x, y), expected) ? 1 : 0;
    return n;
}

// A lookup that finds only the listed symbols, which forces the next choice in a fallback chain;
// an empty list hides them all. The names are captured by value, so the lookup may outlive the
// argument.
AgentIcons::SymbolLookup only(const QStringList &names)
{
    return [names](const QString &name) {
        return names.contains(name) ? AgentIcons::symbol(name) : std::nullopt;
    };
}
}

class AgentIconsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void asterisk()
    {
        const QRectF r(0, 0, 18, 18);
        const AgentIcons::Strokes g = AgentIcons::asteriskGeometry(r);
        QCOMPARE(g.lineWidth, 0.117 * 18);
        QCOMPARE(g.paths.size(), 1);
        // Eight separate strokes in one path, each a move and a line, so elements 2 and 3 are the
        // ends of the second stroke.
        QCOMPARE(g.paths[0].elementCount(), 16);
        const QPointF start = g.paths[0].elementAt(2); // the 45-degree stroke
        const QPointF end = g.paths[0].elementAt(3);
        // The strokes start off the centre: 0.044 * 18 = 0.792, and they end at 0.367 * 18 =
        // 6.606.
        QVERIFY(std::abs(QLineF(QPointF(9, 9), start).length() - 0.792) < 1e-9);
        QVERIFY(std::abs(QLineF(QPointF(9, 9), end).length() - 6.606) < 1e-9);

        const QColor red(220, 30, 40);
        const QImage image = AgentIcons::mark(AgentMarkStyle::asterisk, red, 18).toImage(kScale);
        QCOMPARE(image.size(), QSize(144, 144));
        for (int k = 0; k < 8; ++k)
            QVERIFY2(isColour(polar(image, 18, k * 45, 4.0), red), qPrintable(QString::number(k)));
        // Between the arms and beyond their ends the square stays clear.
        QCOMPARE(polar(image, 18, 22.5, 5.5).alpha(), 0);
        // Even a round cap would end at 6.606 + 2.106 / 2 = 7.659, short of 8.6.
        QCOMPARE(polar(image, 18, 0, 8.6).alpha(), 0);
        QCOMPARE(image.pixelColor(1, 1).alpha(), 0);
    }

    void knot()
    {
        // The width is 0.067 of the side but not below 0.8: side 6 would give 0.402 and gets 0.8,
        // while side 18 gives 1.206.
        QCOMPARE(AgentIcons::knotGeometry(QRectF(0, 0, 6, 6)).lineWidth, 0.8);
        QVERIFY(std::abs(AgentIcons::knotGeometry(QRectF(0, 0, 18, 18)).lineWidth - 1.206) < 1e-9);
        const AgentIcons::Strokes g = AgentIcons::knotGeometry(QRectF(0, 0, 18, 18));
        QCOMPARE(g.paths.size(), 6);
        // The unrotated loop reaches from 0.039 s to 0.395 s above the centre (y up).
        const QRectF first = g.paths[0].boundingRect();
        // With y up, QRectF's top() is the edge nearer the centre, 9.702, and bottom() the far
        // one, 16.11.
        QVERIFY(std::abs(first.top() - (9 + 0.039 * 18)) < 1e-6);
        QVERIFY(std::abs(first.bottom() - (9 + 0.395 * 18)) < 1e-6);
        // The second is turned 60 degrees counter-clockwise: its far end lies up-left.
        const QPointF far = g.paths[1].boundingRect().center();
        QVERIFY(far.x() < 9 && far.y() > 9);

        const QImage image = AgentIcons::mark(AgentMarkStyle::knot, Theme::green(), 18).toImage(kScale);
        // Each loop's far end at 0.395 s is drawn; beyond the loops the square is clear.
        for (int k = 0; k < 6; ++k)
            QVERIFY2(isColour(polar(image, 18, 90 + k * 60, 0.395 * 18), Theme::green()), qPrintable(QString::number(k)));
        // The stroke's outer edge is near 7.11 + 0.603 = 7.713, so 8.7 is clear of it and still
        // inside the image.
        QCOMPARE(polar(image, 18, 90, 0.5 * 18 - 0.3).alpha(), 0);
    }

    void boltAndFallback()
    {
        const QColor violet = Theme::violet();
        const AgentIcon bolt = AgentIcons::mark(AgentMarkStyle::bolt, violet, 30);
        QCOMPARE(bolt.side(), 30.0);
        const QImage image = bolt.toImage(kScale / 2);
        QVERIFY(countColour(image, violet) > 200);
        QVERIFY(isColour(image.pixelColor(image.width() / 2, image.height() / 2), violet));
        QCOMPARE(image.pixelColor(2, 2).alpha(), 0);

        // Without the symbol, the high-voltage sign in the given colour stands in.
        const AgentIcon sign = AgentIcons::boltMark(violet, 30, only({}));
        // Proves the lookup was honoured; otherwise both icons would come from the same symbol.
        QVERIFY(!sign.isSameImage(bolt));
        QVERIFY(countColour(sign.toImage(kScale / 2), violet) > 0);
    }

    void terminalMarkIsTheSharedIcon()
    {
        // Red and 40 are passed to show that this style ignores them: the result keeps side 18 and
        // has no red pixel.
        const AgentIcon mark = AgentIcons::mark(AgentMarkStyle::terminal, Qt::red, 40);
        QVERIFY(mark.isSameImage(AgentIcons::terminal()));
        QCOMPARE(mark.side(), 18.0);
        const QImage image = mark.toImage(kScale);
        QVERIFY(countColour(image, Theme::cyan()) > 500);
        QCOMPARE(countColour(image, Qt::red), 0);
    }

    void terminalFallbacks()
    {
        const QColor cyan = Theme::cyan();
        const QImage full = AgentIcons::symbolIcon({"terminal.fill", "terminal"}, cyan, "$", cyan).toImage(kScale);
        const QImage outline =
            AgentIcons::symbolIcon({"terminal.fill", "terminal"}, cyan, "$", cyan, only({"terminal"})).toImage(kScale);
        const QImage dollar = AgentIcons::symbolIcon({"terminal.fill", "terminal"}, cyan, "$", cyan, only({})).toImage(kScale);
        const int filled = countColour(full, cyan);
        const int outlined = countColour(outline, cyan);
        const int text = countColour(dollar, cyan);
        // The strict order shows that three different drawings were used: the filled symbol covers
        // most, its outline less, and the dollar sign least. Equal counts would mean a fallback
        // was not taken.
        QVERIFY(outlined > 0 && outlined < filled);
        QVERIFY(text > 0 && text < outlined);
    }

    void sharedIcons()
    {
        QVERIFY(AgentIcons::crown().isSameImage(AgentIcons::crown()));
        // Holding addresses relies on these accessors returning references to icons that outlive
        // the loop.
        const QList<std::pair<const AgentIcon *, QColor>> icons = {
            {&AgentIcons::crown(), Theme::yellow()}, {&AgentIcons::shield(), Theme::cyan()},
            {&AgentIcons::session(), Theme::text2()}, {&AgentIcons::download(), Theme::accent()}};
        for (const auto &[icon, colour] : icons) {
            QCOMPARE(icon->side(), 18.0);
            const QImage image = icon->toImage(kScale);
            int tinted = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) {
                    const QColor p = image.pixelColor(x, y);
                    // Looser than isColour: partly transparent pixels count too, and blue is not
                    // compared.
                    if (p.alpha() > 0 && std::abs(p.red() - colour.red()) < 8 && std::abs(p.green() - colour.green()) < 8)
                        ++tinted;
                }
            QVERIFY(tinted > 300);
        }
        // An emoji fallback keeps its own colours: the crown's text icon carries no tint.
        const QImage emoji = AgentIcons::symbolIcon({"crown.fill"}, Theme::yellow(), QString::fromUtf8("\U0001F451"),
                                                    std::nullopt, only({})).toImage(kScale);
        QCOMPARE(countColour(emoji, Theme::yellow()), 0);
    }

    void iconDrawsAtAnySize()
    {
        const QIcon icon = AgentIcons::mark(AgentMarkStyle::asterisk, Theme::accent()).toIcon();
        const QImage small = icon.pixmap(QSize(18, 18)).toImage();
        const QImage large = icon.pixmap(QSize(180, 180)).toImage();
        QCOMPARE(large.size(), QSize(180, 180));
        // At 180 pixels an arm runs from about 8 to 66 pixels off the centre (0.044 and 0.367 of
        // the side), so 40 to the right is well inside it.
        QVERIFY(isColour(large.pixelColor(90 + 40, 90), Theme::accent()));
        QCOMPARE(large.pixelColor(2, 2).alpha(), 0);
        // One matching pixel is enough here, as strokes about two pixels wide can be largely
        // antialiased edge.
        QVERIFY(countColour(small, Theme::accent()) > 0);
    }
};

QRVN_TEST(AgentIconsTest)
} // namespace TestFile_AgentIconsTest

#include "AgentIconsTest.moc"
