/*
 * Pins the arithmetic that turns wheel movement into whole terminal lines and pointer positions
 * into grid cells. One test walks a single accumulator through a fixed sequence, so its
 * expectations depend on the calls made before them. The other two are table-driven: a `_data`
 * slot fills rows that Qt Test feeds one at a time to the slot of the same name.
 */
#include "Agent/Terminal/TerminalWheelScroll.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_TerminalWheelScrollTest {
class TerminalWheelScrollTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void accumulatorCarriesRemainderAndDropsItOnReversal()
    {
        TerminalWheelScroll::DeltaAccumulator acc;
        QCOMPARE(acc.add(10, 17), 0);
        QCOMPARE(acc.accumulated, 10.0);
        // 10 + 10 = 20 holds one full step of 17, so one line comes out and 3 stays for the next
        // call.
        QCOMPARE(acc.add(10, 17), 1);
        QCOMPARE(acc.accumulated, 3.0);
        QCOMPARE(acc.add(-5, 17), 0); // a reversal starts afresh: the 3 is dropped
        QCOMPARE(acc.accumulated, -5.0);
        // -5 - 30 = -35 is two steps of -17 with -1 left: the division truncates toward zero and
        // the remainder keeps the sign of the movement.
        QCOMPARE(acc.add(-30, 17), -2);
        QCOMPARE(acc.accumulated, -1.0);
        // Nothing to do: the remainder stays.
        QCOMPARE(acc.add(0, 17), 0);
        // A step height of zero or less yields no lines and must not add the 40 to the remainder
        // either.
        QCOMPARE(acc.add(40, 0), 0);
        QCOMPARE(acc.add(40, -3), 0);
        QCOMPARE(acc.accumulated, -1.0);
        // Another reversal: the -1 is dropped, so 52 = 3 * 17 + 1. Had it been kept, 51 would
        // leave 0 instead of 1.
        QCOMPARE(acc.add(52, 17), 3);
        QCOMPARE(acc.accumulated, 1.0);
    }

    void legacyDeltas_data()
    {
        QTest::addColumn<double>("delta");
        QTest::addColumn<int>("lines");
        QTest::newRow("zero") << 0.0 << 0;
        // 0.3 would round to 0, but a nonzero delta moves at least one line in its own direction.
        QTest::newRow("small tick up moves one line") << 0.3 << 1;
        QTest::newRow("small tick down moves one line") << -0.3 << -1;
        QTest::newRow("half rounds away from zero") << 2.5 << 3;
        QTest::newRow("negative half") << -2.5 << -3;
        QTest::newRow("one notch") << 1.0 << 1;
        QTest::newRow("1.4") << 1.4 << 1;
    }
    void legacyDeltas()
    {
        QFETCH(double, delta);
        QFETCH(int, lines);
        QCOMPARE(TerminalWheelScroll::linesForLegacyDelta(delta), lines);
    }

    void pointerCell_data()
    {
        QTest::addColumn<QPointF>("point");
        QTest::addColumn<QSizeF>("size");
        QTest::addColumn<int>("columns");
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("column");
        QTest::addColumn<int>("row");
        QTest::newRow("top left") << QPointF(0, 0) << QSizeF(800, 480) << 80 << 24 << 0 << 0;
        // Cells are 800 / 80 = 10 wide and 480 / 24 = 20 high, so x 25 falls in column 2 and y 45
        // in row 2.
        QTest::newRow("inside") << QPointF(25, 45) << QSizeF(800, 480) << 80 << 24 << 2 << 2;
        QTest::newRow("past the edge clamps") << QPointF(900, 900) << QSizeF(800, 480) << 80 << 24 << 79 << 23;
        QTest::newRow("negative clamps") << QPointF(-5, -5) << QSizeF(800, 480) << 80 << 24 << 0 << 0;
        // The height alone would still give row 2; an unusable size on one axis sends both indexes
        // to 0.
        QTest::newRow("no width") << QPointF(25, 45) << QSizeF(0, 480) << 80 << 24 << 0 << 0;
        QTest::newRow("zero counts taken as one") << QPointF(25, 45) << QSizeF(800, 480) << 0 << 0 << 0 << 0;
    }
    void pointerCell()
    {
        QFETCH(QPointF, point);
        QFETCH(QSizeF, size);
        QFETCH(int, columns);
        QFETCH(int, rows);
        QFETCH(int, column);
        QFETCH(int, row);
        const auto cell = TerminalWheelScroll::cellAt(point.x(), point.y(), size.width(), size.height(), columns, rows);
        QCOMPARE(cell.column, column);
        QCOMPARE(cell.row, row);
    }
};

QRVN_TEST(TerminalWheelScrollTest)
} // namespace TestFile_TerminalWheelScrollTest

#include "TerminalWheelScrollTest.moc"
