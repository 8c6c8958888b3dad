/*
 * Table-driven checks of how JSON from a host turns into HostSessionInfo records. Rows hold JSON
 * as text, which the helpers parse into a QJsonValue; decode() then passes it to
 * HostSessionInfo::fromJson and compares the outcome with a record built by hand. Expected records
 * start from one baseline holding just the id, so a row shows exactly which fields its keys should
 * change. Separate tests cover filtering a list, the spelling of ids sent out, equality and the
 * mapping of roles.
 */
#include "Remote/HostSessionInfo.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

namespace TestFile_HostSessionInfoTest {

namespace {
// Serves as both the session's id and, in the fullest row, its parent. Rows that lower-case it
// still expect the same QUuid, since a QUuid compares by value and not by spelling.
const char *const upperID = "0E7C1B1A-52F4-4C1B-9B8E-5F1C2D3E4F50";

// The one value of a JSON array written as text, so that a row can hold any JSON value.
QJsonValue value(const QByteArray &json)
{
    // Rows write JSON with single quotes, which stand for double ones.
    return QJsonDocument::fromJson(QByteArray("[" + json + "]").replace('\'', '"')).array().at(0);
}

// A session object holding the id and the given extra keys ("" for none).
QJsonValue withID(const QByteArray &keys)
{
    // The id is written with double quotes and the extra keys with single ones; value() turns the
    // latter into double quotes, so withID("'cols':120") parses as an object with an id and cols
    // 120. An apostrophe inside a string value would be replaced too and break the JSON.
    return value("{\"id\":\"" + QByteArray(upperID) + "\"" + (keys.isEmpty() ? QByteArray() : QByteArray(",") + keys) + "}");
}

// The record expected when no key but the id takes effect. Rows with an unusable value compare
// against it, which shows that a bad value ends up the same as an absent key.
HostSessionInfo bare()
{
    HostSessionInfo info;
    info.id = QUuid::fromString(QLatin1String(upperID));
    return info;
}
}

// How one host session object becomes a record: only the id can reject it, every other
// key falls back on its own, integers must be exact.
class HostSessionInfoTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void decode_data()
    {
        QTest::addColumn<QJsonValue>("input");
        QTest::addColumn<bool>("decodes");
        QTest::addColumn<HostSessionInfo>("expected");

        QTest::newRow("no value") << QJsonValue() << false << HostSessionInfo();
        // value() adds its own brackets and takes the first element, so this input is the array
        // [1], not the number 1.
        QTest::newRow("array") << value("[1]") << false << HostSessionInfo();
        QTest::newRow("no id") << value("{'name':'a'}") << false << HostSessionInfo();
        QTest::newRow("id not a UUID") << value("{'id':'session-1'}") << false << HostSessionInfo();
        QTest::newRow("id a number") << value("{'id':7}") << false << HostSessionInfo();
        QTest::newRow("only the id: every fallback") << withID("") << true << bare();
        QTest::newRow("lower-case id") << value("{\"id\":\"" + QByteArray(upperID).toLower() + "\"}") << true
                                       << bare();

        HostSessionInfo codex = bare();
        // Both fields are expected although the input has just 'agent'; the last row gives
        // 'agent_name' its own spelling, "Claude", to show that it wins over this fallback.
        codex.agent = codex.agentName = QStringLiteral("codex");
        QTest::newRow("agent name falls back to the agent") << withID("'agent':'codex'") << true << codex;

        QTest::newRow("role Crown is no role") << withID("'role':'Crown'") << true << bare();
        HostSessionInfo duty = bare();
        duty.role = HostSessionInfo::Role::duty;
        QTest::newRow("role duty") << withID("'role':'duty'") << true << duty;
        QTest::newRow("unknown state") << withID("'state':'busy'") << true << bare();
        HostSessionInfo waiting = bare();
        waiting.state = SessionState::needsAttention;
        QTest::newRow("state needsAttention") << withID("'state':'needsAttention'") << true << waiting;
        QTest::newRow("parent not a UUID") << withID("'parent':'crown'") << true << bare();
        // The string 'true' is not converted to a boolean.
        QTest::newRow("hidden as a string") << withID("'hidden':'true'") << true << bare();
        HostSessionInfo hidden = bare();
        hidden.hidden = true;
        QTest::newRow("hidden true") << withID("'hidden':true") << true << hidden;

        HostSessionInfo exitOne = bare();
        exitOne.exitCode = 1;
        // 4294967297 is 2^32 + 1, so its low 32 bits are 1.
        QTest::newRow("exit code keeps the low 32 bits") << withID("'exit_code':4294967297") << true << exitOne;
        HostSessionInfo exitMinus = bare();
        exitMinus.exitCode = -1;
        QTest::newRow("exit code -1") << withID("'exit_code':-1") << true << exitMinus;
        QTest::newRow("exit code as a string") << withID("'exit_code':'1'") << true << bare();
        // A fraction is not truncated to 1: the whole value is dropped.
        QTest::newRow("exit code with a fraction") << withID("'exit_code':1.5") << true << bare();

