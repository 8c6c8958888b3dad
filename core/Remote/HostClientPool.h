#pragma once
// One shared, counted host client per host id. The pool builds each client's transport at
// every attempt from the host's entry as it is then (an edited entry counts from the next
// reconnect): this computer's host over its local socket, every other host over ssh.
// A wake from sleep reopens every pooled link that is not up, three seconds later.

#include "Remote/HostClient.h"

#include <QHash>
#include <QObject>
#include <QUuid>

#include <functional>

class WakeMonitor;

class HostClientPool : public QObject
{
    Q_OBJECT
public:
    // The transport for one attempt at a host.
    using Factory = std::function<HostTransportResult(const QUuid &hostID)>;

    static HostClientPool &shared();
    // The default factory, the system's wake monitor.
    HostClientPool(QObject *parent = nullptr);
    // Tests: another factory, timings and wake monitor (none: the system's).
    HostClientPool(Factory factory, const QList<double> &backoff, double pingInterval, double requestTimeout,
                   WakeMonitor *wake, int wakeDelayMs, QObject *parent = nullptr);
    ~HostClientPool() override;

    // The host's client, made on first use; one more user; the link wanted and opening.
    HostClient *acquire(const QUuid &hostID);
    // One user less; the last one's release drops and disconnects the client.
    void release(const QUuid &hostID);
    // reconnectNow() on the host's pooled client, when it has one.
    void reconnect(const QUuid &hostID);
    HostClient *client(const QUuid &hostID) const { return m_clients.value(hostID); }
    int users(const QUuid &hostID) const { return m_users.value(hostID); }

    // The transport the application uses for a host: the local socket for this
    // computer's id, else ssh with the saved entry.
    static HostTransportResult makeTransport(const QUuid &hostID);

private:
    void observeWake();

    Factory m_factory;
    QList<double> m_backoff;
    double m_pingInterval;
    double m_requestTimeout;
    WakeMonitor *m_wake = nullptr;
    int m_wakeDelayMs;
    bool m_observingWake = false;
    QHash<QUuid, HostClient *> m_clients;
    QHash<QUuid, int> m_users;
};
