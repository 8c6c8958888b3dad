/*
 * Checks how a child test run's text output becomes verdicts and how those verdicts are looked up
 * afterwards. The data-driven slot feeds sample Qt Test output to the parser and compares the
 * entry stored under one key. The other slot stores whole child runs through rememberChildRun and
 * reads them back with verdictFor, so its steps depend on order: each stored run replaces the one
 * before. It also changes the CI environment variable for a moment and puts it back.
 */
#include "TestRegistry.h"
#include "XHarness.h"

#include <QtTest>

namespace TestFile_XHarnessTest {
using Kind = XHarness::Verdict::Kind;

// The ordinary run reports, slot by slot, what the run under X did: a skip there is a
// skip here, not a pass; a failure of one row is that row's failure.
class XHarnessTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void childVerdicts_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("key");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("pass") << "PASS   : SomeXTest::pictured()\n" << "pictured" << Kind::passed << QString();
        // The message ends with its own line: the indented Loc line that follows must not become
        // part of the reason.
        QTest::newRow("skip keeps its reason")
            << "SKIP   : SomeXTest::withClaude() the agent tools are not installed\n   Loc: [x.cpp(12)]\n"
            << "withClaude" << Kind::skipped << "the agent tools are not installed";
        QTest::newRow("failure")
            << "FAIL!  : SomeXTest::clicks() 'XHarness::click(p)' returned FALSE. ()\n"
            << "clicks" << Kind::failed << "failed under X: 'XHarness::click(p)' returned FALSE. ()";
        // A data row's key is the slot, a slash and the row's tag, spaces included. The sibling
        // row's PASS must not decide this one's verdict.
        QTest::newRow("row of a data slot")
            << "PASS   : SomeXTest::shells(first run)\nSKIP   : SomeXTest::shells(returning owner) later\n"
            << "shells/returning owner" << Kind::skipped << "later";
        QTest::newRow("another class's line is not ours")
            << "PASS   : OtherXTest::pictured()\n" << "pictured" << Kind::failed << QString();
    }
    void childVerdicts()
    {
        QFETCH(QString, output);
        QFETCH(QString, key);
        QFETCH(Kind, kind);
        QFETCH(QString, message);
        const QHash<QString, XHarness::Verdict> verdicts = XHarness::parseVerdicts(QStringLiteral("SomeXTest"), output);
        // With no entry there is no verdict to compare, so only a row expecting a failure with an
        // empty message may end here, as the OtherXTest row does.
        if (!verdicts.contains(key)) {
            QCOMPARE(kind, Kind::failed);
            QVERIFY(message.isEmpty());
            return;
        }
        QCOMPARE(verdicts.value(key).kind, kind);
        QCOMPARE(verdicts.value(key).message, message);
    }

    // A slot the child never reported fails; without the X tools every slot skips, and a
    // CI machine fails the run instead.
    void missingVerdictsAndTools()
    {
        XHarness::ChildRun ran;
        ran.ran = true;
        ran.verdicts = XHarness::parseVerdicts(QStringLiteral("SomeXTest"), QStringLiteral("PASS   : SomeXTest::a()\n"));
        XHarness::rememberChildRun(ran);
        QCOMPARE(XHarness::verdictFor(QStringLiteral("a"), QString()).kind, Kind::passed);
        QCOMPARE(XHarness::verdictFor(QStringLiteral("b"), QString()).kind, Kind::failed);

        XHarness::ChildRun missing;
        missing.skipReason = QStringLiteral("Xvfb, openbox and xdotool are needed");
        XHarness::rememberChildRun(missing);
        QCOMPARE(XHarness::verdictFor(QStringLiteral("a"), QString()).kind, Kind::skipped);
        QCOMPARE(XHarness::verdictFor(QStringLiteral("a"), QString()).message, missing.skipReason);
        // Stores an empty run, so the made-up skip reason does not outlast this slot.
        XHarness::rememberChildRun({});

        const QByteArray ci = qgetenv("CI");
        // A null value means CI was not set at all, so it is unset again instead of being left as
        // an empty variable. The guard also runs when a QVERIFY below returns early.
        auto restore = qScopeGuard([ci] { ci.isNull() ? qunsetenv("CI") : qputenv("CI", ci); });
        qputenv("CI", "true");
        QVERIFY(XHarness::missingToolsFail());
        qunsetenv("CI");
        QVERIFY(!XHarness::missingToolsFail());
    }
};

QRVN_TEST(XHarnessTest)
} // namespace TestFile_XHarnessTest

#include "XHarnessTest.moc"
