/*
 * Pins down the arithmetic that places a panel inside a window, along with the decoding and
 * storing of its placement. Frames count from the bottom left with y growing upwards, so the top
 * edge is y plus height, unlike Qt's usual reading of a QRectF. The value 28 passed throughout is
 * the strip kept free at the bottom for the status bar. A placement holds the distances from the
 * right and bottom plus the size; it is turned into a frame for the current window and back, and
 * it is the placement that gets stored.
 */
#include "Platform/UserDefaults.h"
#include "QuickWorkspace/QuickWorkspaceGeometry.h"
#include "TestRegistry.h"

#include <QJsonObject>
#include <QtTest>

namespace TestFile_QuickWorkspaceGeometryTest {
namespace QG = QuickWorkspaceGeometry;

class QuickWorkspaceGeometryTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // QtTest calls this after each test function and each data row, so storeRoundTrip can count on
    // starting without a stored record.
    void cleanup() { UserDefaults::standard().remove(QLatin1String(QuickWorkspacePlacementStore::key)); }

    void clamp_data()
    {
        // In a window of 1200 x 800 a frame may span x 8 to 1192 and y 28 to 764, at most 1184 x
        // 736. The frame far off the top right is pushed back to x 1192 - 920 = 272 and y 764 -
        // 560 = 204, keeping its size.
        QTest::addColumn<QRectF>("frame");
        QTest::addColumn<QSizeF>("content");
        QTest::addColumn<QRectF>("expected");
        const QSizeF window(1200, 800);
        QTest::newRow("too small, at the origin") << QRectF(0, 0, 100, 100) << window << QRectF(8, 28, 420, 280);
        QTest::newRow("far off the top right") << QRectF(5000, 5000, 920, 560) << window << QRectF(272, 204, 920, 560);
        QTest::newRow("larger than the window") << QRectF(100, 100, 3000, 3000) << window << QRectF(8, 28, 1184, 736);
        // The minimum size wins over the window: at 300 x 200 the panel stays 420 x 280 and
        // reaches past the edges.
        QTest::newRow("window smaller than the minimum keeps 420 x 280")
            << QRectF(50, 50, 500, 500) << QSizeF(300, 200) << QRectF(8, 28, 420, 280);
        QTest::newRow("fits: unchanged") << QRectF(100, 60, 600, 400) << window << QRectF(100, 60, 600, 400);
    }
    void clamp()
    {
        QFETCH(QRectF, frame);
        QFETCH(QSizeF, content);
        QFETCH(QRectF, expected);
        QCOMPARE(QG::clamp(frame, content, 28), expected);
    }

    void frames()
    {
        // The default lies 24 from the right and 16 above the status bar: x is 1200 - 24 - 920 =
        // 256 and y is 28 + 16 = 44.
        QCOMPARE(QG::frameFromPlacement(QG::defaultPlacement, QSizeF(1200, 800), 28), QRectF(256, 44, 920, 560));
        // Maximized leaves 12 at the left, at the right and above the status bar: 1200 - 24 = 1176
        // wide, and from y 40 up to 764 makes 724 high.
        QCOMPARE(QG::maximizedFrame(QSizeF(1200, 800), 28), QRectF(12, 40, 1176, 724));
        QCOMPARE(QG::maximizedFrame(QSizeF(300, 200), 28), QRectF(12, 40, 420, 280));
        // Pushed in by a small window, back at its place when the window grows again.
        const QG::Placement stored{24, 16, 920, 560};
        // The small window cuts the width to 700 - 16 = 684 in the result only. The stored
        // placement keeps 920, which is why the panel regains its size in the larger window.
        QCOMPARE(QG::frameFromPlacement(stored, QSizeF(700, 500), 28).width(), 684.0);
        QCOMPARE(QG::frameFromPlacement(stored, QSizeF(1200, 800), 28), QRectF(256, 44, 920, 560));
        QCOMPARE(QG::placementFromFrame(QRectF(256, 44, 920, 560), QSizeF(1200, 800), 28), stored);
    }

    void edgeDrag_data()
    {
        QTest::addColumn<int>("edges");
        QTest::addColumn<QPointF>("offset");
        QTest::addColumn<QRectF>("expected");
        // The start frame has its right edge at 520 and its top at 400. Moving the right edge in
        // by 50 would leave 370, below the minimum of 420, so nothing changes.
        QTest::newRow("right edge in past the minimum") << int(QG::right) << QPointF(-50, 0) << QRectF(100, 100, 420, 300);
        QTest::newRow("right edge out") << int(QG::right) << QPointF(60, 0) << QRectF(100, 100, 480, 300);
        QTest::newRow("right edge past the window") << int(QG::right) << QPointF(5000, 0) << QRectF(100, 100, 1092, 300);
        // The edge opposite the dragged one stays put: the left edge stops at the margin of 8,
        // which gives 520 - 8 = 512. In the same way the bottom edge stops at 28 and gives 400 -
        // 28 = 372.
        QTest::newRow("left edge out to the margin") << int(QG::left) << QPointF(-500, 0) << QRectF(8, 100, 512, 300);
        QTest::newRow("bottom edge below the status bar") << int(QG::bottom) << QPointF(0, -500) << QRectF(100, 28, 420, 372);
        QTest::newRow("top edge under the top margin") << int(QG::top) << QPointF(0, 900) << QRectF(100, 100, 420, 664);
        QTest::newRow("top-left corner") << int(QG::topLeft) << QPointF(-20, 30) << QRectF(80, 100, 440, 330);
        // The height would be 260 and is held at 280, so the bottom edge stops at 400 - 280 = 120
        // and the top does not move.
        QTest::newRow("bottom-right corner in") << int(QG::bottomRight) << QPointF(-10, 40) << QRectF(100, 120, 420, 280);
    }
    void edgeDrag()
    {
        QFETCH(int, edges);
        QFETCH(QPointF, offset);
        QFETCH(QRectF, expected);
        const QRectF start(100, 100, 420, 300);
        QCOMPARE(QG::edgeDrag(start, edges, offset.x(), offset.y(), QSizeF(1200, 800), 28), expected);
    }

