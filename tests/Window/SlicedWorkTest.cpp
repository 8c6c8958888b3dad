#include "SlicedWork.h"
#include "TestRegistry.h"

#include <QThread>
#include <QtTest>

namespace TestFile_SlicedWorkTest {
namespace {

// A step slower than a turn's share, so that each turn ends after one step and the rest
// of the work waits for the event loop.
bool slowStep(int &calls)
{
    ++calls;
    QThread::msleep(15);
    return false;
}

} // namespace

class SlicedWorkTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Short work is done before start() returns; longer work goes on from the event loop
    // to its end and no step runs after the one that finished it.
    void runsToTheEnd_data()
    {
        QTest::addColumn<int>("steps");
        QTest::newRow("one step") << 1;
        QTest::newRow("many steps") << 20;
    }
    void runsToTheEnd()
    {
        QFETCH(int, steps);
        SlicedWork work;
        int calls = 0;
        work.start([&calls, steps] {
            ++calls;
            if (calls < steps)
                QThread::msleep(15);
            return calls == steps;
        });
        if (steps == 1)
            QVERIFY(!work.isRunning());
        else
            QVERIFY(work.isRunning());
        QTRY_VERIFY_WITH_TIMEOUT(!work.isRunning(), 60000);
        QTest::qWait(100);
        QCOMPARE(calls, steps);
    }

    // Stopped, restarted, or stopped by its own step: the dropped work never runs again.
    void droppedWorkStops_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("stopped") << "stop";
        QTest::newRow("replaced") << "restart";
        QTest::newRow("stopped by its step") << "self";
    }
    void droppedWorkStops()
    {
        QFETCH(QString, how);
        SlicedWork work;
        int dropped = 0;
        int replacement = 0;
        if (how == QLatin1String("self")) {
            work.start([&] {
                ++dropped;
                work.stop();
                return false;
            });
        } else {
            work.start([&dropped] { return slowStep(dropped); });
            QCOMPARE(dropped, 1);
            QVERIFY(work.isRunning());
            if (how == QLatin1String("stop"))
                work.stop();
            else
                work.start([&replacement] { return ++replacement == 3; });
        }
        QTest::qWait(200);
        QCOMPARE(dropped, 1);
        QVERIFY(!work.isRunning());
        QCOMPARE(replacement, how == QLatin1String("restart") ? 3 : 0);
    }
};

QRVN_TEST(SlicedWorkTest)
} // namespace TestFile_SlicedWorkTest

#include "SlicedWorkTest.moc"