        HostSessionInfo wide = bare();
        wide.cols = 120;
        QTest::newRow("cols 120") << withID("'cols':120") << true << wide;
        QTest::newRow("cols 120.5") << withID("'cols':120.5") << true << bare();
        // 1e300 is a finite double without a fraction, so a test for whole numbers alone would let
        // it through; converting it to a 64-bit integer would be out of range.
        QTest::newRow("cols beyond 64 bits") << withID("'cols':1e300") << true << bare();

        HostSessionInfo percent = bare();
        percent.contextPercent = 42.0;
        QTest::newRow("context percent from an integer") << withID("'context_percent':42") << true << percent;

        HostSessionInfo limits = bare();
        // An empty object still counts as limits given and yields a default AgentLimits, while the
        // string in the next row leaves the field as in bare().
        limits.limits = AgentLimits();
        QTest::newRow("limits as an empty object") << withID("'limits':{}") << true << limits;
        QTest::newRow("limits as a string") << withID("'limits':'full'") << true << bare();

        HostSessionInfo full = bare();
        full.project = QStringLiteral("/srv/app");
        full.name = QStringLiteral("api");
        full.role = HostSessionInfo::Role::worker;
        full.agent = QStringLiteral("claude");
        full.agentName = QStringLiteral("Claude");
        full.model = QStringLiteral("opus");
        full.state = SessionState::generating;
        full.parent = QUuid::fromString(QLatin1String(upperID));
        full.worktree = QStringLiteral("/srv/app/.wt/api");
        full.branch = QStringLiteral("quorvane/api");
        full.attention = full.authStalled = full.unrelayedNotice = true;
        full.effort = QStringLiteral("high");
        full.costUSD = 0.25;
        full.agentSessionID = QStringLiteral("conv-1");
        full.rows = 40;
        full.contextTokens = 1000;
        full.contextWindow = 200000;
        full.loginURL = QStringLiteral("https://example.invalid/login");
        // The input also carries 'created', for which the expected record sets nothing: the extra
        // key must neither reject the object nor alter the result.
        QTest::newRow("every key")
            << withID("'project':'/srv/app','name':'api','role':'worker','agent':'claude','agent_name':'Claude',"
                      "'model':'opus','state':'generating','parent':'" + QByteArray(upperID).toLower()
                      + "','worktree':'/srv/app/.wt/api','branch':'quorvane/api','attention':true,"
                        "'auth_stalled':true,'unrelayed_notice':true,'effort':'high','cost_usd':0.25,"
                        "'agent_session_id':'conv-1','rows':40,'context_tokens':1000,'context_window':200000,"
                        "'login_url':'https://example.invalid/login','created':12")
            << true << full;
    }
    void decode()
    {
        QFETCH(QJsonValue, input);
        QFETCH(bool, decodes);
        QFETCH(HostSessionInfo, expected);
        const std::optional<HostSessionInfo> info = HostSessionInfo::fromJson(input);
        // QCOMPARE leaves the function on a mismatch, so info is dereferenced below just when it
        // holds a record. For rejected rows the expected record is a mere placeholder and is not
        // compared.
        QCOMPARE(info.has_value(), decodes);
        if (decodes)
            QVERIFY(*info == expected);
    }

    // A list with one object lacking its id gives the other two; ids go out upper-case.
    void listAndWireID()
    {
        const QJsonArray list = value("[{'id':'11111111-1111-1111-1111-11111111111a'},{'name':'x'},"
                                      "{'id':'22222222-2222-2222-2222-22222222222b'}]")
                                    .toArray();
        QList<HostSessionInfo> records;
        for (const QJsonValue &entry : list) {
            if (const std::optional<HostSessionInfo> info = HostSessionInfo::fromJson(entry))
                records << *info;
        }
        // Checked before at(0), which must not be called on an empty list.
        QCOMPARE(records.size(), 2);
        // The input id ends in a lower-case "a" and the wire form in "A"; QUuid's own text form is
        // lower-case, so the upper case has to come from wireID.
        QCOMPARE(HostSessionInfo::wireID(records.at(0).id), QStringLiteral("11111111-1111-1111-1111-11111111111A"));
    }

    // One field changed, an optional one from absent to present included, tells records apart.
    void equality()
    {
        const HostSessionInfo a = *HostSessionInfo::fromJson(withID("'name':'api','cols':80"));
        HostSessionInfo b = *HostSessionInfo::fromJson(withID("'name':'api','cols':80"));
        QVERIFY(a == b);
        // Neither input has rows, so this takes the field from absent to 24 while name and cols
        // stay equal.
        b.rows = 24;
        QVERIFY(!(a == b));
        QCOMPARE(HostSessionInfo::roleFromRawValue(QStringLiteral("shell")), HostSessionInfo::Role::shell);
        QCOMPARE(HostSessionInfo::localRole(HostSessionInfo::Role::crown), SessionRole::orchestrator);
        QCOMPARE(HostSessionInfo::localRole(HostSessionInfo::Role::worker), SessionRole::plain);
    }
};

QRVN_TEST(HostSessionInfoTest)
} // namespace TestFile_HostSessionInfoTest

#include "HostSessionInfoTest.moc"
