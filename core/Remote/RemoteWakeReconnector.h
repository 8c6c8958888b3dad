#pragma once
// Reconnects the remote tmux tabs whose link was lost, a few seconds after the computer
// wakes from sleep (the network comes back a moment after the wake). Tabs that ended for
// another reason stay as they are. Holds its tabs weakly.

#include <QList>
#include <QObject>
#include <QPointer>

class Session;
class WakeMonitor;

class RemoteWakeReconnector : public QObject
{
    Q_OBJECT
public:
    // Tests: a wake monitor of their own (none: the system's) and a delay in ms.
    explicit RemoteWakeReconnector(WakeMonitor *wake = nullptr, int delayMs = 4000, QObject *parent = nullptr);
    static RemoteWakeReconnector &shared();
    // The process's reconnector is a test's own until reset with nullptr.
    static void setShared(RemoteWakeReconnector *replacement);

    void track(Session *session);
    // Runs the connect routine of every tracked tab still open whose link ended as lost.
    void reconnectDropped();

private:
    QList<QPointer<Session>> m_sessions;
    WakeMonitor *m_wake;
    int m_delayMs;
    bool m_observing = false;
};
