#pragma once
// Tells when the computer has woken from sleep: logind's PrepareForSleep(false) on the
// system bus. Without a system bus (a container, a bare session) no wake is ever
// reported, and that is said once through the platform report.

#include <QDBusConnection>
#include <QObject>

#include <optional>

class WakeMonitor : public QObject
{
    Q_OBJECT
public:
    // The system bus unless another connection is given (a test's private bus).
    explicit WakeMonitor(std::optional<QDBusConnection> bus = std::nullopt, QObject *parent = nullptr);
    // The process's monitor, made on first use on the main thread.
    static WakeMonitor &shared();
    bool isListening() const { return m_listening; }

Q_SIGNALS:
    // On the thread the monitor lives on, after the computer came back from sleep.
    void didWake();

private Q_SLOTS:
    void onPrepareForSleep(bool sleeping);

private:
    QDBusConnection m_bus;
    bool m_listening = false;
};
