/*
 * Runs KeychainGate::copyMatching against a real gnome-keyring on a session bus started just for
 * this run. initTestCase starts a shell under dbus-run-session, waits for its READY line and takes
 * from it two process ids and the bus address. The address goes into this process's environment
 * before SecretStore is first asked anything; the copyMatching rows then query the one stored
 * item, and cleanupTestCase ends both processes. Missing tools, or a keyring that does not come
 * up, lead to a skip instead of a failure.
 */
#include "Platform/SecretStore.h"
#include "Platform/TestHost.h"
#include "Security/KeychainGate.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QProcess>
#include <QtTest>

#include <csignal>

namespace TestFile_SecretServiceTest {
// The gate's success path against a real Secret Service: gnome-keyring on a private
// session bus of its own, holding one generic-password item stored by secret-tool.
// Queries are shaped as the callers' are: control keys beside the attributes.
class SecretServiceTest : public QObject
{
    Q_OBJECT
private:
    // A member because the process has to outlive initTestCase: the private bus lasts as long as
    // it runs.
    QProcess m_bus;
    // Pid of the shell, printed as $$. exec keeps the pid, so it later names the sleep. 0 means no
    // READY line was read.
    qint64 m_holderPid = 0;
    qint64 m_keyringPid = 0;
    // printf %s stores it without a trailing newline, so the bytes read back can be compared
    // exactly.
    const QByteArray m_secret = "{\"claudeAiOauth\":{\"accessToken\":\"t\"}}";

    // The flag is process-wide, so it is lowered for this one call. Doing it here, away from the
    // QCOMPAREs that return early on a mismatch, keeps a failed row from leaving it off.
    static KeychainGate::Outcome read(const QVariantMap &query, const QString &callsite)
    {
        // The gate refuses in test processes; this one talks to its own private keyring.
        TestHost::setActive(false);
        const KeychainGate::Outcome outcome = KeychainGate::copyMatching(query, callsite);
        TestHost::setActive(true);
        return outcome;
    }

private Q_SLOTS:
    void initTestCase()
    {
        for (const char *tool : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"}) {
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QSKIP(qPrintable(QString("%1 is not installed (scripts/install-deps.sh installs it)").arg(tool)));
        }
        // Cleared before the gate is first used, so a value inherited from the surrounding
        // environment does not reach it.
        qunsetenv("QRVN_NO_KEYCHAIN");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Handed over in the environment, so the quotes in the JSON need no escaping inside the
        // script.
        env.insert("SECRET", QString::fromUtf8(m_secret));
        m_bus.setProcessEnvironment(env);
        // The keyring runs in the foreground, so the test ends it itself; it is created
        // unlocked with a throw-away password. Once it owns its name on the bus the item
        // is stored, and the shell becomes a sleep that holds the bus until the test ends.
        const char *script =
            "printf test | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &"
            " keyring=$!;"
            " for i in $(seq 100); do"
            "   dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner"
            "     string:org.freedesktop.secrets 2>/dev/null | grep -q true && break; sleep 0.1;"
            " done;"
            " printf %s \"$SECRET\" | secret-tool store --label='Claude Code-credentials'"
            "   service 'Claude Code-credentials' account owner"
            " && echo \"READY $$ $keyring $DBUS_SESSION_BUS_ADDRESS\" && exec sleep 100000;"
            " kill $keyring";
        // dbus-run-session ends its bus when the shell it started ends, so stopping the sleep
        // later is enough to bring the whole process down.
        m_bus.start("dbus-run-session", {"--", "sh", "-c", script});
        // Longer than the script's own polling, 100 tries with 0.1 s between them. If storing
        // fails, the script kills the keyring and ends without printing, and the wait returns
        // false.
        if (!m_bus.waitForReadyRead(60000))
            QSKIP("the Secret Service could not be started on a private session bus here");
        // Four fields, as in "READY 4100 4102 unix:path=...": the word, the shell's pid, the
        // keyring's pid and the bus address, which holds no spaces.
        const QList<QByteArray> ready = m_bus.readLine().trimmed().split(' ');
        if (ready.size() != 4 || ready.at(0) != "READY")
            QSKIP("the Secret Service could not be started on a private session bus here");
        m_holderPid = ready.at(1).toLongLong();
        m_keyringPid = ready.at(2).toLongLong();
        // Must come before the check below, which would otherwise look at the session bus this
        // process inherited.
        qputenv("DBUS_SESSION_BUS_ADDRESS", ready.at(3));
        QVERIFY(SecretStore::isAvailable());
    }

