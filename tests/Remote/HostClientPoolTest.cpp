#include "DiagProbe.h"
#include "PrivateSessionBus.h"
#include "RealHost.h"
#include "ScriptedRelay.h"
#include "TestRegistry.h"

#include "Platform/WakeMonitor.h"
#include "Remote/HostClientPool.h"
#include "Remote/RemoteHostStore.h"

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QPointer>
#include <QProcess>
#include <QtTest>

namespace TestFile_HostClientPoolTest {
namespace {
using State = HostClient::State;

// Hosts by id for one pool: a scripted relay, or a host that cannot be reached at all.
struct Hosts
{
    QMap<QUuid, ScriptedHost *> relays;
    QMap<QUuid, int> attempts;

    HostClientPool::Factory factory()
    {
        return [this](const QUuid &id) {
            ++attempts[id];
            if (ScriptedHost *relay = relays.value(id))
                return relay->transport();
            return HostTransportResult{nullptr, QStringLiteral("ssh: connect to host far port 22: Network is unreachable")};
        };
    }
};

const QJsonObject kHello{{"hello", QJsonObject{{"protocol", 1}}}};
}

// One client per host for every window of it, counted; reopened at acquire when it gave
// up, and a short while after the computer wakes.
class HostClientPoolTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void shareAndRelease()
    {
        ScriptedHost relay(kHello);
        Hosts hosts;
        const QUuid id = QUuid::createUuid();
        hosts.relays.insert(id, &relay);
        WakeMonitor wake(QDBusConnection(QStringLiteral("no-bus")));
        HostClientPool pool(hosts.factory(), {0.3}, 0, 5, &wake, 3000);

        HostClient *first = pool.acquire(id);
        HostClient *second = pool.acquire(id);
        QCOMPARE(first, second);
        QCOMPARE(pool.users(id), 2);
        QTRY_COMPARE_WITH_TIMEOUT(first->state(), State::connected, 10000);
        QCOMPARE(first->label(), id.toString(QUuid::WithoutBraces).toUpper().left(8));
        pool.release(id);
        QCOMPARE(first->state(), State::connected);
        QCOMPARE(pool.users(id), 1);
        QPointer<HostClient> gone(first);
        pool.release(id);
        QCOMPARE(first->state(), State::idle);
        QVERIFY(!pool.client(id));
        QTRY_VERIFY(!gone);
        QCOMPARE(hosts.attempts.value(id), 1);

        // A host never acquired: counted as none, nothing else.
        const QUuid stranger = QUuid::createUuid();
        pool.release(stranger);
        QCOMPARE(pool.users(stranger), 0);
        QVERIFY(!pool.client(stranger));
        pool.reconnect(stranger);

        // Acquiring afresh builds a new client, whose ids start over.
        HostClient *fresh = pool.acquire(id);
        QTRY_COMPARE_WITH_TIMEOUT(fresh->state(), State::connected, 10000);
        QCOMPARE(relay.received().last().value("id"), QJsonValue(1));
        pool.release(id);
    }

    // A client that gave up on a version mismatch is reopened by the next window; one
    // waiting for its retry is left to it.
    void acquireReopens()
    {
        ScriptedHost newer({{"hello", QJsonObject{{"protocol", 2}, {"min_protocol", 2}}}});
        Hosts hosts;
        const QUuid mismatched = QUuid::createUuid();
        const QUuid unreachable = QUuid::createUuid();
        hosts.relays.insert(mismatched, &newer);
        WakeMonitor wake(QDBusConnection(QStringLiteral("no-bus")));
        HostClientPool pool(hosts.factory(), {60}, 0, 5, &wake, 3000);

        HostClient *client = pool.acquire(mismatched);
        QTRY_COMPARE_WITH_TIMEOUT(client->state(), State::versionMismatch, 10000);
        pool.acquire(mismatched);
        QCOMPARE(client->state(), State::connecting);
        QTRY_COMPARE_WITH_TIMEOUT(client->state(), State::versionMismatch, 10000);
        QCOMPARE(newer.hellos(), 2);

        HostClient *down = pool.acquire(unreachable);
        QCOMPARE(down->state(), State::offline);
        QCOMPARE(down->stateText(), QStringLiteral("ssh: connect to host far port 22: Network is unreachable"));
        QCOMPARE(down->retryDelay(), 60.0);
        pool.acquire(unreachable);
        QCOMPARE(down->state(), State::offline);
        QCOMPARE(hosts.attempts.value(unreachable), 1);
        // The host updater's nudge opens at once.
        pool.reconnect(unreachable);
        QCOMPARE(hosts.attempts.value(unreachable), 2);
    }

