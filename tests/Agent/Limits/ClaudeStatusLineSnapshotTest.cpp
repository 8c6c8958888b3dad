/*
 * Runs small JSON documents through ClaudeStatusLineSnapshot::parse and checks which fields come
 * out present. Each data row pairs a document with one line of expected text, and describe()
 * flattens the parsed result into such a line, so a single string comparison also catches a field
 * that should have been absent. The rows cover rejected documents, a full one, and values of the
 * wrong type or out of range.
 */
#include "Agent/Limits/ClaudeStatusLineSnapshot.h"
#include "LimitsTestService.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_ClaudeStatusLineSnapshotTest {
namespace {
// The snapshot's present fields as "name=value" joined by ";", or "none".
QString describe(const std::optional<ClaudeStatusLineSnapshot> &s)
{
    // "none" means the document was rejected; one that was accepted but yields no known field
    // gives "empty" at the end instead.
    if (!s)
        return "none";
    QStringList parts;
    // Presence is tested, not the value, so a field holding 0 is still written: the full document
    // expects removed=0.
    auto add = [&parts](const char *name, const auto &field) {
        if (field)
            parts << QStringLiteral("%1=%2").arg(QLatin1String(name)).arg(*field);
    };
    add("session", s->sessionID);
    add("transcript", s->transcriptPath);
    add("model", s->modelID);
    add("display", s->modelDisplayName);
    add("version", s->version);
    add("effort", s->effort);
    add("context%", s->contextUsedPercent);
    add("tokens", s->contextTokens);
    add("window", s->contextWindowSize);
    add("cost", s->costUSD);
    add("ms", s->durationMS);
    add("added", s->linesAdded);
    add("removed", s->linesRemoved);
    if (s->limits) {
        QString limits = describeLimits(s->limits);
        // Dividing by 1000.0 keeps the fraction of a second, so a reset at 1700000000.5 prints as
        // @1700000000.5.
        if (s->limits->weekly && s->limits->weekly->resetsAt)
            limits += "@" + QString::number(s->limits->weekly->resetsAt->toMSecsSinceEpoch() / 1000.0, 'f', 1);
        parts << "limits=" + limits;
    }
    return parts.isEmpty() ? "empty" : parts.join(';');
}
}

class ClaudeStatusLineSnapshotTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void parse_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty object") << QByteArray("{}\n") << "empty";
        QTest::newRow("array") << QByteArray("[]") << "none";
        // The closing brace is missing: the document is rejected whole, although its session_id
        // could already be read.
        QTest::newRow("truncated") << QByteArray(R"({"session_id":"a")") << "none";
        // Whole-number fields drop their fraction toward zero (7.9 gives 7, -3.5 gives -3), and a
        // percentage above 100 is kept as it is.
        QTest::newRow("full document")
            << QByteArray(R"({"session_id":"s-1","transcript_path":"/t.jsonl","model":{"id":"claude-opus-4-1","display_name":"Opus"},
                 "version":"2.1.0","effort":{"level":"high"},
                 "context_window":{"used_percentage":41.5,"total_input_tokens":7.9,"context_window_size":200000},
                 "cost":{"total_cost_usd":0.25,"total_duration_ms":-3.5,"total_lines_added":12,"total_lines_removed":0},
                 "rate_limits":{"five_hour":{"used_percentage":140},"seven_day":{"used_percentage":40,"resets_at":1700000000.5}},
                 "other":{"ignored":true}})")
            << "session=s-1;transcript=/t.jsonl;model=claude-opus-4-1;display=Opus;version=2.1.0;effort=high;"
               "context%=41.5;tokens=7;window=200000;cost=0.25;ms=-3;added=12;removed=0;limits=5h=140 week=40@1700000000.5";
        QTest::newRow("empty and numeric texts are absent") << QByteArray(R"({"session_id":"","version":2})") << "empty";
        QTest::newRow("model and effort as strings")
            << QByteArray(R"({"model":"opus","effort":"high"})") << "empty";
        QTest::newRow("booleans are no numbers")
            << QByteArray(R"({"context_window":{"used_percentage":true,"total_input_tokens":false}})") << "empty";
        QTest::newRow("only the weekly window")
            << QByteArray(R"({"rate_limits":{"seven_day":{"used_percentage":40,"resets_at":1700000000}}})")
            << "limits=week=40@1700000000.0";
        // A reset time alone makes no window, and with neither window present the limits are
        // absent too.
        QTest::newRow("windows without percentages: no limits")
            << QByteArray(R"({"rate_limits":{"five_hour":{"resets_at":1},"seven_day":{}}})") << "empty";
        QTest::newRow("reset given as a string")
            << QByteArray(R"({"rate_limits":{"five_hour":{"used_percentage":3,"resets_at":"soon"}}})") << "limits=5h=3";
        QTest::newRow("reset beyond any date: none")
            << QByteArray(R"({"rate_limits":{"seven_day":{"used_percentage":40,"resets_at":1e300}}})") << "limits=week=40";
        // 1e19 lies beyond the signed 64-bit maximum of about 9.22e18. Only that field is lost;
        // the line count beside it is still read.
        QTest::newRow("whole number out of range is absent")
            << QByteArray(R"({"cost":{"total_duration_ms":1e19,"total_lines_added":2}})") << "added=2";
    }
    void parse()
    {
        QFETCH(QByteArray, document);
        QFETCH(QString, expected);
        QCOMPARE(describe(ClaudeStatusLineSnapshot::parse(document)), expected);
    }
};

QRVN_TEST(ClaudeStatusLineSnapshotTest)
} // namespace TestFile_ClaudeStatusLineSnapshotTest

#include "ClaudeStatusLineSnapshotTest.moc"
