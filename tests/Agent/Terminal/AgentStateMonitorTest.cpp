/*
 * Runs a NullStateMonitor through the AgentStateMonitor interface to show that no output makes it
 * call back, and checks that session states survive the trip to their text form and back.
 */
#include "Agent/Terminal/AgentStateMonitor.h"
#include "Agent/Terminal/NullStateMonitor.h"
#include "TestRegistry.h"

#include <QtTest>

#include <memory>

namespace TestFile_AgentStateMonitorTest {
class AgentStateMonitorTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // A shell's monitor never reports a change and stays idle through a whole session.
    void nullMonitorNeverReports()
    {
        std::unique_ptr<AgentStateMonitor> monitor = std::make_unique<NullStateMonitor>();
        int calls = 0;
        monitor->setOnStateChange([&](SessionState) { ++calls; });
        // The callback has to be held by the monitor, or the zero count at the end would prove
        // nothing.
        QVERIFY(monitor->onStateChange());
        monitor->start(QStringLiteral("/tmp"));
        monitor->feed("\x1b[?1049h> prompt\r\n");
        monitor->reset();
        // A numbered question after the reset: a monitor that reads the screen could take it for a
        // confirm menu, this one must not.
        monitor->feed("Do you want to proceed?\r\n 1. Yes\r\n");
        monitor->stop();
        QCOMPARE(calls, 0);
        QCOMPARE(static_cast<NullStateMonitor *>(monitor.get())->state(), SessionState::idle);
        QVERIFY(!monitor->attentionIsConfirmMenu());
        QVERIFY(!monitor->reportsPromptReadiness());
    }

    void rawValues()
    {
        for (SessionState s : {SessionState::generating, SessionState::thinking, SessionState::userInput,
                               SessionState::idle, SessionState::needsAttention, SessionState::exited})
            QCOMPARE(sessionStateFromRawValue(sessionStateRawValue(s)), std::optional<SessionState>(s));
        QCOMPARE(sessionStateRawValue(SessionState::needsAttention), QStringLiteral("needsAttention"));
        // The lookup is exact, case included, and an unknown text gives no state rather than a
        // default one.
        QCOMPARE(sessionStateFromRawValue(QStringLiteral("Idle")), std::nullopt);
    }
};

QRVN_TEST(AgentStateMonitorTest)
} // namespace TestFile_AgentStateMonitorTest

#include "AgentStateMonitorTest.moc"