    void headerDragIsClamped()
    {
        // Dragging the header moves the panel and keeps its size; only the position is held to the
        // margins.
        QCOMPARE(QG::headerDrag(QRectF(100, 100, 420, 300), -500, -500, QSizeF(1200, 800), 28), QRectF(8, 28, 420, 300));
        QCOMPARE(QG::headerDrag(QRectF(100, 100, 420, 300), 30, 20, QSizeF(1200, 800), 28), QRectF(130, 120, 420, 300));
    }

    void handles()
    {
        const QSizeF panel(500, 300);
        // Edge strips are 6 thick and leave 12 free at each end for the corner squares: 300 - 24 =
        // 276. With y growing upwards, the top strip starts at 294.
        QCOMPARE(QG::handleFrame(QG::left, panel), QRectF(0, 12, 6, 276));
        QCOMPARE(QG::handleFrame(QG::right, panel), QRectF(494, 12, 6, 276));
        QCOMPARE(QG::handleFrame(QG::top, panel), QRectF(12, 294, 476, 6));
        QCOMPARE(QG::handleFrame(QG::bottom, panel), QRectF(12, 0, 476, 6));
        QCOMPARE(QG::handleFrame(QG::topLeft, panel), QRectF(0, 288, 12, 12));
        QCOMPARE(QG::handleFrame(QG::topRight, panel), QRectF(488, 288, 12, 12));
        QCOMPARE(QG::handleFrame(QG::bottomLeft, panel), QRectF(0, 0, 12, 12));
        QCOMPARE(QG::handleFrame(QG::bottomRight, panel), QRectF(488, 0, 12, 12));
        // For a panel of 10 the length would be 10 - 24 = -14; it is held at 0 so the rectangle
        // never turns negative.
        QCOMPARE(QG::handleFrame(QG::left, QSizeF(10, 10)).height(), 0.0);
    }

    void decode_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("valid");
        QTest::newRow("the four numbers, any order")
            << QByteArray(R"({"height":300,"width":500,"offsetBottom":-4,"offsetRight":1e6})") << true;
        QTest::newRow("without height") << QByteArray(R"({"offsetRight":1,"offsetBottom":2,"width":3})") << false;
        QTest::newRow("a text for a number")
            << QByteArray(R"({"offsetRight":"1","offsetBottom":2,"width":3,"height":4})") << false;
        // 1e999 is beyond the range of a double, so it must be refused whether the parser rejects
        // it or yields infinity.
        QTest::newRow("not finite") << QByteArray(R"({"offsetRight":1e999,"offsetBottom":2,"width":3,"height":4})")
                                    << false;
        QTest::newRow("not JSON") << QByteArray("\x01garbage") << false;
        QTest::newRow("an array") << QByteArray("[1,2,3,4]") << false;
    }
    void decode()
    {
        QFETCH(QByteArray, data);
        QFETCH(bool, valid);
        const std::optional<QG::Placement> placement = QG::decode(data);
        QCOMPARE(placement.has_value(), valid);
        // The fields are matched by key, not by position. The negative offset and 1e6 come through
        // unchanged, since decoding does not limit finite numbers.
        if (valid)
            QCOMPARE(*placement, (QG::Placement{1e6, -4, 500, 300}));
    }

    void storeRoundTrip()
    {
        QVERIFY(!QuickWorkspacePlacementStore::load());
        // 31.5 and 640.25 are exact in binary, so the round trip can be compared for equality, and
        // they would show any rounding to whole numbers.
        const QG::Placement placement{31.5, 7, 640.25, 410};
        QuickWorkspacePlacementStore::save(placement);
        QCOMPARE(QuickWorkspacePlacementStore::load(), std::optional<QG::Placement>(placement));
        const QJsonObject stored =
            UserDefaults::standard().objectValue(QLatin1String(QuickWorkspacePlacementStore::key)).value_or(QJsonObject());
        // Reads the raw record to fix the key name; a renamed key would still survive save and
        // load but would make existing records unreadable.
        QCOMPARE(stored.value(QLatin1String("width")).toDouble(), 640.25);
        // A damaged record reads as none, so the panel falls back to the default.
        UserDefaults::standard().setValue(QLatin1String(QuickWorkspacePlacementStore::key), QStringLiteral("wide"));
        QVERIFY(!QuickWorkspacePlacementStore::load());
        UserDefaults::standard().setValue(QLatin1String(QuickWorkspacePlacementStore::key),
                                          QJsonObject{{"offsetRight", 1}, {"width", 2}});
        QVERIFY(!QuickWorkspacePlacementStore::load());
    }
};

QRVN_TEST(QuickWorkspaceGeometryTest)
} // namespace TestFile_QuickWorkspaceGeometryTest

#include "QuickWorkspaceGeometryTest.moc"
