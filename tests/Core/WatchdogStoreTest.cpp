#include "TestHome.h"
#include "TestRegistry.h"
#include "WatchdogStore.h"

#include <QtTest>

namespace TestFile_WatchdogStoreTest {
namespace {
QString dump(const Watchdog &w)
{
    static const char *triggers[] = {"periodic", "needsAttention", "idleAfterWork"};
    static const char *responses[] = {"sendText", "runCommand", "notify", "autoAccept"};
    QString trigger = QLatin1String(triggers[int(w.trigger.kind)]);
    if (w.trigger.kind == WatchdogTrigger::Kind::periodic)
        trigger += QStringLiteral("(%1)").arg(w.trigger.seconds);
    return QStringLiteral("%1|%2|%3|%4(%5)")
        .arg(w.name, w.isEnabled ? "on" : "off", trigger, QLatin1String(responses[int(w.response.kind)]), w.response.text);
}

QByteArray file(const QByteArray &rules)
{
    return "{\"watchdogs\": [" + rules + "]}";
}

const QByteArray kId = "\"id\": \"3f2504e0-4f89-11d3-9a0c-0305e82c3301\"";
}

class WatchdogStoreTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // What the reader repairs, and what makes it reject the whole file.
    void decode_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<QString>("expected"); // "absent" when the file is rejected
        const QByteArray base = kId + ", \"name\": \"r\", \"isEnabled\": true, ";
        QTest::newRow("empty list is a list") << file("") << "";
        QTest::newRow("periodic without seconds gets 30")
            << file("{" + base + "\"trigger\": \"periodic\", \"response\": \"notify\"}") << "r|on|periodic(30)|notify()";
        QTest::newRow("periodic 0 stays 0")
            << file("{" + base + "\"trigger\": \"periodic\", \"periodSeconds\": 0, \"response\": \"notify\"}")
            << "r|on|periodic(0)|notify()";
        QTest::newRow("null optional counts as absent")
            << file("{" + base + "\"trigger\": \"periodic\", \"periodSeconds\": null, \"response\": \"sendText\", \"responseText\": null}")
            << "r|on|periodic(30)|sendText()";
        QTest::newRow("capital Periodic is needsAttention")
            << file("{" + base + "\"trigger\": \"Periodic\", \"response\": \"notify\"}") << "r|on|needsAttention|notify()";
        QTest::newRow("empty trigger is needsAttention")
            << file("{" + base + "\"trigger\": \"\", \"response\": \"notify\"}") << "r|on|needsAttention|notify()";
        QTest::newRow("unknown response is notify")
            << file("{" + base + "\"trigger\": \"idleAfterWork\", \"response\": \"email\", \"responseText\": \"x\"}")
            << "r|on|idleAfterWork|notify()";
        QTest::newRow("sendText without text")
            << file("{" + base + "\"trigger\": \"needsAttention\", \"response\": \"sendText\"}") << "r|on|needsAttention|sendText()";
        QTest::newRow("runCommand keeps its text")
            << file("{" + base + "\"trigger\": \"needsAttention\", \"response\": \"runCommand\", \"responseText\": \"date\"}")
            << "r|on|needsAttention|runCommand(date)";
        QTest::newRow("extra keys ignored")
            << file("{" + base + "\"trigger\": \"needsAttention\", \"response\": \"autoAccept\", \"colour\": 3}")
            << "r|on|needsAttention|autoAccept()";
        QTest::newRow("missing name rejects the file")
            << file("{" + kId + ", \"isEnabled\": true, \"trigger\": \"idleAfterWork\", \"response\": \"notify\"}") << "absent";
        QTest::newRow("string isEnabled rejects the file")
            << file("{" + kId + ", \"name\": \"r\", \"isEnabled\": \"true\", \"trigger\": \"idleAfterWork\", \"response\": \"notify\"}")
            << "absent";
        QTest::newRow("null required key rejects the file")
            << file("{" + kId + ", \"name\": null, \"isEnabled\": true, \"trigger\": \"idleAfterWork\", \"response\": \"notify\"}")
            << "absent";
        QTest::newRow("fractional seconds reject the file")
            << file("{" + base + "\"trigger\": \"periodic\", \"periodSeconds\": 1.5, \"response\": \"notify\"}") << "absent";
        QTest::newRow("not JSON") << QByteArray("{watchdogs") << "absent";
        QTest::newRow("no watchdogs key") << QByteArray("{\"rules\": []}") << "absent";
        QTest::newRow("watchdogs not an array") << QByteArray("{\"watchdogs\": {}}") << "absent";
    }
    void decode()
    {
        QFETCH(QByteArray, document);
        QFETCH(QString, expected);
        const auto rules = WatchdogStore::decode(document, WatchdogScope::project);
        if (expected == QLatin1String("absent")) {
            QVERIFY(!rules);
            return;
        }
        QVERIFY(rules);
        QStringList dumped;
        for (const Watchdog &w : *rules) {
            QCOMPARE(w.scope, WatchdogScope::project);
            QVERIFY(!w.sessionID);
            dumped << dump(w);
        }
        QCOMPARE(dumped.join(QLatin1Char('\n')), expected);
    }

    // Read, write, read again: everything kept, repairs written in repaired form, keys
    // sorted, ids upper-case, and the optional keys only where they belong.
    void roundTrip()
    {
        const QByteArray original = file(
            "{\"id\": \"not-a-uuid\", \"name\": \"tick\", \"isEnabled\": false, \"trigger\": \"periodic\", \"response\": \"runCommand\", \"responseText\": \"date\"},"
            "{" + kId + ", \"name\": \"ask\", \"isEnabled\": true, \"trigger\": \"needsAttention\", \"periodSeconds\": 5, \"response\": \"notify\", \"responseText\": \"dropped\"}");
        const auto first = WatchdogStore::decode(original, WatchdogScope::global);
        QVERIFY(first);
        const auto again = WatchdogStore::decode(original, WatchdogScope::global);
        QVERIFY(first->at(0).id != again->at(0).id); // a non-UUID id is new on every read
        QCOMPARE(first->at(1).id, QUuid::fromString(QStringLiteral("3F2504E0-4F89-11D3-9A0C-0305E82C3301")));

        const QString path = TestHome::makeDir(QStringLiteral("store")) + QStringLiteral("/nested/.quorvane/watchdogs.json");
        QVERIFY(WatchdogStore::save(*first, path));
        const auto reread = WatchdogStore::load(path, WatchdogScope::global);
        QCOMPARE(*reread, *first);
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(f.readAll());
        QVERIFY(text.contains(QStringLiteral("\"id\": \"3F2504E0-4F89-11D3-9A0C-0305E82C3301\"")));
        QVERIFY(text.contains(first->at(0).id.toString(QUuid::WithoutBraces).toUpper()));
        QCOMPARE(text.count(QStringLiteral("periodSeconds")), 1);
        QCOMPARE(text.count(QStringLiteral("responseText")), 1);
        QVERIFY(text.indexOf(QStringLiteral("\"id\"")) < text.indexOf(QStringLiteral("\"isEnabled\"")));
        QVERIFY(text.indexOf(QStringLiteral("\"response\"")) < text.indexOf(QStringLiteral("\"trigger\"")));
        QVERIFY(text.contains(QStringLiteral("\"periodSeconds\": 30")));
    }

    void defaults()
    {
        const QList<Watchdog> d = WatchdogStore::defaultGlobalWatchdogs();
        QCOMPARE(d.size(), 2);
        QCOMPARE(dump(d[0]), QStringLiteral("Auto-accept tools|off|needsAttention|autoAccept()"));
        QCOMPARE(dump(d[1]), QStringLiteral("Notify on finish|on|idleAfterWork|notify()"));
        QVERIFY(d[0].id != d[1].id);
        QVERIFY(WatchdogStore::globalPath().startsWith(TestHome::path() + QStringLiteral("/.config/quorvane")));
        QVERIFY(!WatchdogStore::load(TestHome::makeDir(QStringLiteral("none")) + QStringLiteral("/w.json"), WatchdogScope::global));
    }
};

QRVN_TEST(WatchdogStoreTest)
} // namespace TestFile_WatchdogStoreTest

#include "WatchdogStoreTest.moc"
