/*
 * Checks which source a session's limits come from: the status line, the transcript, or the legacy
 * service once a model reply has gone 60 seconds without a status line. The pure decision is
 * tested with given times first, then the registry, which gathers those times per session and also
 * gives one answer for all sessions together. Clock and scheduler are handed in, so a test moves
 * time itself and runs the delayed checks by hand. The order of notes and clock steps is therefore
 * the input that matters.
 */
#include "Agent/Limits/ClaudeStatusLineRegistry.h"
#include "Agent/Limits/ClaudeUsageSource.h"
#include "LimitsTestService.h"
#include "StderrCapture.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_ClaudeUsageSourceTest {
// The registry's system-log line is mirrored to stderr with this set.
static const bool g_logToStderr = [] {
    // Runs during static initialisation, before the test methods, so it is in time even for code
    // that reads the variable only once.
    qputenv("QRVN_LOG_STDERR", "1");
    return true;
}();

namespace {
LimitsTime at(double seconds)
{
    return LimitsClock::fromSecondsSinceEpoch(1.7e9 + seconds);
}

// Holds scheduled grace checks until the test runs them.
struct HeldChecks
{
    QList<std::pair<double, std::function<void()>>> items;
    // The function captures this, so the HeldChecks object must stay in place for as long as a
    // registry may schedule through it. Tests declare it before the registry, which is then
    // destroyed first.
    ClaudeStatusLineRegistry::Scheduler scheduler()
    {
        return [this](double seconds, std::function<void()> work) { items.append({seconds, std::move(work)}); };
    }
};

// Version 5 ids are computed from the name, so they are the same in every run and differ from each
// other.
const QUuid kA = QUuid::createUuidV5(QUuid(), QStringLiteral("a"));
const QUuid kB = QUuid::createUuidV5(QUuid(), QStringLiteral("b"));
const QUuid kC = QUuid::createUuidV5(QUuid(), QStringLiteral("c"));
}

class ClaudeUsageSourceTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void decide_data()
    {
        QTest::addColumn<double>("statusAgo"); // NaN: none
        QTest::addColumn<double>("replyAgo");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("reason");
        const double none = qQNaN();
        QTest::newRow("nothing yet") << none << none << "transcript"
                                     << QString::fromUtf8("no model reply yet — nothing for a status line to report");
        QTest::newRow("reply 59 s ago") << none << 59.0 << "transcript"
                                        << QString::fromUtf8("model replied 59s ago — status line still expected");
        // Seconds are cut, not rounded: "60s ago" together with "still expected" would contradict
        // the 60-second limit.
        QTest::newRow("reply 59.9 s ago truncates") << none << 59.9 << "transcript"
                                                    << QString::fromUtf8("model replied 59s ago — status line still expected");
        // The limit is inclusive, so the source changes at exactly 60 seconds.
        QTest::newRow("reply 60 s ago") << none << 60.0 << "legacyService"
                                        << QString::fromUtf8("model replied 60s ago and no status line arrived — statusLine is not working");
        // A status line decides by itself; the reply 300 seconds ago would otherwise point to the
        // legacy service.
        QTest::newRow("status line 12 s ago") << 12.0 << 300.0 << "statusLine" << "status line received 12s ago";
        // A time ahead of the clock still counts as received, and the age is reported with its
        // minus sign.
        QTest::newRow("status line 3 s in the future") << -3.0 << none << "statusLine" << "status line received -3s ago";
    }
    void decide()
    {
        QFETCH(double, statusAgo);
        QFETCH(double, replyAgo);
        QFETCH(QString, source);
        QFETCH(QString, reason);
        const LimitsTime now = at(1000);
        const auto ago = [&](double s) { return qIsNaN(s) ? std::nullopt : std::optional<LimitsTime>(at(1000 - s)); };
        const ClaudeUsageSourceVerdict verdict = ClaudeUsageSourceArbiter::decide(ago(statusAgo), ago(replyAgo), now, 60);
        QCOMPARE(toString(verdict.source), source);
        QCOMPARE(verdict.reason, reason);
        // Checks the way back as well: the text must convert to the same source it came from.
        QVERIFY(claudeUsageSourceFromString(source) == std::optional<ClaudeUsageSource>(verdict.source));
    }

    void sourceRawValues()
    {
        // The lookup minds case: decide() shows "statusLine" being accepted, while a capital S is
        // refused.
        QVERIFY(!claudeUsageSourceFromString("StatusLine"));
        QVERIFY(!claudeUsageSourceFromString(""));
    }

    // legacyFetchAllowed over named scripts: "reply X", "status X [at S]", "advance S",
    // "forget X", "evidence"; after each step the expected answer.
    void legacyFetch_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("answers");
        QTest::newRow("no session known") << QStringList{"advance 100"} << "0";
        QTest::newRow("59 s then 60 s after the reply")
            << QStringList{"reply a", "advance 59", "advance 1"} << "0,0,1";
        // At the end a is 120 seconds past its reply and b only 10. The answer stays 1, because
        // b's pending grace doesn't hold back what a has already shown.
        QTest::newRow("one failed session suffices")
            << QStringList{"reply a", "advance 110", "reply b", "advance 10"} << "0,1,1,1";
        // A status line from c proves that the mechanism works, so a's failure stops counting,
        // however long ago c's line came. Forgetting c takes that proof away and a counts again.
        QTest::newRow("a third session's status line blocks until it is forgotten")
            << QStringList{"reply a", "advance 120", "status c", "advance 100", "forget c"} << "0,1,0,0,1";
        // Unlike a session's status line, this evidence belongs to no session. Forgetting a
        // doesn't lift it, and b, 1000 seconds after its reply, still gets 0.
        QTest::newRow("documents on disk block for the rest of the run")
            << QStringList{"reply a", "advance 120", "evidence", "forget a", "reply b", "advance 1000"} << "0,1,0,0,0,0";
        // The grace runs from the first reply: 30 + 30 reaches 60 and gives 1. Had the second
        // reply restarted it, only 30 seconds would have passed.
        QTest::newRow("a second reply stamps nothing new")
            << QStringList{"reply a", "advance 30", "reply a", "advance 30"} << "0,0,0,1";
    }
    void legacyFetch()
    {
        QFETCH(QStringList, steps);
        QFETCH(QString, answers);
        ManualLimitsClock clock;
        HeldChecks checks;
        auto registry = std::make_shared<ClaudeStatusLineRegistry>(clock.function(), 60, checks.scheduler());
        const QHash<QString, QUuid> ids{{"a", kA}, {"b", kB}, {"c", kC}};
        QStringList got;
        for (const QString &step : steps) {
            const QStringList w = step.split(' ');
            if (w[0] == "reply")
                registry->noteModelReply(ids[w[1]]);
            else if (w[0] == "status")
                registry->noteStatusLine(ids[w[1]]);
            else if (w[0] == "forget")
                registry->forget(ids[w[1]]);
            else if (w[0] == "evidence")
                registry->noteEvidenceOnDisk();
            else if (w[0] == "advance")
                clock.advance(w[1].toDouble());
            // Asked after every step, so answers needs as many entries as there are steps. The
            // held grace checks are not run here, so the answer must follow from the notes and the
            // clock alone.
            got << (registry->legacyFetchAllowed() ? "1" : "0");
        }
        QCOMPARE(got.join(','), answers);
    }

    void verdictsPerSession()
    {
        ManualLimitsClock clock;
        HeldChecks checks;
        auto registry = std::make_shared<ClaudeStatusLineRegistry>(clock.function(), 60, checks.scheduler());
        registry->noteModelReply(kA);
        clock.advance(110);
        registry->noteModelReply(kB);
        clock.advance(10);
        registry->noteStatusLine(kC, clock.now() + std::chrono::seconds(3));
        // Verdicts are kept apart by session: a is at 120 seconds, b at 10, and c's status line
        // changes neither. An id never seen gets the transcript.
        QCOMPARE(toString(registry->verdict(kA).source), QString("legacyService"));
        QCOMPARE(toString(registry->verdict(kB).source), QString("transcript"));
        QCOMPARE(registry->verdict(kC).reason, QString("status line received -3s ago"));
        QCOMPARE(toString(registry->verdict(QUuid::createUuid()).source), QString("transcript"));
    }

    void graceCheck_data()
    {
        QTest::addColumn<bool>("statusLineArrives");
        QTest::addColumn<bool>("callbackSet");
        QTest::addColumn<int>("calls");
        QTest::addColumn<bool>("logged");
        QTest::newRow("no status line: logs and asks for the fetch") << false << true << 1 << true;
        QTest::newRow("no status line, no callback: only logs") << false << false << 0 << true;
        QTest::newRow("status line came: nothing") << true << true << 0 << false;
    }
    void graceCheck()
    {
        QFETCH(bool, statusLineArrives);
        QFETCH(bool, callbackSet);
        QFETCH(int, calls);
        QFETCH(bool, logged);
        ManualLimitsClock clock;
        HeldChecks checks;
        auto registry = std::make_shared<ClaudeStatusLineRegistry>(clock.function(), 60, checks.scheduler());
        int fetches = 0;
        int rescans = 0;
        // Without this the callback stays an empty std::function, and calling that would throw, so
        // the check must test it first.
        if (callbackSet)
            registry->onLegacyFetchNeeded = [&fetches] { ++fetches; };
        registry->onRescanRequested = [&rescans] { ++rescans; };
        registry->noteModelReply(kA);
        registry->noteModelReply(kA); // schedules nothing more
        QCOMPARE(checks.items.size(), 1);
        // One second more than the grace of 60, so that the limit has been passed when the check
        // runs.
        QCOMPARE(checks.items.first().first, 61.0);
        if (statusLineArrives)
            registry->noteStatusLine(kA);
        // Running the held work doesn't move the clock, so it has to be advanced first or the
        // reply would still be within its grace.
        clock.advance(61);
        StderrCapture capture;
        checks.items.first().second();
        const QString text = capture.text();
        // Restored before the comparisons, because a failing QCOMPARE returns at once and would
        // skip it further down.
        capture.restore();
        QCOMPARE(fetches, calls);
        QCOMPARE(rescans, 0);
        const QString line = QString::fromUtf8("[ClaudeStatusLine] no status line for %1 after the grace — legacy limits fetch allowed")
                                 .arg(kA.toString(QUuid::WithoutBraces).toUpper());
        QCOMPARE(text.contains(line), logged);
    }

    void graceCheckHoldsTheRegistryWeakly()
    {
        ManualLimitsClock clock;
        HeldChecks checks;
        auto registry = std::make_shared<ClaudeStatusLineRegistry>(clock.function(), 60, checks.scheduler());
        int fetches = 0;
        registry->onLegacyFetchNeeded = [&fetches] { ++fetches; };
        registry->noteModelReply(kA);
        std::weak_ptr<ClaudeStatusLineRegistry> weak = registry;
        registry.reset();
        // The scheduled work is still held in checks, so an owning pointer inside it would keep
        // the registry alive and fail here.
        QVERIFY(weak.expired());
        clock.advance(61);
        // Running the work after the registry is gone must do nothing, not even call the callback
        // that was set.
        checks.items.first().second();
        QCOMPARE(fetches, 0);
    }
};

QRVN_TEST(ClaudeUsageSourceTest)
} // namespace TestFile_ClaudeUsageSourceTest

#include "ClaudeUsageSourceTest.moc"
