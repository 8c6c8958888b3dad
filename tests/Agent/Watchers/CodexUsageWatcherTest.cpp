/*
 * Checks the watcher that follows a Codex conversation's rollout file and reports usage, stalls
 * and signs of life. The first tests call its static parsers directly with small JSON payloads.
 * The others run a whole watcher inside a Harness, append to a rollout or to the text log, and
 * look at what the callbacks collected. Delivery is asynchronous, so expected results are polled
 * for with a timeout, while absent ones are checked after a fixed wait or after a later record has
 * visibly arrived.
 */
#include "Agent/Limits/UsageSnapshot.h"
#include "Agent/Watchers/CodexAuthLogWatcher.h"
#include "Agent/Watchers/CodexUsageWatcher.h"
#include "Agent/Watchers/TranscriptClaims.h"
#include "CodexRolloutFixture.h"
#include "FakeLimitsService.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_CodexUsageWatcherTest {

namespace {
using F = CodexRolloutFixture;

// A fixed present handed to the parser, so that resets counted from now have an exact expected
// value.
const QDateTime kNow(QDate(2025, 9, 1), QTime(12, 0, 0), Qt::UTC);

// Builds one rate limit window. Without minutes the window_minutes key is left out altogether,
// which is how a window of unknown length looks to the parser. The used and length values are
// inserted after the extra keys and would replace any of the same name.
QJsonObject window(double used, std::optional<double> minutes, const QJsonObject &more = {})
{
    QJsonObject w = more;
    w.insert("used_percent", used);
    if (minutes)
        w.insert("window_minutes", *minutes);
    return w;
}

LimitWindow limit(double used, std::optional<QDateTime> resets = std::nullopt)
{
    return LimitWindow{used, resets};
}

// A token_count record with running totals. The context part is fixed at 50000 of 200000 tokens,
// which the watcher reports as 25 percent. Empty rate limits leave the key out, so that a count
// can come without any.
QString tokenCount(qint64 in, qint64 out, qint64 reasoning, const QJsonObject &rateLimits = {},
                   const QString &timestamp = {})
{
    QJsonObject payload{{"info", QJsonObject{{"total_token_usage", QJsonObject{{"input_tokens", in},
                                                                                {"output_tokens", out},
                                                                                {"reasoning_output_tokens", reasoning}}},
                                             {"model_context_window", 200000},
                                             {"last_token_usage", QJsonObject{{"total_tokens", 50000}}}}}};
    if (!rateLimits.isEmpty())
        payload.insert("rate_limits", rateLimits);
    return F::event("token_count", payload, timestamp);
}

// The time is given in UTC and so ends in Z, with the space after it that the detector needs.
// Tests choose the time relative to the watcher's start to make a turn old or new.
QString authLine(const QString &thread, const QString &turn, const QDateTime &at)
{
    return at.toUTC().toString(Qt::ISODateWithMs)
           + QStringLiteral(" ERROR session_loop{thread_id=%1}:turn{turn.id=%2}: codex_core::session::turn: Turn "
                            "error: access token could not be refreshed")
                 .arg(thread, turn);
}

// Owns everything one watcher touches. Members are destroyed in reverse order, so the watcher goes
// before the limits service and the auth log it points to, and before the lists its callbacks
// write into. Keep it declared after them.
struct Harness
{
    CodexRolloutFixture files;
    // Must stay above authLog, whose initializer reads this path.
    QString logPath = TestHome::makeDir(QStringLiteral("codex-log")) + QStringLiteral("/codex-tui.log");
    CodexAuthLogWatcher authLog{logPath, 100};
    FakeLimitsService limits;
    QList<UsageSnapshot> snapshots;
    QStringList stalls;
    int alive = 0;
    // Taken when the Harness is built, not in run(). Log lines written before run() with a later
    // time therefore still count as new for the watcher.
    QDateTime start = QDateTime::currentDateTimeUtc();
    std::unique_ptr<CodexUsageWatcher> watcher;
    // Copied into the options by run(), so a test has to set it before that call.
    std::optional<QUuid> claimOwner;

