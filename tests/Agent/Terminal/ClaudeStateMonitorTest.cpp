/*
 * Checks that the Claude state monitor passes output to its analyser and state changes to its one
 * callback, and that it falls silent once stopped. The analyser judges the text its screen
 * provider returns, so the tests set that text, feed some bytes as a trigger and move a manual
 * clock forward to let the delayed look at the screen happen.
 */
#include "Agent/Providers/ClaudeProvider.h"
#include "Agent/Terminal/ClaudeStateMonitor.h"
#include "ManualScheduler.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_ClaudeStateMonitorTest {
class ClaudeStateMonitorTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void providerMakesIt()
    {
        // The provider is a temporary and gone after this line, so the monitor must not depend on
        // it.
        const auto monitor = ClaudeProvider().makeStateMonitor(QUuid::createUuid());
        QVERIFY(dynamic_cast<ClaudeStateMonitor *>(monitor.get()));
        QVERIFY(monitor->reportsPromptReadiness());
        QVERIFY(!monitor->attentionIsConfirmMenu());
    }

    // The monitor is the analyser's front: feed, reset and the confirm flag are its, and
    // a new callback replaces the old one.
    void forwardsToItsAnalyser()
    {
        ManualScheduler clock;
        ClaudeStateMonitor monitor(clock.scheduler());
        monitor.analyzer().setScreenProvider([] { return QStringLiteral("Do you want to edit?\n 1. Yes"); });
        QList<SessionState> first;
        QList<SessionState> second;
        monitor.setOnStateChange([&](SessionState s) { first << s; });
        monitor.start(QStringLiteral("/tmp"));
        monitor.feed("x");
        // Time moves only here, which makes the delay exact and the test free of real waiting.
        clock.advance(0.05);
        QCOMPARE(first, QList<SessionState>{SessionState::needsAttention});
        QVERIFY(monitor.attentionIsConfirmMenu());

        monitor.setOnStateChange([&](SessionState s) { second << s; });
        QVERIFY(monitor.onStateChange());
        // Leaving the alternate screen means idle at once, without advancing the clock.
        monitor.feed("\x1b[?1049l");
        QCOMPARE(second, QList<SessionState>{SessionState::idle});
        QCOMPARE(first.size(), 1);

        monitor.feed("x");
        clock.advance(0.05);
        monitor.reset();
        QCOMPARE(monitor.analyzer().state(), SessionState::idle);
        QVERIFY(!monitor.attentionIsConfirmMenu());
        // Idle and the attention after it: reset goes back to idle without reporting it.
        QCOMPARE(second.size(), 2);
        monitor.stop();
    }

    // Stopped when the agent ended: neither the busy time-out nor what the shell after it
    // prints changes the state any more.
    void stoppedMonitorReportsNothing()
    {
        ManualScheduler clock;
        ClaudeStateMonitor monitor(clock.scheduler());
        QString screen = QStringLiteral("\u00b7 Working\u2026 (3s \u00b7 esc to interrupt)");
        // Captured by reference, so assigning screen later changes what the analyser sees.
        monitor.analyzer().setScreenProvider([&screen] { return screen; });
        QList<SessionState> states;
        monitor.setOnStateChange([&states](SessionState s) { states << s; });
        monitor.feed("x");
        clock.advance(0.05);
        QCOMPARE(states, QList<SessionState>{SessionState::generating});
        monitor.stop();
        clock.advance(10);
        screen = QStringLiteral("$ rm -i x\nremove x? [y/n] ");
        monitor.feed("remove x? [y/n] ");
        // The same bytes gave idle at once in the test above; after stop they must not.
        monitor.feed("\x1b[?1049l");
        clock.advance(10);
        QCOMPARE(states, QList<SessionState>{SessionState::generating});
    }
};

QRVN_TEST(ClaudeStateMonitorTest)
} // namespace TestFile_ClaudeStateMonitorTest

#include "ClaudeStateMonitorTest.moc"
