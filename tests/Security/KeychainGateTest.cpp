/*
 * Checks the gate in front of stored secrets: when it refuses a read, and what a refused or an
 * allowed read returns and writes to stderr. isBlocked tests the decision alone on values passed
 * in, while refusals and allowedReads make a real call through readWith. That helper changes the
 * test mode and environment of the whole process around one read, so reads must not overlap. No
 * session bus is available, so an allowed read ends in "not found".
 */
#include "Platform/SecretStore.h"
#include "Platform/TestHost.h"
#include "Security/KeychainGate.h"
#include "StderrCapture.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_KeychainGateTest {
// The allowed read's system-log line is mirrored to stderr with this set.
static const bool g_logToStderr = [] {
    // Runs while statics are initialised, so the variable is set before any test body reads
    // through the gate.
    qputenv("QRVN_LOG_STDERR", "1");
    return true;
}();

namespace {
// Compared with the whole of stderr, final newline included, so a refused read may print nothing
// else.
const QString kRefusal = QStringLiteral(
    "🔒 [KeychainGate] blocked SecItemCopyMatching from ClaudeCredentialsReader.probeKeychain"
    " — tests must never reach the real Keychain\n");

// Runs one read with test mode and QRVN_NO_KEYCHAIN as given, with no session bus, and
// returns the outcome and what went to stderr.
std::pair<KeychainGate::Outcome, QString> readWith(bool testMode, const std::optional<QByteArray> &noKeychain)
{
    // The test process may itself be in test mode, which would refuse the reads that should be
    // allowed; the old value is put back at the end.
    const bool wasActive = TestHost::isActive();
    TestHost::setActive(testMode);
    if (noKeychain)
        qputenv("QRVN_NO_KEYCHAIN", *noKeychain);
    else
        qunsetenv("QRVN_NO_KEYCHAIN");
    // Starts after the setup and is read before restore(), so the text covers the one call.
    StderrCapture capture;
    const auto outcome = KeychainGate::copyMatching({{"service", "Claude Code-credentials"}},
                                                    "ClaudeCredentialsReader.probeKeychain");
    const QString text = capture.text();
    capture.restore();
    qunsetenv("QRVN_NO_KEYCHAIN");
    TestHost::setActive(wasActive);
    return {outcome, text};
}
}

class KeychainGateTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // No session bus: the store behind the gate answers "not found" without D-Bus.
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        // Guards what allowedReads rests on: if a store were reachable the run would stop here,
        // before a read could get to it.
        QVERIFY(!SecretStore::isAvailable());
    }

    void isBlocked_data()
    {
        QTest::addColumn<QStringList>("env"); // NAME=value
        QTest::addColumn<bool>("testFramework");
        QTest::addColumn<bool>("blocked");
        QTest::newRow("plain process") << QStringList{"HOME=/h"} << false << false;
        QTest::newRow("test framework loaded") << QStringList{} << true << true;
        // For this variable being present is enough, even with an empty value.
        QTest::newRow("test configuration in env, empty") << QStringList{"XCTestConfigurationFilePath="} << false << true;
        QTest::newRow("QRVN_NO_KEYCHAIN=1") << QStringList{"QRVN_NO_KEYCHAIN=1"} << false << true;
        QTest::newRow("QRVN_NO_KEYCHAIN=0") << QStringList{"QRVN_NO_KEYCHAIN=0"} << false << false;
        QTest::newRow("QRVN_NO_KEYCHAIN=true") << QStringList{"QRVN_NO_KEYCHAIN=true"} << false << false;
        QTest::newRow("QRVN_NO_KEYCHAIN empty") << QStringList{"QRVN_NO_KEYCHAIN="} << false << false;
        // Only the exact value "1" blocks; the value is not trimmed, so "1 " counts as something
        // else, just like "true" or "0".
        QTest::newRow("QRVN_NO_KEYCHAIN=1 and a blank") << QStringList{"QRVN_NO_KEYCHAIN=1 "} << false << false;
    }
    void isBlocked()
    {
        QFETCH(QStringList, env);
        QFETCH(bool, testFramework);
        QFETCH(bool, blocked);
        QMap<QString, QString> map;
        // Takes everything after the first '=', so "QRVN_NO_KEYCHAIN=" becomes a key with an empty
        // value and not a missing key, and the blank in "1 " is kept.
        for (const QString &e : env)
            map.insert(e.section('=', 0, 0), e.section('=', 1));
        QCOMPARE(KeychainGate::isBlocked(map, testFramework), blocked);
    }

    void refusals_data()
    {
        QTest::addColumn<bool>("testMode");
        QTest::addColumn<QByteArray>("noKeychain"); // null: unset
        QTest::newRow("inside the test host") << true << QByteArray();
        QTest::newRow("QRVN_NO_KEYCHAIN=1") << false << QByteArray("1");
    }
    void refusals()
    {
        QFETCH(bool, testMode);
        QFETCH(QByteArray, noKeychain);
        const auto [outcome, err] = readWith(testMode, noKeychain.isNull() ? std::nullopt : std::optional(noKeychain));
        QCOMPARE(err, kRefusal);
        QVERIFY(outcome.status != SecretStore::success);
        QVERIFY(!outcome.result);
    }

    // An allowed read names its caller once in the system log and hands back the
    // store's own answer: "not found" where no Secret Service runs.
    void allowedReads_data()
    {
        QTest::addColumn<QByteArray>("noKeychain");
        QTest::newRow("unset") << QByteArray();
        QTest::newRow("0") << QByteArray("0");
        QTest::newRow("true") << QByteArray("true");
        // Empty but not null, so readWith sets the variable to an empty value, whereas the "unset"
        // row removes it.
        QTest::newRow("empty") << QByteArray("");
    }
    void allowedReads()
    {
        QFETCH(QByteArray, noKeychain);
        const auto [outcome, err] = readWith(false, noKeychain.isNull() ? std::nullopt : std::optional(noKeychain));
        QVERIFY2(!err.contains("blocked"), qPrintable(err));
        // Counted as a part of the text, since the mirrored log line may carry more around it.
        QCOMPARE(err.count("[KeychainGate] SecItemCopyMatching from ClaudeCredentialsReader.probeKeychain"), 1);
        QCOMPARE(outcome.status, SecretStore::itemNotFound);
        QVERIFY(!outcome.result);
    }
};

QRVN_TEST(KeychainGateTest)
} // namespace TestFile_KeychainGateTest

#include "KeychainGateTest.moc"
