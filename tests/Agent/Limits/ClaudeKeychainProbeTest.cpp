/*
 * Checks the secret-store step of credential reading by starting the test executable from within
 * itself. The outer case builds a shell script for one keyring state and runs it inside a fresh
 * D-Bus session; the script ends by turning into the child case. The child makes the probe and
 * prints its result as key=value lines, which the outer case compares with the row's expectation.
 * Environment variables carry the item and the child marker inwards. Exit codes 90 to 92 mark a
 * set-up step that reported failure and lead to a skip instead of a failed test.
 */
#include "Agent/Limits/ClaudeCredentialsReader.h"
#include "Platform/TestHost.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <cstdio>

namespace TestFile_ClaudeKeychainProbeTest {
// The secret-store step of the Claude credentials against a real Secret Service:
// gnome-keyring under its own session bus, items stored with secret-tool. Each case runs
// this test executable again as a child inside that bus (childProbe), with the test
// host's refusal lifted there, as the keychain gate's own test does.
class ClaudeKeychainProbeTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The setup text is searched for the words "store" and "lock", so "store lock" runs both steps
    // and an empty text leaves an unlocked keyring without an item. The expected words must match
    // childProbe's kinds table.
    void secretStore_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("expected");
        QTest::newRow("an item stored with secret-tool is read") << "store" << "blob";
        QTest::newRow("a locked keyring is denied") << "store lock" << "denied";
        QTest::newRow("no item") << "" << "notFound";
        QTest::newRow("no session bus") << "nobus" << "notFound";
    }
    void secretStore()
    {
        QFETCH(QString, setup);
        QFETCH(QString, expected);
        for (const char *tool : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool", "dbus-send"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                QSKIP(qPrintable(QStringLiteral("%1 is not installed (scripts/install-deps.sh)").arg(tool)));
        }
        const QString base = TestHome::makeDir("keyring-" + QString(setup).replace(' ', '-'));
        QDir().mkpath(base + "/run");
        QFile::setPermissions(base + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QString script = QStringLiteral("eval \"$(printf pw | gnome-keyring-daemon --unlock --components=secrets)\" || exit 90\n");
        if (setup.contains("store"))
            script += "printf '%s' \"$ITEM\" | secret-tool store --label=claude service 'Claude Code-credentials' || exit 91\n";
        // Locking follows storing because the item has to be written while the collection is still
        // open.
        if (setup.contains("lock"))
            script += "dbus-send --session --dest=org.freedesktop.secrets --type=method_call /org/freedesktop/secrets "
                      "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login || exit 92\n";
        if (setup == "nobus")
            script += "unset DBUS_SESSION_BUS_ADDRESS\n";
        // exec puts the child in the shell's place, so its exit code is the one that arrives here.
        script += "exec \"$CHILD\" --class ClaudeKeychainProbeTest childProbe\n";

        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", base);
        env.insert("XDG_RUNTIME_DIR", base + "/run");
        // The daemon keeps its keyrings under XDG_DATA_HOME: one folder per case.
        env.insert("XDG_DATA_HOME", base + "/data");
        env.insert("CHILD", QCoreApplication::applicationFilePath());
        env.insert("ITEM", R"({"claudeAiOauth":{"accessToken":"kc-token"}})");
        env.insert("QRVN_KEYCHAIN_CHILD", "1");
        child.setProcessEnvironment(env);
        child.start("dbus-run-session", {"--", "sh", "-c", script});
        QVERIFY(child.waitForFinished(120000));
        const QString out = QString::fromUtf8(child.readAllStandardOutput());
        const QString err = QString::fromUtf8(child.readAllStandardError());
        if (child.exitCode() >= 90 && child.exitCode() <= 92)
            QSKIP(qPrintable("the keyring daemon could not be set up here: " + err.right(300)));
        QVERIFY2(out.contains("probe=" + expected + "\n"), qPrintable(out + err.right(600)));
        if (expected == "blob")
            QVERIFY2(out.contains("token-matches=1\n"), qPrintable(out));
        QVERIFY2(!err.contains("kc-token"), "the token reached a log line");
    }

    // It is an ordinary slot too, so a plain run of the class reaches it; the variable set by
    // secretStore tells the two situations apart.
    void childProbe()
    {
        if (!qEnvironmentVariableIsSet("QRVN_KEYCHAIN_CHILD"))
            QSKIP("runs only as the child of secretStore");
        TestHost::setActive(false);
        const ClaudeKeychainProbe probe = ClaudeCredentialsReader::probeKeychain();
        TestHost::setActive(true);
        // Indexed by the numeric value of probe.kind, so the order must follow the enumerators of
        // ClaudeKeychainProbe::Kind.
        const char *kinds[] = {"blob", "notFound", "denied"};
        std::printf("probe=%s\n", kinds[int(probe.kind)]);
        // The token itself is never printed; only whether it is the stored one.
        const auto credentials = ClaudeCredentialsReader::parse(probe.data);
        // Without parsed credentials the && stops before the token is read and the line says 0.
        std::printf("token-matches=%d\n", credentials && credentials->accessToken == "kc-token" ? 1 : 0);
        std::fflush(stdout);
    }
};

QRVN_TEST(ClaudeKeychainProbeTest)
} // namespace TestFile_ClaudeKeychainProbeTest

#include "ClaudeKeychainProbeTest.moc"
