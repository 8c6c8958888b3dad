#include "PrivateSessionBus.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include "Host/FileLock.h"
#include "Host/HostAppDelegate.h"
#include "Host/HostInstanceLock.h"
#include "NotificationManager.h"
#include "Orchestration/OrchestrationHosts.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QtTest>

#include <csignal>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TestFile_HostDelegateTest {
namespace {
// logind as the host sees it on the system bus: it grants inhibitors and announces the
// end of the machine's or a login session's life.
class StandInLogind : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    QStringList inhibits; // "what|who|why|mode"
    // Stays -1 until Inhibit() has made a pipe; the destructor and inhibitorHeld() rely on that.
    int heldEnd = -1; // our end of the granted inhibitor's pipe

    explicit StandInLogind(const QDBusConnection &bus) : m_bus(bus)
    {
        // The object comes before the service name, so a caller that sees the name finds the
        // object in place.
        m_registered = m_bus.registerObject("/org/freedesktop/login1", this, QDBusConnection::ExportAllSlots)
                       && m_bus.registerService("org.freedesktop.login1");
    }
    ~StandInLogind() override
    {
        if (heldEnd >= 0)
            ::close(heldEnd);
    }
    bool isRegistered() const { return m_registered; }
    // True while some process still has the inhibitor's read end open.
    bool inhibitorHeld() const
    {
        // A pipe's write end reports POLLERR once no read end is open, so its absence means the
        // grant is still held. The timeout of 0 makes this a snapshot.
        pollfd p{heldEnd, POLLOUT, 0};
        return heldEnd >= 0 && ::poll(&p, 1, 0) >= 0 && !(p.revents & POLLERR);
    }
    void emitSignal(const QString &name, const QVariantList &arguments)
    {
        QDBusMessage message
            = QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", name);
        message.setArguments(arguments);
        m_bus.send(message);
    }

public Q_SLOTS:
    QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &who, const QString &why, const QString &mode)
    {
        inhibits << what + "|" + who + "|" + why + "|" + mode;
        int fds[2];
        if (::pipe(fds) != 0)
            return {};
        heldEnd = fds[1];
        // The constructor duplicates fds[0], so the original must be closed: left open, it would
        // keep a read end alive here and inhibitorHeld() could not turn false.
        QDBusUnixFileDescriptor granted(fds[0]); // a copy goes to the caller
        ::close(fds[0]);
        return granted;
    }

private:
    QDBusConnection m_bus;
    bool m_registered = false;
};
} // namespace

class HostDelegateTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        m_runtimeDir = TestHome::makeDir("delegate-run");
        ::chmod(QFile::encodeName(m_runtimeDir).constData(), 0700);
        m_savedRuntimeDir = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", m_runtimeDir.toUtf8());
        // Makes the "7" row of the test data the host's own session and the "8" row a foreign one.
        qputenv("XDG_SESSION_ID", "7");
    }
    void cleanup()
    {
        qputenv("XDG_RUNTIME_DIR", m_savedRuntimeDir);
        qunsetenv("XDG_SESSION_ID");
        // The delegate made itself this process's owner of these.
        NotificationManager::setOwnerNoticeSink({});
        OrchestrationHosts::setHeadless({});
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGHUP, SIG_DFL);
    }

    // A quit request is refused until logind says the machine or the owner's login
    // session is ending; then it stops the host with 75.
    void quitHonouredOnlyWhenTheSessionEnds_data()
    {
        QTest::addColumn<QString>("signal");
        QTest::addColumn<QVariantList>("arguments");
        QTest::addColumn<bool>("honoured");
        QTest::newRow("shutdown starting") << "PrepareForShutdown" << QVariantList{true} << true;
        QTest::newRow("shutdown cancelled") << "PrepareForShutdown" << QVariantList{false} << false;
        // In the object path the character 7 is escaped as its hex code, 0x37, hence "_37".
        QTest::newRow("own session removed")
            << "SessionRemoved" << QVariantList{"7", QVariant::fromValue(QDBusObjectPath("/org/freedesktop/login1/session/_37"))}
            << true;
        QTest::newRow("another session removed")
            << "SessionRemoved" << QVariantList{"8", QVariant::fromValue(QDBusObjectPath("/org/freedesktop/login1/session/_38"))}
            << false;
    }
    void quitHonouredOnlyWhenTheSessionEnds()
    {
        QFETCH(QString, signal);
        QFETCH(QVariantList, arguments);
        QFETCH(bool, honoured);
        PrivateSessionBus bus;
        QVERIFY(bus.isRunning());
        StandInLogind logind(bus.connect("login1"));
        QVERIFY(logind.isRegistered());

        const QString configDir = TestHome::makeDir("delegate-config");
        const QString lockPath = configDir + "/host.lock";
        std::unique_ptr<FileLock> lock = FileLock::acquire(lockPath, "host pid 1", false);
        QVERIFY(lock);
        QList<std::pair<int, QString>> exits;
        // The callback records the exit instead of ending the process, so the test can go on to
        // inspect the state after it.
        auto delegate = std::make_unique<HostAppDelegate>(
            configDir, std::move(lock),
            HostAppDelegate::Options{[&](int status, const QString &reason) { exits << std::pair{status, reason}; },
                                     bus.connect("host"), false});
        delegate->start();
        QTRY_VERIFY_WITH_TIMEOUT(delegate->holdsSleepInhibitor(), 5000);
        QCOMPARE(logind.inhibits,
                 QStringList{"sleep:idle|Quorvane host|Quorvane host runs agents unattended|block"});
        QVERIFY(logind.inhibitorHeld());
        const QString socket = m_runtimeDir + "/quorvane/host.sock";
        QVERIFY(QFileInfo::exists(socket));

        // What quit() delivers on the main thread.
        QEvent quit(QEvent::Quit);
        // sendEvent() returns after the event was handled, so the next checks already see the
        // refusal.
        QVERIFY(QCoreApplication::sendEvent(QCoreApplication::instance(), &quit));
        QVERIFY(exits.isEmpty());
        QVERIFY(QFileInfo::exists(socket));

        logind.emitSignal(signal, arguments);
        // A signal that should change nothing gives no condition to wait for, so those rows allow
        // it 300 ms to arrive.
        if (honoured)
            QTRY_VERIFY_WITH_TIMEOUT(delegate->powerOffObserved(), 5000);
        else
            QTest::qWait(300);
        QCOMPARE(delegate->powerOffObserved(), honoured);
        QEvent again(QEvent::Quit);
        QCoreApplication::sendEvent(QCoreApplication::instance(), &again);
        if (!honoured) {
            QVERIFY(exits.isEmpty());
            QVERIFY(HostInstanceLock::isHostRunning(configDir));
            return;
        }
        // Exactly one entry: the first, refused quit must have left none.
        QCOMPARE(exits, (QList<std::pair<int, QString>>{{75, "stopped"}}));
        QVERIFY(!QFileInfo::exists(socket));
        QVERIFY(!HostInstanceLock::isHostRunning(configDir));
        // The inhibitor stays until the process itself ends.
        QVERIFY(logind.inhibitorHeld());
        // Drops the delegate's copy of the read end, after which the poll reports POLLERR.
        delegate.reset();
        QVERIFY(!logind.inhibitorHeld());
    }

private:
    QString m_runtimeDir;
    QByteArray m_savedRuntimeDir;
};

QRVN_TEST(HostDelegateTest)
} // namespace TestFile_HostDelegateTest

#include "HostDelegateTest.moc"
