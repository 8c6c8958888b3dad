/*
 * Runs a dbus-daemon from a configuration written into the test's folder and hands out connections
 * to the address it prints. FakeNotificationService takes the desktop's notification name on such
 * a connection, keeps the calls it accepts and sends clicks back as signals, while
 * LauncherListener collects launcher updates. The bus must be running before either is given a
 * connection to it.
 */
#include "PrivateSessionBus.h"

#include "TestHome.h"

#include <QDBusMessage>
#include <QFile>
#include <QUuid>

PrivateSessionBus::PrivateSessionBus()
{
    const QString dir = TestHome::makeDir(QStringLiteral("dbus"));
    m_configPath = dir + QStringLiteral("/bus.conf");
    QFile config(m_configPath);
    // Each early return leaves m_address empty, which is how isRunning() reports the failure.
    if (!config.open(QIODevice::WriteOnly))
        return;
    config.write(QStringLiteral(
                     "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                     " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                     "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                     "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                     .arg(dir)
                     .toUtf8());
    // Closing flushes the file, so the daemon started next reads it whole.
    config.close();
    // The address is printed on descriptor 1, where QProcess can read it. Without --nofork the
    // daemon could detach and the destructor would no longer hold its process.
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--config-file=") + m_configPath, QStringLiteral("--print-address=1"),
                    QStringLiteral("--nofork"), QStringLiteral("--nopidfile")});
    if (!m_daemon.waitForStarted(10000))
        return;
    // Waits for a full line. If the daemon exits or stays silent for 20 seconds the loop ends and
    // readLine() finds nothing.
    while (!m_daemon.canReadLine() && m_daemon.waitForReadyRead(20000)) {
    }
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
}

PrivateSessionBus::~PrivateSessionBus()
{
    // Asks first and kills after 5 seconds; the last wait collects the killed process before
    // QProcess is destroyed.
    m_daemon.terminate();
    if (!m_daemon.waitForFinished(5000))
        m_daemon.kill();
    m_daemon.waitForFinished(5000);
}

QDBusConnection PrivateSessionBus::connect(const QString &name) const
{
    // Qt returns the existing connection when a name is used again, so the UUID makes each call
    // open a new one.
    return QDBusConnection::connectToBus(m_address, name + QLatin1Char('-') + QUuid::createUuid().toString());
}

FakeNotificationService::FakeNotificationService(const QDBusConnection &bus)
    : m_bus(bus)
{
    // The object is exported before the name is claimed, so a client that sees the name finds the
    // object there. If the export fails, the name is not requested.
    m_registered = m_bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                        QDBusConnection::ExportAllSlots)
                   && m_bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
}

uint FakeNotificationService::Notify(const QString &appName, uint replacesId, const QString &, const QString &summary,
                                     const QString &body, const QStringList &actions, const QVariantMap &hints, int,
                                     const QDBusMessage &message)
{
    if (!failWith.isEmpty()) {
        // A delayed reply keeps Qt from answering with the return value, so the caller gets the
        // error and never sees the 0. The failed call is not added to calls.
        message.setDelayedReply(true);
        m_bus.send(message.createErrorReply(failWith, QStringLiteral("scripted failure")));
        return 0;
    }
    // A replacement keeps its id and leaves the counter alone: a first notice gets 1, one
    // replacing it gets 1 again, and the next new one gets 2.
    const uint id = replacesId != 0 ? replacesId : m_nextId++;
    calls.append({appName, replacesId, summary, body, actions, hints, id});
    return id;
}

QStringList FakeNotificationService::GetCapabilities()
{
    return capabilities;
}

void FakeNotificationService::CloseNotification(uint)
{
}

void FakeNotificationService::click(uint id)
{
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                     QStringLiteral("org.freedesktop.Notifications"),
                                                     QStringLiteral("ActionInvoked"));
    // "default" is the action key for a click on the notice itself. The id is not checked against
    // calls.
    signal << id << QStringLiteral("default");
    m_bus.send(signal);
}

LauncherListener::LauncherListener(const QDBusConnection &bus)
    : m_bus(bus)
{
    // The empty service and path match any sender and any object, since each application sends
    // this signal from its own.
    m_bus.connect(QString(), QString(), QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"),
                  this, SLOT(onUpdate(QString, QVariantMap)));
}

void LauncherListener::onUpdate(const QString &appUri, const QVariantMap &properties)
{
    updates.append({appUri, properties});
}

// The result tells whether the signal was queued for sending, not whether anyone received it.
bool PrivateSessionBus::sendPrepareForSleep(const QDBusConnection &login, bool sleeping)
{
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                     QStringLiteral("org.freedesktop.login1.Manager"),
                                                     QStringLiteral("PrepareForSleep"));
    signal << sleeping;
    return login.send(signal);
}
