#include "Agent/Providers/ClaudeProvider.h"
#include "Agent/Terminal/ClaudeStateMonitor.h"
#include "ManualScheduler.h"
#include "TestRegistry.h"

#include <QtTest>

class ClaudeStateMonitorTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void providerMakesIt()
    {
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
        clock.advance(0.05);
        QCOMPARE(first, QList<SessionState>{SessionState::needsAttention});
        QVERIFY(monitor.attentionIsConfirmMenu());

        monitor.setOnStateChange([&](SessionState s) { second << s; });
        QVERIFY(monitor.onStateChange());
        monitor.feed("\x1b[?1049l");
        QCOMPARE(second, QList<SessionState>{SessionState::idle});
        QCOMPARE(first.size(), 1);

        monitor.feed("x");
        clock.advance(0.05);
        monitor.reset();
        QCOMPARE(monitor.analyzer().state(), SessionState::idle);
        QVERIFY(!monitor.attentionIsConfirmMenu());
        QCOMPARE(second.size(), 2);
        monitor.stop();
    }
};

QRVN_TEST(ClaudeStateMonitorTest)
#include "ClaudeStateMonitorTest.moc"