    void cleanupTestCase()
    {
        // The keyring is a background process of its own and needs its own signal. The guards
        // matter: kill with pid 0 would signal the test's own process group.
        if (m_keyringPid > 0)
            ::kill(pid_t(m_keyringPid), SIGTERM);
        if (m_holderPid > 0)
            ::kill(pid_t(m_holderPid), SIGTERM);
        // Gives dbus-run-session time to wind down after its child has ended, and forces it only
        // after 30 seconds.
        if (!m_bus.waitForFinished(30000))
            m_bus.kill();
    }

    void copyMatching_data()
    {
        // "secret" and "attributes" say which of the outcome's two optional parts must be filled;
        // the other one must be empty.
        QTest::addColumn<QVariantMap>("query");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("secret");
        QTest::addColumn<bool>("attributes");
        const QString service = "Claude Code-credentials";
        QTest::newRow("the stamper's query: attributes, no data")
            << QVariantMap{{"class", "genp"}, {"service", service}, {"returnAttributes", true},
                           {"returnData", false}, {"matchLimit", "one"}}
            << int(SecretStore::success) << false << true;
        QTest::newRow("the credentials reader's query: data")
            << QVariantMap{{"class", "genp"}, {"service", service}, {"returnData", true}, {"matchLimit", "one"}}
            << int(SecretStore::success) << true << false;
        // No class and no matchLimit here: two attributes alone have to find the item.
        QTest::newRow("attribute and account")
            << QVariantMap{{"service", service}, {"account", "owner"}, {"returnData", true}}
            << int(SecretStore::success) << true << false;
        // A miss is told by the status, with both optional parts empty.
        QTest::newRow("no such item")
            << QVariantMap{{"class", "genp"}, {"service", "Nobody-credentials"}, {"returnData", true}, {"matchLimit", "one"}}
            << int(SecretStore::itemNotFound) << false << false;
    }
    void copyMatching()
    {
        QFETCH(QVariantMap, query);
        QFETCH(int, status);
        QFETCH(bool, secret);
        QFETCH(bool, attributes);
        // An hour of slack, because the item was stored in initTestCase, before this moment. It
        // still rules out an epoch date.
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-3600);
        const KeychainGate::Outcome outcome = read(query, "KeychainAuthTokenStamper.stamp");
        QCOMPARE(int(outcome.status), status);
        // Must precede the dereference below: on a mismatch QCOMPARE leaves the function, so an
        // empty optional is not read.
        QCOMPARE(outcome.result.has_value(), secret);
        if (secret)
            QCOMPARE(*outcome.result, m_secret);
        QCOMPARE(outcome.attributes.has_value(), attributes);
        if (attributes) {
            QCOMPARE(outcome.attributes->value("service").toString(), QString("Claude Code-credentials"));
            QCOMPARE(outcome.attributes->value("account").toString(), QString("owner"));
            const QDateTime created = outcome.attributes->value("creationDate").toDateTime();
            const QDateTime modified = outcome.attributes->value("modificationDate").toDateTime();
            QVERIFY(created.isValid() && created > before);
            // Equal is allowed, since the item is stored once and not changed afterwards.
            QVERIFY(modified.isValid() && modified >= created);
        }
    }
};

// The class is declared in a .cpp file, so its meta-object code comes in through the .moc include
// after the namespace.
QRVN_TEST(SecretServiceTest)
} // namespace TestFile_SecretServiceTest

#include "SecretServiceTest.moc"
