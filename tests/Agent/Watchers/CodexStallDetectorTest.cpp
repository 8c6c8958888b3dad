/*
 * Table-driven checks of how one piece of Codex output is judged: its time stamp, whether it
 * reports a turn stopped by a failed login, and whether it shows the agent answering. A slot
 * ending in _data fills the rows, and Qt Test then runs the slot of the same name once per row,
 * fetching columns by name. The detector's functions are called statically on a single line or
 * record, so no row depends on another. Log lines and database records lead to the same Hit type,
 * while an empty optional stands for input that is no stall.
 */
#include "Agent/Watchers/CodexStallDetector.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_CodexStallDetectorTest {

namespace {
// The text between this marker and the end of the line becomes the stall's message. A row that
// leaves the marker out expects no hit.
const QString kError = QStringLiteral("codex_core::session::turn: Turn error: ");
const QString kAuth = QStringLiteral("access token could not be refreshed");
}

class CodexStallDetectorTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Expected times are in UTC with millisecond precision, and an empty optional means that no
    // time could be read.
    void parseTimestamp_data()
    {
        using T = std::optional<QDateTime>;
        QTest::addColumn<QString>("line");
        QTest::addColumn<T>("time");
        // Digits past the milliseconds are dropped: .123456 becomes 123 ms.
        QTest::newRow("microseconds") << "2025-09-01T10:20:30.123456Z  INFO x"
                                      << T(QDateTime(QDate(2025, 9, 1), QTime(10, 20, 30, 123), Qt::UTC));
        // The fraction is a decimal one, so .5 is 500 ms and not 5 ms.
        QTest::newRow("one digit") << "2025-09-01T10:20:30.5Z x"
                                   << T(QDateTime(QDate(2025, 9, 1), QTime(10, 20, 30, 500), Qt::UTC));
        QTest::newRow("no fraction") << "2025-09-01T10:20:30Z x"
                                     << T(QDateTime(QDate(2025, 9, 1), QTime(10, 20, 30), Qt::UTC));
        // 12:20:30 at two hours ahead of UTC is 10:20:30 UTC. QDateTime compares instants, so the
        // row holds whichever time spec the parser returns.
        QTest::newRow("offset") << "2025-09-01T12:20:30+02:00 x"
                                << T(QDateTime(QDate(2025, 9, 1), QTime(10, 20, 30), Qt::UTC));
        // The time must be followed by a space. A line that ends right after it gives nothing,
        // even though the time itself is well formed.
        QTest::newRow("no space") << "2025-09-01T10:20:30Z" << T();
        // The time has to open the line; one further along is not searched for.
        QTest::newRow("not a time") << "INFO 2025-09-01T10:20:30Z x" << T();
    }
    void parseTimestamp()
    {
        QFETCH(QString, line);
        QFETCH(std::optional<QDateTime>, time);
        QCOMPARE(CodexStallDetector::parseTimestamp(line), time);
    }

    void hitInLogLine_data()
    {
        using H = std::optional<CodexStallDetector::Hit>;
        QTest::addColumn<QString>("line");
        QTest::addColumn<H>("hit");
        const QString time = QStringLiteral("2025-09-01T10:20:30.123456Z ERROR ");
        // The 123 ms here are what the six-digit fraction in the line above is cut to, so the
        // hit's time compares equal.
        const QDateTime at(QDate(2025, 9, 1), QTime(10, 20, 30, 123), Qt::UTC);
        // The phrase sits in the middle of the message, so it has to be searched for, and the
        // whole message goes into the hit, not just the phrase.
        const QString message = QStringLiteral("stream error: ") + kAuth + QStringLiteral("; please log in again.");
        const auto hit = [&](const QString &thread) {
            return H(CodexStallDetector::Hit{
                thread, AgentStallDetector::Stall{AgentStallDetector::Reason::auth, "t1", at, message}});
        };
        // The thread ends at the space before otel.name, giving abc. The two blanks added after
        // the message are missing from the expected hit, so the text is trimmed.
        QTest::newRow("thread_id then turn.id")
            << time + "session_loop{thread_id=abc otel.name=x}:turn{turn.id=t1}: " + kError + message + "  " << hit("abc");
        // A space right after thread_id= makes that value empty. The search then goes on to
        // thread.id, whose value xyz ends at the comma.
        QTest::newRow("empty thread_id, thread.id later")
            << time + "session_loop{thread_id= x}:turn{thread.id=xyz,turn.id=t1}: " + kError + message << hit("xyz");
        // Both ids are required: this row lacks the turn and the next one the thread, and neither
        // yields a partial hit.
        QTest::newRow("no turn id") << time + "session_loop{thread_id=abc}: " + kError + message << H();
        QTest::newRow("no thread id") << time + "turn{turn.id=t1}: " + kError + message << H();
        // Everything but the time would make a hit; without a readable time there is none.
        QTest::newRow("unreadable time")
            << "yesterday ERROR session_loop{thread_id=abc}:turn{turn.id=t1}: " + kError + message << H();
        // The marker alone is not enough, the error after it must also be about the login.
        QTest::newRow("another turn error")
            << time + "session_loop{thread_id=abc}:turn{turn.id=t1}: " + kError + "stream disconnected" << H();
        QTest::newRow("the phrase outside a turn error")
            << time + "session_loop{thread_id=abc}:turn{turn.id=t1}: refresh failed: " + kAuth << H();
        const QString refused = QStringLiteral("unexpected status 401 Unauthorized: invalid x-api-key");
        // The first turn.id is in quotes and the second is bare. The stall must carry t1 without
        // the quotes.
        QTest::newRow("request refused for its key, quoted turn id first")
            << time + "session_loop{thread_id=abc}:codex.turn_input{turn.id=\"t1\"}:turn{turn.id=t1}: " + kError + refused
            << H(CodexStallDetector::Hit{"abc", AgentStallDetector::Stall{AgentStallDetector::Reason::auth, "t1", at, refused}});
        // Same wording as the refused request but with status 500, which says nothing about the
        // login.
        QTest::newRow("another status")
            << time + "session_loop{thread_id=abc}:turn{turn.id=t1}: " + kError + "unexpected status 500 Internal Server Error"
            << H();
    }
    void hitInLogLine()
    {
        QFETCH(QString, line);
        QFETCH(std::optional<CodexStallDetector::Hit>, hit);
        QCOMPARE(CodexStallDetector::hitInLogLine(line), hit);
    }

    // Records of the log database of later releases, as 0.171 writes them for a turn
    // its service refused: the body is the spans and the message, the thread a column.
    void hitInLogRecord_data()
    {
        using H = std::optional<CodexStallDetector::Hit>;
        QTest::addColumn<CodexStallDetector::LogRecord>("record");
        QTest::addColumn<H>("hit");
        const QDateTime at = QDateTime::fromMSecsSinceEpoch(1797288149528LL, Qt::UTC);
        const QString thread = QStringLiteral("01a276b8-7508-7b83-82fd-c00b4e99289d");
        const QString turn = QStringLiteral("01a276b8-a972-77a0-8b4f-7884d999de83");
        const QString refused =
            QStringLiteral("unexpected status 401 Unauthorized: invalid x-api-key, url: http://127.0.0.1:1/v1/responses");
        // The two-argument arg() replaces every %1 and %2 in one pass, so the ids repeat in all
        // spans as in a real body. The quoted turn id comes before the bare one.
        const QString spans = QStringLiteral("session_loop{thread_id=%1}:submission_dispatch{codex.op=\"turn_input\"}:"
                                             "codex.turn_input{conversation.id=%1 turn.id=\"%2\"}:turn{otel.name=\"session_"
                                             "task.turn\" thread.id=%1 turn.id=%2 model=gpt-5-codex}:run_turn{conversation.id=%1 "
                                             "turn.id=%2}")
                                  .arg(thread, turn);
        const QString target = QStringLiteral("codex_core::session::turn");
        const auto hit = [&](const QString &threadID, const QString &text) {
            return H(CodexStallDetector::Hit{
                threadID, AgentStallDetector::Stall{AgentStallDetector::Reason::auth, turn, at, text}});
        };
        // The hit's text starts after "Turn error: " and runs to the end, including the address
        // with its own colons.
        QTest::newRow("refused request") << CodexStallDetector::LogRecord{at, target, spans + ": Turn error: " + refused, thread}
                                         << hit(thread, refused);
        // With an empty thread column the id is taken from thread_id in the spans.
        QTest::newRow("thread from the spans")
            << CodexStallDetector::LogRecord{at, target, spans + ": Turn error: " + refused, QString()} << hit(thread, refused);
        QTest::newRow("token not refreshed")
            << CodexStallDetector::LogRecord{at, target, spans + ": Turn error:  " + kAuth + "  ", thread} << hit(thread, kAuth);
        // The body is the one that hits above; the target alone rules it out.
        QTest::newRow("other module") << CodexStallDetector::LogRecord{at, "codex_core::util", spans + ": Turn error: " + refused, thread}
                                      << H();
        QTest::newRow("other turn error")
            << CodexStallDetector::LogRecord{at, target, spans + ": Turn error: stream disconnected", thread} << H();
        // The thread column is filled, but the turn can come from nowhere except the spans, which
        // are empty here.
        QTest::newRow("no turn id") << CodexStallDetector::LogRecord{at, target, "session_loop{}: Turn error: " + refused, thread}
                                    << H();
        QTest::newRow("no time") << CodexStallDetector::LogRecord{QDateTime(), target, spans + ": Turn error: " + refused, thread}
                                 << H();
    }
    void hitInLogRecord()
    {
        QFETCH(CodexStallDetector::LogRecord, record);
        QFETCH(std::optional<CodexStallDetector::Hit>, hit);
        QCOMPARE(CodexStallDetector::hitInLogRecord(record), hit);
    }

    void isAlive_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("alive");
        QTest::newRow("agent message") << R"({"type":"event_msg","payload":{"type":"agent_message","message":"hi"}})" << true;
        QTest::newRow("token count") << R"({"type":"event_msg","payload":{"type":"token_count"}})" << false;
        // The inner type matches, but the outer one must be event_msg as well.
        QTest::newRow("other record naming it")
            << R"({"type":"response_item","payload":{"type":"agent_message"}})" << false;
        QTest::newRow("payload not an object") << R"({"type":"event_msg","payload":"agent_message"})" << false;
        // The closing braces are missing. JSON that does not parse counts as no sign of life.
        QTest::newRow("broken") << R"({"type":"event_msg","payload":{"type":"agent_message")" << false;
        // Later releases write the reply as a completed item (as the pinned Codex does).
        QTest::newRow("completed agent message item")
            << R"({"timestamp":"2026-12-17T22:56:14.633Z","type":"event_msg","payload":{"type":"item_completed",)"
               R"("thread_id":"t","turn_id":"u","item":{"type":"AgentMessage","id":"m","content":[{"type":"Text","text":"OK"}]}}})"
            << true;
        // The user's own text contains the word AgentMessage, so a plain text search of the line
        // would be fooled; the item's type decides.
        QTest::newRow("completed user message item")
            << R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"UserMessage","content":[{"type":"Text","text":"AgentMessage"}]}}})"
            << false;
        QTest::newRow("item started, not completed")
            << R"({"type":"event_msg","payload":{"type":"item_started","item":{"type":"AgentMessage"}}})" << false;
        QTest::newRow("completed item outside an event")
            << R"({"type":"response_item","payload":{"type":"item_completed","item":{"type":"AgentMessage"}}})" << false;
        // The key last_agent_message holds the reply's text, yet the payload's type is
        // task_complete and does not count.
        QTest::newRow("turn summary naming the last message")
            << R"({"type":"event_msg","payload":{"type":"task_complete","last_agent_message":"OK"}})" << false;
    }
    void isAlive()
    {
        QFETCH(QString, line);
        QFETCH(bool, alive);
        QCOMPARE(CodexStallDetector::isAlive(line), alive);
    }
};

QRVN_TEST(CodexStallDetectorTest)
} // namespace TestFile_CodexStallDetectorTest

#include "CodexStallDetectorTest.moc"
