/*
 * Pins down when limits count as empty and when two values are equal; the service relies on
 * equality to decide whether a result is broadcast.
 */
#include "Agent/Limits/AgentLimits.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_AgentLimitsTest {
class AgentLimitsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void emptiness()
    {
        AgentLimits limits;
        // The flag alone is no content: only a window ends emptiness.
        limits.stale = true;
        QVERIFY(limits.isEmpty());
        limits.weeklySonnet = LimitWindow{12.5, std::nullopt};
        QVERIFY(!limits.isEmpty());
    }

    void equality()
    {
        const QDateTime reset = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
        AgentLimits a;
        a.fiveHour = LimitWindow{140.0, reset}; // over 100 stays as reported
        AgentLimits b = a;
        QVERIFY(a == b);
        b.stale = true;
        QVERIFY(!(a == b));
        // Copying again undoes the stale flag, so the missing reset time is the only difference
        // left.
        b = a;
        b.fiveHour->resetsAt.reset();
        QVERIFY(!(a == b));
        // The same instant in another time zone is the same reset.
        b.fiveHour->resetsAt = reset.toOffsetFromUtc(3600);
        QVERIFY(a == b);
        QVERIFY((LimitWindow{-3.0, std::nullopt} == LimitWindow{-3.0, std::nullopt}));
    }
};

QRVN_TEST(AgentLimitsTest)
} // namespace TestFile_AgentLimitsTest

#include "AgentLimitsTest.moc"
