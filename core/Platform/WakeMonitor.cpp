/*
 * Turns logind's PrepareForSleep signal into didWake(). The constructor subscribes once and
 * reports the reason when that fails; it is not tried again, so isListening() keeps its first
 * answer.
 */
#include "Platform/WakeMonitor.h"

#include "Platform/PlatformReport.h"

#include <QCoreApplication>
#include <QDBusError>

namespace {
const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");
}

WakeMonitor::WakeMonitor(std::optional<QDBusConnection> bus, QObject *parent)
    : QObject(parent)
    , m_bus(bus.value_or(QDBusConnection::systemBus()))
{
    // SLOT() names the slot as text: renaming it or changing its parameter still compiles and
    // fails only at run time, as a refused connection.
    if (m_bus.isConnected())
        m_listening = m_bus.connect(kLogindService, kLogindPath, kLogindManager, QStringLiteral("PrepareForSleep"), this,
                                    SLOT(onPrepareForSleep(bool)));
    if (!m_listening) {
        const QString why = m_bus.isConnected() ? m_bus.lastError().message() : QStringLiteral("no D-Bus system bus");
        PlatformReport::failure(QStringLiteral("wake_monitor_unavailable"), QStringLiteral("WakeMonitor"),
                                QStringLiteral("waking from sleep is not noticed: ") + why);
    }
}

WakeMonitor &WakeMonitor::shared()
{
    // Parented to the application so it goes with it; the bus connection outlives it.
    static WakeMonitor *monitor = new WakeMonitor(std::nullopt, QCoreApplication::instance());
    return *monitor;
}

void WakeMonitor::onPrepareForSleep(bool sleeping)
{
    // logind sends true before the computer sleeps and false after it resumes.
    if (!sleeping)
        Q_EMIT didWake();
}

#include "moc_WakeMonitor.cpp"