    // logind's PrepareForSleep(false) on a private system bus: three seconds later every
    // pooled link that is not up opens again; a connected one is left alone.
    void wakeReopensOfflineLinks()
    {
        PrivateSessionBus bus;
        if (!bus.isRunning())
            QSKIP("dbus-daemon is not available");
        QDBusConnection login = bus.connect(QStringLiteral("logind"));
        QVERIFY(login.registerService(QStringLiteral("org.freedesktop.login1")));
        WakeMonitor wake(bus.connect(QStringLiteral("app")));
        QVERIFY(wake.isListening());

        ScriptedHost relay(kHello);
        Hosts hosts;
        const QUuid up = QUuid::createUuid();
        const QUuid down = QUuid::createUuid();
        hosts.relays.insert(up, &relay);
        HostClientPool pool(hosts.factory(), {60}, 0, 5, &wake, 3000);
        HostClient *connected = pool.acquire(up);
        HostClient *offline = pool.acquire(down);
        QTRY_COMPARE_WITH_TIMEOUT(connected->state(), State::connected, 10000);
        QCOMPARE(offline->state(), State::offline);

        QSignalSpy wakes(&wake, &WakeMonitor::didWake);
        QVERIFY(PrivateSessionBus::sendPrepareForSleep(login, true));
        QVERIFY(PrivateSessionBus::sendPrepareForSleep(login, false));
        QTRY_COMPARE(wakes.count(), 1);
        QElapsedTimer clock;
        clock.start();
        QTRY_COMPARE_WITH_TIMEOUT(hosts.attempts.value(down), 2, 6000);
        QVERIFY2(clock.elapsed() >= 2500, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(connected->state(), State::connected);
        QCOMPARE(hosts.attempts.value(up), 1);
        QCOMPARE(relay.hellos(), 1);
        pool.release(up);
        pool.release(down);
    }

    // Without a system bus nothing is ever reported, and that is said once.
    void wakeWithoutBus()
    {
        WakeMonitor wake(QDBusConnection(QStringLiteral("no-bus")));
        QVERIFY(!wake.isListening());
        QVERIFY(!DiagProbe::eventsOfKind(QStringLiteral("wake_monitor_unavailable")).isEmpty());
    }

    // The application's transports: the entry is read at every attempt, and an invalid
    // one never reaches ssh.
    void applicationTransports()
    {
        RemoteHost entry;
        entry.id = QUuid::createUuid();
        entry.name = QStringLiteral("box");
        entry.host = QStringLiteral("box.example");
        entry.user = QStringLiteral("dev");
        RemoteHostStore::shared().upsert(entry);
        HostTransportResult made = HostClientPool::makeTransport(entry.id);
        auto *ssh = dynamic_cast<SSHHostTransport *>(made.transport.get());
        QVERIFY2(ssh, qPrintable(made.error));
        QCOMPARE(ssh->arguments().last(), RemoteCommand::hostAttachCommand(entry.effectiveHostAppPath()));

        entry.host = QStringLiteral("-oProxyCommand=x");
        RemoteHostStore::shared().upsert(entry);
        made = HostClientPool::makeTransport(entry.id);
        QVERIFY(!made.transport);
        QCOMPARE(std::optional(made.error), entry.validationError());
        RemoteHostStore::shared().remove(entry.id);
    }

    // A process that quits holding a connected client of a real host ends: the shared
    // pool goes before the application's own teardown, which would leave the client's
    // write queue waiting for ever.
    void quitHoldingAClient()
    {
        RealHost host;
        QVERIFY2(host.start(), qPrintable(host.log()));
        QProcess held;
        held.setProcessEnvironment(host.environment());
        held.start(QStringLiteral(QRVN_HELD_CLIENT), QStringList());
        const bool ended = held.waitForFinished(30000);
        if (!ended) {
            held.kill();
            held.waitForFinished();
        }
        QVERIFY2(ended, "the process did not end");
        QCOMPARE(held.readAllStandardOutput(), QByteArray("connected\n"));
        QCOMPARE(held.exitStatus(), QProcess::NormalExit);
        QCOMPARE(held.exitCode(), 0);
        QVERIFY(host.stop());
    }
};

QRVN_TEST(HostClientPoolTest)
} // namespace TestFile_HostClientPoolTest

#include "HostClientPoolTest.moc"
