/*
 * Checks how the upload state is read from and written to JSON, when an upload is due, and how the
 * retry delay and the size budget change after failures. Bytes and times are handed in directly,
 * so no result hangs on the clock or on a file on disk. What encode() writes, decode() must read
 * back, and the nextAttempt that recordFailure() sets is what isDue() later weighs against the
 * last success.
 */
#include "Diagnostics/DiagUploadState.h"
#include "Diagnostics/DiagUploader.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_DiagUploadStateTest {

namespace {
// Reads an ISO date with or without a fraction of a second and turns it into UTC, the form the
// expected states are compared in.
QDateTime at(const char *text)
{
    return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODateWithMs).toUTC();
}
}

// The upload state file and the due rule of the daily timer.
class DiagUploadStateTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Only "failures" is required. A known member of the wrong type or form makes the whole file
    // unreadable, while an unknown member is ignored. The budget differs: a whole number out of
    // range is dropped and the rest of the state kept.
    void decode_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("loads"); // false: a fresh state
        QTest::addColumn<DiagUploadState>("expected");
        DiagUploadState full;
        full.watermark = at("2026-12-13T02:26:08Z");
        full.lastSuccess = at("2026-12-13T02:26:09Z");
        full.lastAttempt = at("2026-12-13T02:26:09Z");
        full.failures = 2;
        full.nextAttempt = at("2026-12-13T03:00:00Z");
        full.lastError = QStringLiteral("HTTP 500");
        full.lastUploadID = 77;
        full.budgetBytes = 655360;
        QTest::newRow("every field")
            << QByteArray(R"({"budgetBytes":655360,"failures":2,"lastAttempt":"2026-12-13T02:26:09Z",
                "lastError":"HTTP 500","lastSuccess":"2026-12-13T02:26:09Z","lastUploadID":77,
                "nextAttempt":"2026-12-13T03:00:00Z","watermark":"2026-12-13T02:26:08Z"})")
            << true << full;
        // 02:26:08 at +02:00 is 00:26:08 UTC, so the offset is applied, not cut off.
        DiagUploadState offset;
        offset.lastSuccess = at("2026-12-13T00:26:08Z");
        QTest::newRow("offset date, unknown member ignored")
            << QByteArray(R"({"failures":0,"lastSuccess":"2026-12-13T02:26:08+02:00","extra":[1]})") << true << offset;
        QTest::newRow("only failures") << QByteArray(R"({"failures":0})") << true << DiagUploadState();
        // Fractions are refused on reading; encode() writes whole seconds, so its own output still
        // loads.
        QTest::newRow("fractional seconds")
            << QByteArray(R"({"failures":0,"watermark":"2026-12-13T02:26:08.123Z"})") << false << DiagUploadState();
        QTest::newRow("no failures") << QByteArray(R"({"lastSuccess":"2026-12-13T02:26:08Z"})") << false
                                     << DiagUploadState();
        QTest::newRow("failures as text") << QByteArray(R"({"failures":"1"})") << false << DiagUploadState();
        QTest::newRow("failures not whole") << QByteArray(R"({"failures":1.5})") << false << DiagUploadState();
        QTest::newRow("error not a text") << QByteArray(R"({"failures":1,"lastError":5})") << false << DiagUploadState();
        QTest::newRow("id not an integer") << QByteArray(R"({"failures":1,"lastUploadID":"7"})") << false
                                           << DiagUploadState();
        QTest::newRow("date without zone") << QByteArray(R"({"failures":1,"lastAttempt":"2026-12-13T02:26:08"})")
                                           << false << DiagUploadState();
        // The watermark is set so that these rows can tell a dropped budget from a state that was
        // thrown away altogether.
        DiagUploadState noBudget;
        noBudget.watermark = at("2026-12-13T02:26:08Z");
        // 262143 and 2621441 lie one byte outside the lowest and highest budgets of the ladder in
        // backOffAndBudgetLadders(), 262144 and 2621440.
        for (const char *budget : {"0", "-655360", "1", "262143", "2621441", "5242880", "1000000000000"}) {
            QTest::addRow("budget %s reads as none", budget)
                << (QByteArray(R"({"failures":0,"watermark":"2026-12-13T02:26:08Z","budgetBytes":)") + budget + "}")
                << true << noBudget;
        }
        for (const qint64 budget : {DiagUploader::budgetFloorBytes, DiagUploader::firstBudgetBytes}) {
            DiagUploadState kept = noBudget;
            kept.budgetBytes = budget;
            QTest::addRow("budget %lld kept", qlonglong(budget))
                << (QByteArray(R"({"failures":0,"watermark":"2026-12-13T02:26:08Z","budgetBytes":)")
                    + QByteArray::number(budget) + "}")
                << true << kept;
        }
        QTest::newRow("budget as text") << QByteArray(R"({"failures":0,"budgetBytes":"lots"})") << false
                                        << DiagUploadState();
        QTest::newRow("budget not whole") << QByteArray(R"({"failures":0,"budgetBytes":300000.5})") << false
                                          << DiagUploadState();
        // Valid JSON, but the top level has to be an object.
        QTest::newRow("array") << QByteArray("[]") << false << DiagUploadState();
        QTest::newRow("not JSON") << QByteArray("{failures:1") << false << DiagUploadState();
    }
    // The expected state counts only in rows that load; in the others it merely fills the column.
    void decode()
    {
        QFETCH(QByteArray, file);
        QFETCH(bool, loads);
        QFETCH(DiagUploadState, expected);
        const std::optional<DiagUploadState> state = DiagUploadState::decode(file);
        QCOMPARE(state.has_value(), loads);
        if (state)
            QCOMPARE(*state, expected);
    }

    // Sorted, pretty, absent members left out (never null), whole UTC seconds; and it
    // reads back as it was, less the fraction of a second.
    void encodeWritesTheDocumentedForm()
    {
        DiagUploadState state;
        // The fraction is .999 to show that encoding cuts it off: rounding would give 02:26:09.
        state.lastSuccess = at("2026-12-13T02:26:08.999Z");
        state.lastAttempt = at("2026-12-13T02:26:08.999Z");
        state.lastError = QStringLiteral("HTTP 413");
        state.failures = 1;
        QCOMPARE(QString::fromUtf8(state.encode()),
                 QStringLiteral("{\n"
                                "    \"failures\": 1,\n"
                                "    \"lastAttempt\": \"2026-12-13T02:26:08Z\",\n"
                                "    \"lastError\": \"HTTP 413\",\n"
                                "    \"lastSuccess\": \"2026-12-13T02:26:08Z\"\n"
                                "}\n"));
        // The state read back can't equal the original, which still holds the 999 milliseconds, so
        // it is compared with a copy in whole seconds.
        DiagUploadState whole = state;
        whole.lastSuccess = at("2026-12-13T02:26:08Z");
        whole.lastAttempt = at("2026-12-13T02:26:08Z");
        // Comparing optionals makes a failed decode a plain mismatch, with no empty value to
        // dereference.
        QCOMPARE(DiagUploadState::decode(state.encode()), std::optional<DiagUploadState>(whole));
    }

    // Without a next attempt, an upload is due once 86400 seconds have passed since the last
    // success, or if there was none. A next attempt within the back-off ceiling decides instead,
    // whether that means sooner or later than the day. Times that only a clock set back can
    // explain, a success in the future or a retry beyond the ceiling, count as due, so uploads
    // don't stall until the clock catches up.
    void isDue_data()
    {
        QTest::addColumn<DiagUploadState>("state");
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<bool>("due");
        const QDateTime t = at("2026-12-13T12:00:00Z");
        DiagUploadState sent;
        sent.lastSuccess = t;
        QTest::newRow("fresh") << DiagUploadState() << t << true;
        QTest::newRow("a second short of a day") << sent << t.addSecs(86399) << false;
        QTest::newRow("exactly a day") << sent << t.addSecs(86400) << true;
        QTest::newRow("success in the future (clock went back)") << sent << t.addSecs(-3600) << true;
        // The day is long over here, so only the running back-off can hold the upload, up to but
        // not including second 900.
        DiagUploadState failedLongAgo = sent;
        failedLongAgo.lastSuccess = t.addSecs(-3 * 86400);
        failedLongAgo.nextAttempt = t.addSecs(900);
        QTest::newRow("back-off running, last success days back") << failedLongAgo << t.addSecs(899) << false;
        QTest::newRow("back-off over, last success days back") << failedLongAgo << t.addSecs(900) << true;
        // The reverse case: just an hour has passed since the success, yet the retry is due as
        // soon as its time comes.
        DiagUploadState failedRecently = sent;
        failedRecently.lastSuccess = t.addSecs(-3600);
        failedRecently.nextAttempt = t;
        QTest::newRow("retry due an hour after a success") << failedRecently << t << true;
        QTest::newRow("retry not yet due") << failedRecently << t.addSecs(-1) << false;
        DiagUploadState neverSent;
        neverSent.nextAttempt = t;
        QTest::newRow("never sent, back-off running") << neverSent << t.addSecs(-1) << false;
        // With now at t the retry is exactly the ceiling ahead and still respected; one second
        // earlier it is further off than any back-off could put it, and is ignored.
        DiagUploadState failedAhead = failedLongAgo;
        failedAhead.nextAttempt = t.addSecs(DiagUploadState::backOffCeilingSeconds);
        QTest::newRow("retry at the longest back-off") << failedAhead << t << false;
        QTest::newRow("retry further ahead than any back-off (clock went back)") << failedAhead << t.addSecs(-1) << true;
        // Changing the state here leaves the earlier row alone, because a row stores a copy of the
        // value when it is added.
        neverSent.nextAttempt = t.addSecs(2 * 86400);
        QTest::newRow("never sent, retry two days ahead (clock went back)") << neverSent << t << true;
    }
    void isDue()
    {
        QFETCH(DiagUploadState, state);
        QFETCH(QDateTime, now);
        QFETCH(bool, due);
        QCOMPARE(state.isDue(now), due);
    }

    // Consecutive failures and consecutive 413s, from a fresh state.
    void backOffAndBudgetLadders()
    {
        const QDateTime t = at("2026-12-13T12:00:00Z");
        DiagUploadState state;
        QList<qint64> delays;
        // Each failure is recorded at the same moment, so the delay depends on the failure count
        // alone. It doubles from 900 up to 14400; the next step would be 28800 and is capped at
        // 21600, while the count itself goes on to 8.
        for (int i = 0; i < 8; ++i) {
            state.recordFailure(t, QStringLiteral("HTTP 500"));
            delays << t.secsTo(*state.nextAttempt);
        }
        QCOMPARE(delays, (QList<qint64> {900, 1800, 3600, 7200, 14400, 21600, 21600, 21600}));
        QCOMPARE(state.failures, 8);

        // An empty budget stands for no earlier 413. Each result is fed into the next call, so the
        // ladder starts at 2621440 and halves down to 327680; half of that, 163840, is below the
        // floor and becomes 262144, where it stays.
        std::optional<qint64> budget;
        QList<qint64> budgets;
        for (int i = 0; i < 7; ++i) {
            budget = DiagUploader::budgetAfter413(budget);
            budgets << *budget;
        }
        QCOMPARE(budgets, (QList<qint64> {2621440, 1310720, 655360, 327680, 262144, 262144, 262144}));
    }
};

QRVN_TEST(DiagUploadStateTest)
} // namespace TestFile_DiagUploadStateTest

#include "DiagUploadStateTest.moc"
