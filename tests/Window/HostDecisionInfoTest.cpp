/*
 * Checks how HostDecisionInfo::fromJson turns a JSON value into a record or into nothing, and what
 * its equality takes into account. Each row of decode_data carries an input, whether it should
 * decode and the record expected, and decode runs once per row. The expected records are filled in
 * by hand through record(), so they never pass through the decoder under test. The equality test
 * starts from two decodes of the same text and then changes one field at a time.
 */
#include "Remote/HostDecisionInfo.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

namespace TestFile_HostDecisionInfoTest {

namespace {
// The one value of a JSON array written as text, so that a row can hold any JSON value.
QJsonValue value(const char *json)
{
    // The brackets let a row hold a bare string or null as well as an object. Text that does not
    // parse gives an empty array, and at(0) of that is Undefined.
    return QJsonDocument::fromJson(QByteArray("[") + json + "]").array().at(0);
}

HostDecisionInfo record(const QString &id, HostDecisionInfo::Kind kind)
{
    // Fields not set here keep their defaults, and the fallback rows rely on those defaults as
    // their expected values.
    HostDecisionInfo info;
    info.id = id;
    info.kind = kind;
    return info;
}
}

class HostDecisionInfoTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void decode_data()
    {
        QTest::addColumn<QJsonValue>("input");
        QTest::addColumn<bool>("decodes");
        QTest::addColumn<HostDecisionInfo>("expected");
        using Kind = HostDecisionInfo::Kind;

        HostDecisionInfo full = record(QStringLiteral("d-1"), Kind::merge);
        full.project = QStringLiteral("/srv/app");
        full.title = QStringLiteral("Merge quorvane/login?");
        full.message = QStringLiteral("The crown asks to merge.");
        full.branch = QStringLiteral("quorvane/login");
        full.into = QStringLiteral("main");
        full.base = QStringLiteral("develop");
        full.worktree = QStringLiteral("/srv/app/.worktrees/login");
        // The JSON carries seconds and may have a fraction: auto_merge_at 1.5 must come out as
        // 1500 ms, in UTC.
        full.autoMergeAt = QDateTime::fromMSecsSinceEpoch(1500, Qt::UTC);
        full.inFlight = true;
        // The input also has created_at, which nothing in the expected record reflects, so an
        // extra key must not stop the decoding.
        QTest::newRow("every field")
            << value(R"({"id":"d-1","kind":"merge","project":"/srv/app","title":"Merge quorvane/login?",
                        "message":"The crown asks to merge.","branch":"quorvane/login","into":"main","base":"develop",
                        "worktree":"/srv/app/.worktrees/login","auto_merge_at":1.5,"in_flight":true,
                        "created_at":12345})")
            << true << full;
        QTest::newRow("only id and kind: every fallback")
            << value(R"({"id":"d-2","kind":"close"})") << true << record(QStringLiteral("d-2"), Kind::close);
        QTest::newRow("empty id is still an id")
            << value(R"({"id":"","kind":"merge"})") << true << record(QString(), Kind::merge);

        HostDecisionInfo whole = record(QStringLiteral("d-3"), Kind::merge);
        whole.autoMergeAt = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
        QTest::newRow("auto-merge time as a whole number")
            << value(R"({"id":"d-3","kind":"merge","auto_merge_at":1700000000})") << true << whole;
        // Only id and kind decide whether a record decodes. A wrong type elsewhere counts as
        // absent, and the strings "1.5" and "true" are not converted to a number or a bool.
        QTest::newRow("wrong types take the fallbacks")
            << value(R"({"id":"d-4","kind":"merge","project":7,"title":null,"message":["x"],"branch":5,
                        "into":false,"base":{},"worktree":1,"auto_merge_at":"1.5","in_flight":"true"})")
            << true << record(QStringLiteral("d-4"), Kind::merge);

        const HostDecisionInfo none;
        QTest::newRow("no id") << value(R"({"kind":"merge"})") << false << none;
        QTest::newRow("numeric id") << value(R"({"id":7,"kind":"merge"})") << false << none;
        QTest::newRow("no kind") << value(R"({"id":"d"})") << false << none;
        QTest::newRow("kind in capitals") << value(R"({"id":"d","kind":"Merge"})") << false << none;
        QTest::newRow("unknown kind") << value(R"({"id":"d","kind":"restart"})") << false << none;
        QTest::newRow("kind not a string") << value(R"({"id":"d","kind":1})") << false << none;
        // value() takes off only its own brackets, so the decoder gets the inner array and must
        // not look inside it for the object.
        QTest::newRow("an array") << value(R"([{"id":"d","kind":"merge"}])") << false << none;
        QTest::newRow("a string") << value(R"("d")") << false << none;
        QTest::newRow("null") << value("null") << false << none;
        // JSON text cannot express Undefined, which is what QJsonObject gives for a missing key,
        // so this row builds it directly.
        QTest::newRow("no value") << QJsonValue(QJsonValue::Undefined) << false << none;
    }
    void decode()
    {
        QFETCH(QJsonValue, input);
        QFETCH(bool, decodes);
        QFETCH(HostDecisionInfo, expected);
        const std::optional<HostDecisionInfo> info = HostDecisionInfo::fromJson(input);
        // QCOMPARE leaves the function on a mismatch, so the dereference below is reached only
        // when there is a record.
        QCOMPARE(info.has_value(), decodes);
        if (decodes)
            QVERIFY(*info == expected);
    }

    // Records are equal field by field; an optional going from absent to present counts.
    void equality()
    {
        const QJsonValue json = value(R"({"id":"d","kind":"merge","branch":"b","auto_merge_at":10})");
        const HostDecisionInfo a = *HostDecisionInfo::fromJson(json);
        HostDecisionInfo b = *HostDecisionInfo::fromJson(json);
        QVERIFY(a == b);
        b.base = QStringLiteral("b");
        QVERIFY(!(a == b));
        // Copying a back undoes the previous change, so each check differs from a in exactly one
        // field.
        b = a;
        b.autoMergeAt.reset();
        QVERIFY(!(a == b));
        b = a;
        b.inFlight = true;
        QVERIFY(!(a == b));
    }
};

QRVN_TEST(HostDecisionInfoTest)
} // namespace TestFile_HostDecisionInfoTest

#include "HostDecisionInfoTest.moc"