    // Creates and starts following with the current members. A rollout may be created before or
    // after this call, since the watcher keeps looking for one.
    void run(const std::optional<QString> &resumedConversation = std::nullopt)
    {
        CodexUsageWatcher::Options options;
        // Looks for the rollout every 100 ms, which keeps the fixed waits in the tests several
        // periods long.
        options.resolvePeriodMs = 100;
        options.sessionsRoot = files.root;
        options.resumedConversation = resumedConversation;
        options.claimOwner = claimOwner;
        // The callbacks capture this Harness by pointer, so it must not be moved or copied once
        // the watcher exists.
        watcher = std::make_unique<CodexUsageWatcher>(
            files.workingDirectory, &limits, &authLog, start, [this](const UsageSnapshot &s) { snapshots << s; },
            options);
        // Keeps just the turn id, which is enough to tell which log line got through.
        watcher->setOnStall([this](const AgentStallDetector::Stall &s) { stalls << s.uuid; });
        watcher->setOnAlive([this] { ++alive; });
    }
    // Appending creates the log if there is none. The QFile closes on return, so by then the lines
    // are written out.
    void log(const QStringList &lines)
    {
        QFile file(logPath);
        QVERIFY(file.open(QIODevice::Append));
        for (const QString &line : lines)
            file.write(line.toUtf8() + '\n');
    }
};

}

class CodexUsageWatcherTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void rateLimits_data()
    {
        using L = std::optional<AgentLimits>;
        QTest::addColumn<QJsonObject>("payload");
        QTest::addColumn<QString>("recordedAt");
        QTest::addColumn<L>("limits");
        // An empty argument leaves that window unset inside a present result. That differs from
        // L(), which means the payload held no limits at all.
        const auto limits = [](std::optional<LimitWindow> five, std::optional<LimitWindow> week) {
            AgentLimits l;
            l.fiveHour = five;
            l.weekly = week;
            return L(l);
        };
        const auto rates = [](const QJsonObject &primary, const QJsonObject &secondary = {}) {
            QJsonObject r{{"primary", primary}};
            if (!secondary.isEmpty())
                r.insert("secondary", secondary);
            return QJsonObject{{"rate_limits", r}};
        };
        // The length picks the field: 300 minutes are five hours and 10080 minutes are seven days.
        QTest::newRow("300 and 10080 minutes") << rates(window(10, 300), window(20, 10080)) << QString()
                                               << limits(limit(10), limit(20));
        // A primary window of a week still lands in the weekly field, so length goes before slot.
        QTest::newRow("primary of a week alone") << rates(window(30, 10080)) << QString() << limits({}, limit(30));
        // Both windows claim the five-hour field. The primary one keeps it, and the other is
        // dropped instead of moving to the weekly field.
        QTest::newRow("two of 300: primary's") << rates(window(1, 300), window(2, 300)) << QString()
                                               << limits(limit(1), {});
        // With no lengths to go by, the primary window is taken as five hours and the secondary as
        // the week.
        QTest::newRow("without lengths: by slot") << rates(window(5, {}), window(6, {})) << QString()
                                                  << limits(limit(5), limit(6));
        // An unusable window drops out alone; the other one is still read.
        QTest::newRow("window without used_percent skipped")
            << rates(QJsonObject{{"window_minutes", 300}}, window(7, 10080)) << QString() << limits({}, limit(7));
        QTest::newRow("over 100 kept") << rates(window(140, 300)) << QString() << limits(limit(140), {});
        // Seconds since the epoch; this value is 2025-09-01 12:00:00 UTC.
        QTest::newRow("resets_at") << rates(window(1, 300, {{"resets_at", 1756728000}})) << QString()
                                   << limits(limit(1, QDateTime::fromSecsSinceEpoch(1756728000, Qt::UTC)), {});
        // 09:00 plus 3600 seconds is 10:00. Counting from kNow would give 13:00, so a record read
        // late would show its reset too late.
        QTest::newRow("resets_in_seconds from the record's time (mend)")
            << rates(window(1, 300, {{"resets_in_seconds", 3600}})) << "2025-09-01T09:00:00.000Z"
            << limits(limit(1, QDateTime(QDate(2025, 9, 1), QTime(10, 0, 0), Qt::UTC)), {});
        QTest::newRow("resets_in_seconds without a time: from now")
            << rates(window(1, 300, {{"resets_in_seconds", 3600}})) << QString() << limits(limit(1, kNow.addSecs(3600)), {});
        // The 5 seconds would give a different time, so the row shows that the absolute value is
        // the one used.
        QTest::newRow("resets_at wins") << rates(window(1, 300, {{"resets_at", 1756728000}, {"resets_in_seconds", 5}}))
                                        << QString()
                                        << limits(limit(1, QDateTime::fromSecsSinceEpoch(1756728000, Qt::UTC)), {});
        // Past every date a reset is none, not whatever the overflow gives.
        QTest::newRow("resets_at beyond any date: none")
            << rates(window(1, 300, {{"resets_at", 1e300}})) << QString() << limits(limit(1), {});
        // Only the reset is dropped; the window keeps its used percentage.
        QTest::newRow("resets_in_seconds beyond any date: none")
            << rates(window(1, 300, {{"resets_in_seconds", 1e300}})) << QString() << limits(limit(1), {});
        // A window without used_percent is no window, and with none left the whole result is empty
        // instead of holding two unset fields.
        QTest::newRow("no usable window") << rates(QJsonObject{{"window_minutes", 300}}) << QString() << L();
        QTest::newRow("no rate limits") << QJsonObject{{"rate_limits", "none"}} << QString() << L();
    }
    void rateLimits()
    {
        QFETCH(QJsonObject, payload);
        QFETCH(QString, recordedAt);
        QFETCH(std::optional<AgentLimits>, limits);
        // An empty column becomes no time at all, which makes the parser fall back to kNow.
        std::optional<QDateTime> at;
        if (!recordedAt.isEmpty())
            at = QDateTime::fromString(recordedAt, Qt::ISODateWithMs);
        QCOMPARE(CodexUsageWatcher::parseRolloutRateLimits(payload, at, kNow), limits);
    }

    void contextAndModel()
    {
        // 50000 of 200000 tokens are 25 percent.
        QCOMPARE(CodexUsageWatcher::parseContextPercent(
                     {{"model_context_window", 200000}, {"last_token_usage", QJsonObject{{"total_tokens", 50000}}}}),
                 std::optional<double>(25.0));
        // 1500 of 1000 tokens give 150 percent; the value is not capped at 100.
        QCOMPARE(CodexUsageWatcher::parseContextPercent(
                     {{"model_context_window", 1000}, {"last_token_usage", QJsonObject{{"total_tokens", 1500}}}}),
                 std::optional<double>(150.0));
        // A window of zero yields no percentage, so nothing is divided by it.
        QCOMPARE(CodexUsageWatcher::parseContextPercent(
                     {{"model_context_window", 0}, {"last_token_usage", QJsonObject{{"total_tokens", 5}}}}),
                 std::nullopt);
        QCOMPARE(CodexUsageWatcher::parseContextPercent({{"model_context_window", 1000}}), std::nullopt);
        // The part after the last slash is kept, trimmed and put in lower case. The next check has
        // two slashes and still ends up with o3.
        QCOMPARE(CodexUsageWatcher::displayModel(QStringLiteral("OpenAI/GPT-5-Codex ")), QStringLiteral("gpt-5-codex"));
        QCOMPARE(CodexUsageWatcher::displayModel(QStringLiteral("a/b/O3")), QStringLiteral("o3"));
    }

    void readsTheRolloutBatchByBatch()
    {
        Harness h;
        // Started before the rollout exists, so the watcher has to find a file that appears later.
        h.run();
        const QString rollout = h.files.create(QStringLiteral("c-1"));
        // The conversation is known as soon as the rollout is found.
        QTRY_COMPARE_WITH_TIMEOUT(h.snapshots.size(), 1, 20000);
        QCOMPARE(h.snapshots.last().sessionID, std::optional<QString>("c-1"));
        QCOMPARE(h.snapshots.last().transcriptPath, std::optional<QString>(rollout));
        QCOMPARE(h.snapshots.last().model, std::optional<QString>("gpt-5"));

        // A model alone waits for the next count.
        F::append(rollout, {F::compact({{"type", "turn_context"}, {"payload", QJsonObject{{"model", "OpenAI/GPT-5-Codex "}}}})});
        const QJsonObject rates{{"primary", window(10, 300)}, {"secondary", window(20, 10080)}};
        const QJsonObject laterRates{{"primary", window(11, 300)}, {"secondary", window(21, 10080)}};
        // Three counts of one batch. The first two carry different limits and the last none, so
        // the expected limits come from the middle record and the expected tokens from the last.
        F::append(rollout, {tokenCount(100, 10, 0, rates, "2025-09-01T10:00:00.000Z"),
                            tokenCount(500, 20, 5, laterRates, "2025-09-01T10:05:00.000Z"),
                            tokenCount(1200, 300, 50)});
        // Exactly one more snapshot for all three counts; the model change before them has made
        // none of its own.
        QTRY_COMPARE_WITH_TIMEOUT(h.snapshots.size(), 2, 20000);
        const UsageSnapshot batch = h.snapshots.last();
        QCOMPARE(batch.tokensIn, 1200);
        // Output includes reasoning: 300 + 50 = 350.
        QCOMPARE(batch.tokensOut, 350);
        QCOMPARE(batch.model, std::optional<QString>("gpt-5-codex"));
        QCOMPARE(batch.contextPercent, std::optional<double>(25.0));
        // Only the batch's last rate limits, once, with their record's time.
        QTRY_COMPARE_WITH_TIMEOUT(h.limits.adopted().size(), 1, 20000);
        const FakeLimitsService::Adopted adopted = h.limits.adopted().first();
        QCOMPARE(adopted.limits.fiveHour->usedPercent, 11.0);
        QCOMPARE(adopted.limits.weekly->usedPercent, 21.0);
        // The time of the middle record, from which the 11 and 21 percent were taken.
        QCOMPARE(adopted.observedAt, std::optional<QDateTime>(QDateTime(QDate(2025, 9, 1), QTime(10, 5), Qt::UTC)));
        QCOMPARE(adopted.stale, false);

        // Counts replace, they do not add up; a count without info changes nothing.
        F::append(rollout, {F::event("token_count", QJsonObject{{"info", "none"}})});
        // The totals fall from 1200 to 7, so a lower count must be accepted as well.
        F::append(rollout, {tokenCount(7, 3, 0)});
        QTRY_COMPARE_WITH_TIMEOUT(h.snapshots.last().tokensIn, 7, 20000);
        // Three in all: the rollout found, the batch, and this count. The record whose info is a
        // string has added none.
        QCOMPARE(h.snapshots.size(), 3);

        // Broadcast limits ride along.
        AgentLimits broadcast;
        broadcast.weekly = limit(50);
        h.limits.broadcast(broadcast);
        QTRY_COMPARE_WITH_TIMEOUT(h.snapshots.last().limits, std::optional<AgentLimits>(broadcast), 20000);
        // A snapshot caused by new limits still carries the last token count.
        QCOMPARE(h.snapshots.last().tokensIn, 7);

        // After stop() neither a broadcast nor new rollout records may lead to a snapshot. Both
        // are tried before the wait, which spans ten resolve periods.
        h.watcher->stop();
        QCOMPARE(h.limits.unsubscribed().size(), 1);
        const qsizetype before = h.snapshots.size();
        h.limits.broadcast(broadcast);
        F::append(rollout, {tokenCount(9, 9, 9)});
        QTest::qWait(1000);
        QCOMPARE(h.snapshots.size(), before);
    }

    // A tab that resumes a conversation begun days ago: Codex appends to the rollout in
    // that day's folder. It is taken once Codex writes to it again, not before.
    void resumedConversationIsFollowedInItsOwnDayFolder()
    {
        Harness h;
        const QString rollout = h.files.create(QStringLiteral("c-old"), QDate::currentDate().addDays(-3));
        QFile file(rollout);
        QVERIFY(file.open(QIODevice::ReadWrite));
        // A newly created file carries the present time and would look freshly written. Setting it
        // back three days makes it a rollout untouched since its own day.
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addDays(-3), QFileDevice::FileModificationTime));
        file.close();
        h.run(QStringLiteral("c-old"));
        QTest::qWait(500);
        // Checks for a conversation id instead of an empty list, so a snapshot without one would
        // not fail the test.
        QVERIFY(std::none_of(h.snapshots.cbegin(), h.snapshots.cend(),
                             [](const UsageSnapshot &s) { return s.sessionID.has_value(); }));

        F::append(rollout, {tokenCount(40, 4, 0)});
        QVERIFY(file.open(QIODevice::ReadWrite));
        // One second ahead, so that the modification time lies clearly after the watcher's start.
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(1), QFileDevice::FileModificationTime));
        file.close();
        QTRY_VERIFY_WITH_TIMEOUT(!h.snapshots.isEmpty() && h.snapshots.last().tokensIn == 40, 20000);
        QCOMPARE(h.snapshots.last().sessionID, std::optional<QString>("c-old"));
        QCOMPARE(h.snapshots.last().transcriptPath, std::optional<QString>(rollout));
    }

    // The rollout is held for the session, so that the session's state monitor takes it
    // as its own and other tabs' monitors pass it over; the hold ends with the watcher.
    void rolloutIsHeldForItsSession()
    {
        Harness h;
        h.claimOwner = QUuid::createUuid();
        h.run();
        const QString rollout = h.files.create(QStringLiteral("c-held"));
        F::append(rollout, {tokenCount(10, 1, 0)});
        // Once the count has come through, the rollout has been found and read, so the hold can be
        // checked without a further wait.
        QTRY_VERIFY_WITH_TIMEOUT(!h.snapshots.isEmpty() && h.snapshots.last().tokensIn == 10, 20000);
        // The owner itself does not see its rollout as held by another; the random id in the next
        // check plays a different tab and does.
        QVERIFY(!TranscriptClaims::heldByOther(rollout, *h.claimOwner));
        QVERIFY(TranscriptClaims::heldByOther(rollout, QUuid::createUuid()));
        h.watcher.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!TranscriptClaims::heldByOther(rollout, QUuid::createUuid()), 20000);
    }

    void stallsOfItsOwnConversationOncePerEpisode()
    {
        Harness h;
        // Times below are offsets from the watcher's start: a negative one is history, a positive
        // one is new.
        const QDateTime t = h.start;
        // Written before the rollout is found (a refused first turn on a busy machine):
        // this conversation's new turn waits for it; another's, or an older one, never counts.
        h.log({authLine("other", "x0", t.addSecs(1)), authLine("c-2", "old0", t.addSecs(-60)),
               authLine("c-2", "early", t.addSecs(1))});
        h.run();
        // Waits until the log is really being followed; otherwise the empty list below could just
        // mean that nothing had been read yet.
        QTRY_COMPARE_WITH_TIMEOUT(h.authLog.status().following, true, 20000);
        QTest::qWait(300);
        QVERIFY(h.stalls.isEmpty());
        const QString rollout = h.files.create(QStringLiteral("c-2"));
        QTRY_COMPARE_WITH_TIMEOUT(h.snapshots.size(), 1, 20000);
        // Of the three lines logged first, one remains: x0 belongs to another conversation and
        // old0 lies 60 seconds before the start.
        QTRY_COMPARE_WITH_TIMEOUT(h.stalls, QStringList{"early"}, 20000);

        // Once per episode: later turns of the same silence are not reported again.
        h.log({authLine("other", "x1", t.addSecs(2)), authLine("c-2", "old", t.addSecs(-60)),
               authLine("c-2", "u1", t.addSecs(3)), authLine("c-2", "u1", t.addSecs(3)),
               authLine("c-2", "u2", t.addSecs(4))});
        QTest::qWait(500);
        QCOMPARE(h.stalls, QStringList{"early"});

        // A message older than the watcher (replayed history) does not re-arm.
        F::append(rollout, {F::event("agent_message", {}, F::stamp(t.addSecs(-30)))});
        // Follows the old message in the same file. Once its count shows up, that message has been
        // read too, and the checks below are about its effect and not about timing.
        F::append(rollout, {tokenCount(1, 1, 0)});
        QTRY_COMPARE_WITH_TIMEOUT(h.snapshots.last().tokensIn, 1, 20000);
        h.log({authLine("c-2", "u3", t.addSecs(5))});
        QTest::qWait(500);
        // u3 is new and of this conversation, so it is held back just because the episode that
        // began with "early" is still open.
        QCOMPARE(h.stalls, QStringList{"early"});
        QCOMPARE(h.alive, 0);

        // The agent answers: armed again, the next new turn is reported.
        F::append(rollout, {F::event("agent_message", {}, F::stamp(t.addSecs(6)))});
        // The answer is in the rollout and the next error in the log, two files read
        // independently. Waiting for the answer first keeps u4 from arriving while the gate is
        // still closed.
        QTRY_COMPARE_WITH_TIMEOUT(h.alive, 1, 20000);
        h.log({authLine("c-2", "u4", t.addSecs(7))});
        QTRY_COMPARE_WITH_TIMEOUT(h.stalls, (QStringList{"early", "u4"}), 20000);

        // The owner re-arms: a new turn gets through, the last one never again.
        h.watcher->rearmStallGate();
        // u4 comes again with a later time, yet is refused by its turn id even though the gate is
        // open. It must not use up the gate either, or u5 would be lost.
        h.log({authLine("c-2", "u4", t.addSecs(8)), authLine("c-2", "u5", t.addSecs(9))});
        QTRY_COMPARE_WITH_TIMEOUT(h.stalls, (QStringList{"early", "u4", "u5"}), 20000);

        h.watcher.reset();
        // Destroying the watcher ends its subscription to the shared auth log, so no handler stays
        // behind that points to it.
        QTRY_COMPARE_WITH_TIMEOUT(h.authLog.status().subscribers, 0, 20000);
    }
};

QRVN_TEST(CodexUsageWatcherTest)
} // namespace TestFile_CodexUsageWatcherTest

#include "CodexUsageWatcherTest.moc"
