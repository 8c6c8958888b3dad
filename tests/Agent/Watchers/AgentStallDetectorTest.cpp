/*
 * Checks how transcript lines and screen text are classified as a failed login or as a sign of
 * life, and how a gate reduces a stream of such lines to one stall signal per episode. Small
 * builders produce JSON records that the tables vary one field at a time. The gate tests then send
 * records through `observe`, or parsed stalls straight to `admit`. The gate remembers its start
 * time, whether it is armed and the last reported uuid, so the order of steps within a test
 * matters.
 */
#include "Agent/Watchers/AgentStallDetector.h"
#include "Agent/Watchers/AgentStallGate.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace TestFile_AgentStallDetectorTest {

namespace {

using Stall = AgentStallDetector::Stall;
using Signal = AgentStallGate::Signal;

// Start time of the gates, and also the whole second of the timestamp in `authLine`: the default
// record is expected at this time plus 123 ms, and the row without a fraction at exactly this
// time.
const QDateTime kT(QDate(2025, 5, 1), QTime(10, 20, 30), Qt::UTC);

// Compact form puts the object on a single line, as one record of a line-based transcript must be.
QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// A failed-login line as Claude Code records it; `change` edits it per case.
QString authLine(const std::function<void(QJsonObject &)> &change = {})
{
    // The two text items have blanks on their outer sides and an image between them. The expected
    // "A B" shows that the image adds nothing and that the texts are joined by one space.
    QJsonObject line{
        {"type", "assistant"},
        {"isApiErrorMessage", true},
        {"error", "authentication_failed"},
        {"isSidechain", false},
        {"uuid", "u1"},
        {"timestamp", "2025-05-01T10:20:30.123Z"},
        {"message",
         QJsonObject{{"model", "<synthetic>"},
                     {"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", "  A"}},
                                            QJsonObject{{"type", "image"}},
                                            QJsonObject{{"type", "text"}, {"text", "B  "}}}}}},
    };
    // Calling an empty `std::function` throws, and the default argument is an empty one.
    if (change)
        change(line);
    return compact(line);
}

// The error flag is added only on request, so an ordinary reply lacks the key altogether instead
// of carrying false.
QString replyLine(const QString &model, bool sidechain = false, bool apiError = false)
{
    QJsonObject line{{"type", "assistant"}, {"isSidechain", sidechain}, {"message", QJsonObject{{"model", model}}}};
    if (apiError)
        line.insert("isApiErrorMessage", true);
    return compact(line);
}

// Overwrites just the uuid and time of a failed-login record. Milliseconds are written out so that
// the parsed time equals `at` exactly. The captures by reference are fine because `authLine` runs
// the lambda before it returns.
QString stallLine(const QString &uuid, const QDateTime &at)
{
    return authLine([&](QJsonObject &line) {
        line.insert("uuid", uuid);
        line.insert("timestamp", at.toString(Qt::ISODateWithMs));
    });
}

}

class AgentStallDetectorTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void parse_data()
    {
        using S = std::optional<Stall>;
        QTest::addColumn<QString>("line");
        QTest::addColumn<S>("stall");
        const QDateTime at = kT.addMSecs(123);
        // Only the two ends of the joined text are trimmed.
        QTest::newRow("failed login, two text items") << authLine() << S(Stall{AgentStallDetector::Reason::auth, "u1", at, "A B"});
        // This row and the next three each change one field of a record that otherwise parses, so
        // an empty result can only be due to that field.
        QTest::newRow("sub-agent") << authLine([](QJsonObject &l) { l.insert("isSidechain", true); }) << S();
        QTest::newRow("other error") << authLine([](QJsonObject &l) { l.insert("error", "rate_limit"); }) << S();
        QTest::newRow("flag false") << authLine([](QJsonObject &l) { l.insert("isApiErrorMessage", false); }) << S();
        // The flag has to be a JSON boolean; the string "true" does not count.
        QTest::newRow("flag as text") << authLine([](QJsonObject &l) { l.insert("isApiErrorMessage", "true"); }) << S();
        QTest::newRow("no fraction") << authLine([](QJsonObject &l) { l.insert("timestamp", "2025-05-01T10:20:30Z"); })
                                    << S(Stall{AgentStallDetector::Reason::auth, "u1", kT, "A B"});
        // A time that cannot be read, or that is a number, gives no stall at all instead of a
        // stall with an invalid time.
        QTest::newRow("unreadable time") << authLine([](QJsonObject &l) { l.insert("timestamp", "yesterday"); }) << S();
        QTest::newRow("time not text") << authLine([](QJsonObject &l) { l.insert("timestamp", 1746094830); }) << S();
        QTest::newRow("empty uuid") << authLine([](QJsonObject &l) { l.insert("uuid", ""); }) << S();
        // The text is optional: with no content array the stall still stands, with an empty text.
        QTest::newRow("content not an array")
            << authLine([](QJsonObject &l) { l.insert("message", QJsonObject{{"content", "A"}}); })
            << S(Stall{AgentStallDetector::Reason::auth, "u1", at, ""});
        // The marker words are present but the line is not valid JSON, so finding them in the raw
        // text is not enough.
        QTest::newRow("not JSON") << QStringLiteral("\"isApiErrorMessage\": true, broken") << S();
        // What Claude Code 2.1.346 writes for a 401 it will retry: a system line with the
        // refusal, minutes before any failed reply.
        QFile retry(QStringLiteral(QRVN_TEST_FIXTURES "/claude-transcripts/refused-login-retry.jsonl"));
        QVERIFY(retry.open(QIODevice::ReadOnly));
        // The whole file is passed on as one line, so the fixture must hold a single record;
        // trimming removes the line break at its end.
        const QString retried = QString::fromUtf8(retry.readAll()).trimmed();
        const QDateTime retriedAt(QDate(2026, 12, 14), QTime(10, 27, 39, 795), Qt::UTC);
        QTest::newRow("retried 401 of the pinned tool")
            << retried
            << S(Stall{AgentStallDetector::Reason::auth, "a9111cb3-c5bc-4d5e-a65d-eb83c6a9b43e", retriedAt,
                       "401 invalid x-api-key"});
        // Parses the fixture afresh on each call, so one row's change cannot leak into the next.
        const auto retriedWith = [&retried](const std::function<void(QJsonObject &)> &change) {
            QJsonObject line = QJsonDocument::fromJson(retried.toUtf8()).object();
            change(line);
            return compact(line);
        };
        QTest::newRow("retried 429") << retriedWith([](QJsonObject &l) {
            // `toObject()` returns a copy, so the edited object has to be inserted back into the
            // record or the new status would be lost.
            QJsonObject error = l.value("error").toObject();
            error.insert("status", 429);
            l.insert("error", error);
        }) << S();
        QTest::newRow("retried 401 of a sub-agent")
            << retriedWith([](QJsonObject &l) { l.insert("isSidechain", true); }) << S();
        QTest::newRow("retried 401 without a short text")
            << retriedWith([](QJsonObject &l) {
                   // With `formatted` gone the text comes from `message`, trimmed at both ends: "
                   // 401 refused " becomes "401 refused".
                   QJsonObject error = l.value("error").toObject();
                   error.remove("formatted");
                   error.insert("message", " 401 refused ");
                   l.insert("error", error);
               })
            << S(Stall{AgentStallDetector::Reason::auth, "a9111cb3-c5bc-4d5e-a65d-eb83c6a9b43e", retriedAt,
                       "401 refused"});
        // The 401 is still in this record; the subtype alone rules it out.
        QTest::newRow("api error of another subtype")
            << retriedWith([](QJsonObject &l) { l.insert("subtype", "informational"); }) << S();
        QTest::newRow("no marker") << QStringLiteral("{\"type\":\"user\"}") << S();
    }
    void parse()
    {
        QFETCH(QString, line);
        QFETCH(std::optional<Stall>, stall);
        // Compares the optional as a whole, so a missing stall and a stall with wrong contents
        // both fail here.
        QCOMPARE(AgentStallDetector::parse(line), stall);
    }

    // What an interactive Claude Code screen shows while it retries a refused login.
    void parseScreen_data()
    {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<QString>("text"); // empty: no stall
        const QString retry = QStringLiteral("\u273B 401 invalid x-api-key \u00B7 retrying in 16s \u00B7 attempt 8/10");
        const QString prompt = QStringLiteral("\u276F Say hello\n");
        // Puts a ruled line, an input prompt and a hint below the status line, so the retry has to
        // be found when it is not the last thing on the screen.
        const QString footer = QStringLiteral("\n\u2500\u2500\u2500\n\u276F \n  esc to interrupt\n");
        QTest::newRow("retrying a 401") << prompt + retry + footer
                                        << QStringLiteral("\u273B 401 invalid x-api-key \u00B7 retrying in 16s \u00B7 attempt 8/10");
        // The status line counts without a leading glyph too, provided it starts in the first
        // column; compare the indented row below.
        QTest::newRow("first attempt, no spinner") << QStringLiteral("401 Unauthorized \u00B7 retrying in 1s \u00B7 attempt 1/10")
                                                   << QStringLiteral("401 Unauthorized \u00B7 retrying in 1s \u00B7 attempt 1/10");
        QTest::newRow("retrying a 529") << prompt + QStringLiteral("\u273B 529 overloaded \u00B7 retrying in 4s \u00B7 attempt 2/10")
                                        << QString();
        // Has both 401 and a form of "retry", but not the shape of the status line.
        QTest::newRow("401 in the agent's own text") << prompt + QStringLiteral("The server answered 401 when I retried.")
                                                     << QString();
        // Here 401 is only the first part of 4012, while the rest of the line looks like a real
        // retry.
        QTest::newRow("a port number") << QStringLiteral("listening on :4012 \u00B7 retrying in 3s \u00B7 attempt 1/3")
                                       << QString();
        QTest::newRow("nothing") << QString() << QString();
        // A worker can put the very words on its screen; only the tool's status line counts.
        const QString quoted = QStringLiteral("401 invalid x-api-key \u00B7 retrying in 3s \u00B7 attempt 4/10");
        QTest::newRow("quoted in the agent's reply") << prompt + QStringLiteral("\u25CF ") + quoted + footer << QString();
        QTest::newRow("printed by a command") << prompt + QStringLiteral("\u25CF Bash(cat log)\n  \u23BF  ") + quoted + footer
                                              << QString();
        // There is no bullet on the quoted line itself. The two leading blanks are all that sets
        // it apart from an accepted line without a spinner.
        QTest::newRow("an indented line of a reply") << prompt + QStringLiteral("\u25CF The log says:\n  ") + quoted + footer
                                                     << QString();
        // The prompt glyph stands where a spinner would, so not just any symbol before the 401 is
        // accepted.
        QTest::newRow("typed into the input box") << prompt + QStringLiteral("\n\u2500\u2500\u2500\n\u276F ") + quoted
                                                  << QString();
        // A rejected line must not end the search: the real status line further down is still
        // found, here with a different spinner glyph from the first row.
        QTest::newRow("a quote above a real retry")
            << prompt + QStringLiteral("\u25CF ") + quoted + QStringLiteral("\n\u2722 401 Unauthorized \u00B7 retrying in 1s \u00B7 attempt 1/10")
                   + footer
            << QStringLiteral("\u2722 401 Unauthorized \u00B7 retrying in 1s \u00B7 attempt 1/10");
    }
    void parseScreen()
    {
        QFETCH(QString, screen);
        QFETCH(QString, text);
        // The screen text carries no time of its own, so the caller supplies one and the stall
        // must return it unchanged.
        const QDateTime at = QDateTime::currentDateTimeUtc();
        const std::optional<Stall> found = AgentStallDetector::parseScreen(screen, at);
        QCOMPARE(found.has_value(), !text.isEmpty());
        // Rows that expect no stall are finished here; the checks below dereference `found`.
        if (!found)
            return;
        QCOMPARE(found->text, text);
        QCOMPARE(found->timestamp, at);
        QCOMPARE(found->reason, AgentStallDetector::Reason::auth);
        // Each sighting is its own: the gate, not the uuid, keeps an episode to one stall.
        QVERIFY(found->uuid != AgentStallDetector::parseScreen(screen, at)->uuid);
    }

    void isAlive_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("alive");
        QTest::newRow("real model") << replyLine("claude-sonnet-4-5") << true;
        // A sub-agent's reply counts as life, whereas a sub-agent's failed login does not count as
        // a stall.
        QTest::newRow("real model, sub-agent") << replyLine("claude-haiku-4-5", true) << true;
        QTest::newRow("synthetic") << replyLine("<synthetic>") << false;
        // The error flag outweighs a real model name.
        QTest::newRow("api error") << replyLine("claude-sonnet-4-5", false, true) << false;
        QTest::newRow("the failed-login line") << authLine() << false;
        // Only the record type is at fault here: a user line is no sign of life even when its
        // message names a model.
        QTest::newRow("user line") << compact({{"type", "user"}, {"message", QJsonObject{{"model", "x"}}}}) << false;
        QTest::newRow("model not text") << compact({{"type", "assistant"}, {"message", QJsonObject{{"model", 3}}}})
                                        << false;
        QTest::newRow("message not an object") << compact({{"type", "assistant"}, {"message", "hi"}}) << false;
    }
    void isAlive()
    {
        QFETCH(QString, line);
        QFETCH(bool, alive);
        QCOMPARE(AgentStallDetector::isAlive(line), alive);
    }

    // One episode after another through one gate, each step a line and its expected signal.
    void gateEpisodes_data()
    {
        using Steps = QList<std::pair<QString, std::optional<Signal>>>;
        QTest::addColumn<Steps>("steps");
        // The expected signal is built by parsing the same record the gate will see, so the gate
        // must pass the stall on unaltered. The dereference relies on `stallLine` producing a
        // record that parses.
        const auto stalled = [](const QString &uuid, const QDateTime &at) {
            return std::optional<Signal>(Signal::stalled(*AgentStallDetector::parse(stallLine(uuid, at))));
        };
        const std::optional<Signal> none;
        const std::optional<Signal> alive = Signal::alive();
        const QString reply = replyLine("claude-opus-4-1");
        // u0, a second before the gate's start, is history, while u1 at exactly the start counts.
        // Reporting u1 disarms the gate, so u2 at +5 s is silent. After the reply, u1 is refused
        // as the last reported uuid, yet the gate stays armed and u2 at +7 s gets through.
        QTest::newRow("history, one report per episode, last uuid blocked")
            << Steps{{stallLine("u0", kT.addSecs(-1)), none},
                     {stallLine("u1", kT), stalled("u1", kT)},
                     {stallLine("u2", kT.addSecs(5)), none},
                     {reply, alive},
                     {stallLine("u1", kT.addSecs(6)), none},
                     {stallLine("u2", kT.addSecs(7)), stalled("u2", kT.addSecs(7))},
                     {reply, alive},
                     // Only the last reported uuid is remembered.
                     {stallLine("u1", kT.addSecs(8)), stalled("u1", kT.addSecs(8))}};
        // A live reply is signalled even when the gate is armed already, so two in a row give two
        // signals.
        QTest::newRow("alive re-arms with nothing reported")
            << Steps{{reply, alive}, {reply, alive}, {stallLine("u1", kT), stalled("u1", kT)}};
        // u2 has a new uuid and a later time, so the gate still being disarmed is the only thing
        // that keeps it back.
        QTest::newRow("synthetic reply does not re-arm")
            << Steps{{stallLine("u1", kT), stalled("u1", kT)},
                     {replyLine("<synthetic>"), none},
                     {stallLine("u2", kT.addSecs(1)), none}};
    }
    void gateEpisodes()
    {
        using Steps = QList<std::pair<QString, std::optional<Signal>>>;
        QFETCH(Steps, steps);
        // One gate serves all steps of a row, since its memory between lines is what is being
        // tested; each row starts with a fresh one.
        AgentStallGate gate(kT);
        for (qsizetype i = 0; i < steps.size(); ++i) {
            const std::optional<Signal> signal = gate.observe(steps.at(i).first);
            // The message gives the failing step, counted from 0, which the row name alone would
            // not show.
            QVERIFY2(signal == steps.at(i).second, qPrintable(QStringLiteral("step %1").arg(i)));
        }
    }

    void ownerRearmLetsOnlyANewStallThrough()
    {
        AgentStallGate gate(kT);
        const Stall u1 = *AgentStallDetector::parse(stallLine("u1", kT));
        const Stall u2 = *AgentStallDetector::parse(stallLine("u2", kT.addSecs(1)));
        QVERIFY(gate.admit(u1));
        // The first `admit` disarmed the gate. Arming it by hand does the job of a live reply, but
        // does not clear the remembered uuid.
        gate.setArmed(true);
        QVERIFY(!gate.admit(u1));
        // Refusing a repeat must not use up the arming, or the new stall u2 below would be lost.
        QVERIFY(gate.isArmed());
        QCOMPARE(gate.admit(u2), std::optional<Signal>(Signal::stalled(u2)));
        QVERIFY(!gate.isArmed());
        QCOMPARE(gate.lastReportedUUID(), std::optional<QString>("u2"));
    }
};

QRVN_TEST(AgentStallDetectorTest)
} // namespace TestFile_AgentStallDetectorTest

#include "AgentStallDetectorTest.moc"
