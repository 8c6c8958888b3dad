#include "PixelAvatar.h"
#include "TestRegistry.h"
#include "Theme.h"

#include <QImage>
#include <QtTest>

namespace TestFile_PixelAvatarTest {
namespace {
QImage render(const QString &seed, const QSize &size)
{
    PixelAvatar avatar(seed);
    avatar.resize(size);
    return avatar.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Each row of the picture from the top as six palette digits, read from the cells'
// centres against the grid's palette ("?" for a colour outside it).
QStringList rowsFromTop(const QImage &image, const PixelAvatar::Grid &grid)
{
    QStringList rows;
    for (int r = 0; r < 6; ++r) {
        QString row;
        for (int c = 0; c < 6; ++c) {
            const QRgb pixel = image.pixel((2 * c + 1) * image.width() / 12, (2 * r + 1) * image.height() / 12);
            QChar digit = QLatin1Char('?');
            for (int i = 0; i < 3; ++i) {
                if (grid.palette[i].rgb() == pixel)
                    digit = QLatin1Char('0' + i);
            }
            row += digit;
        }
        rows << row;
    }
    return rows;
}
}

class PixelAvatarTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The picture read from rendered pixels, top row first, so row 0 of the grid is the
    // last line; digits index the palette (hue, hue + 0.15, surface2).
    void pictures_data()
    {
        QTest::addColumn<QString>("seed");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("hue");
        QTest::addColumn<QStringList>("rows");
        QTest::newRow("empty seed: hash 5381, hue 341")
            << QString() << QSize(60, 60) << 341
            << QStringList{"111111", "201102", "002200", "012210", "010010", "210012"};
        QTest::newRow("a session name") << "crown" << QSize(48, 48) << 86
                                        << QStringList{"221122", "002200", "021120", "000000", "200002", "002200"};
        QTest::newRow("non-ASCII bytes hash unsigned") << "é" << QSize(36, 36) << 313
                                                      << QStringList{"020020", "212212", "201102", "110011", "112211", "111111"};
        QTest::newRow("a wide view stretches the cells")
            << QString() << QSize(120, 30) << 341
            << QStringList{"111111", "201102", "002200", "012210", "010010", "210012"};
    }
    void pictures()
    {
        QFETCH(QString, seed);
        QFETCH(QSize, size);
        QFETCH(int, hue);
        QFETCH(QStringList, rows);
        const PixelAvatar::Grid grid = PixelAvatar::grid(seed);
        QCOMPARE(int(PixelAvatar::hash(seed) % 360), hue);
        QCOMPARE(grid.palette[0], QColor::fromHsvF(hue / 360.0f, 0.6f, 0.9f));
        QCOMPARE(grid.palette[2], Theme::surface2());
        const QImage image = render(seed, size);
        QCOMPARE(image.size(), size);
        QCOMPARE(rowsFromTop(image, grid), rows);
        // Mirrored about the centre line, pixel for pixel away from the rounded corners.
        for (int y = 4; y < size.height() - 4; ++y) {
            for (int x = 0; x < size.width() / 2; ++x)
                QCOMPARE(image.pixel(x, y), image.pixel(size.width() - 1 - x, y));
        }
    }

    void sameSeedSamePicture()
    {
        QCOMPARE(render(QStringLiteral("agent-7"), QSize(40, 40)), render(QStringLiteral("agent-7"), QSize(40, 40)));
        QVERIFY(render(QStringLiteral("agent-7"), QSize(40, 40)) != render(QStringLiteral("agent-8"), QSize(40, 40)));
    }

    // "aa" and "l^" hash 360 apart: the same two colours, another pattern.
    void equalHueOtherPattern()
    {
        const PixelAvatar::Grid a = PixelAvatar::grid(QStringLiteral("aa"));
        const PixelAvatar::Grid b = PixelAvatar::grid(QStringLiteral("l^"));
        QCOMPARE(PixelAvatar::hash(QStringLiteral("l^")) - PixelAvatar::hash(QStringLiteral("aa")), quint64(360));
        QCOMPARE(a.palette, b.palette);
        QVERIFY(a.cells != b.cells);
    }

    // The corners are cut round: the corner pixel is not the cell's colour at full strength.
    void roundedCorners()
    {
        const QImage image = render(QString(), QSize(60, 60));
        const PixelAvatar::Grid grid = PixelAvatar::grid(QString());
        QVERIFY(image.pixel(0, 0) != grid.palette[grid.cells[5][0]].rgb());
        QCOMPARE(image.pixel(5, 5), grid.palette[grid.cells[5][0]].rgb());
    }
};

QRVN_TEST(PixelAvatarTest)
} // namespace TestFile_PixelAvatarTest

#include "PixelAvatarTest.moc"
