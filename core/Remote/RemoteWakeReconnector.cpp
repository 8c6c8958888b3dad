#include "Remote/RemoteWakeReconnector.h"

#include "Platform/WakeMonitor.h"
#include "Session.h"
#include "SessionManager.h"

#include <QCoreApplication>
#include <QTimer>

namespace {
RemoteWakeReconnector *&replacementSlot()
{
    static RemoteWakeReconnector *replacement = nullptr;
    return replacement;
}
}

RemoteWakeReconnector::RemoteWakeReconnector(WakeMonitor *wake, int delayMs, QObject *parent)
    : QObject(parent)
    , m_wake(wake)
    , m_delayMs(delayMs)
{
}

RemoteWakeReconnector &RemoteWakeReconnector::shared()
{
    if (RemoteWakeReconnector *replacement = replacementSlot())
        return *replacement;
    static RemoteWakeReconnector *instance = new RemoteWakeReconnector(nullptr, 4000, QCoreApplication::instance());
    return *instance;
}

void RemoteWakeReconnector::setShared(RemoteWakeReconnector *replacement)
{
    replacementSlot() = replacement;
}

void RemoteWakeReconnector::track(Session *session)
{
    m_sessions.removeAll(nullptr);
    if (!m_sessions.contains(session))
        m_sessions.append(session);
    if (m_observing)
        return;
    m_observing = true;
    WakeMonitor *wake = m_wake ? m_wake : &WakeMonitor::shared();
    connect(wake, &WakeMonitor::didWake, this, [this] {
        // The host-mode pool reopens its links after 3 s; tabs wait a little longer.
        QTimer::singleShot(m_delayMs, this, [this] { reconnectDropped(); });
    });
}

void RemoteWakeReconnector::reconnectDropped()
{
    const QList<QPointer<Session>> sessions = m_sessions;
    for (const QPointer<Session> &session : sessions) {
        if (!session || !session->remote())
            continue;
        const RemoteLinkState link = session->remoteLink();
        if (link != RemoteLinkState::disconnected(RemoteExit::connectionLost()))
            continue;
        auto *manager = qobject_cast<SessionManager *>(session->manager());
        if (!manager || !manager->sessions().contains(session.data()))
            continue;
        if (session->remote() && session->isRemoteDisconnected() && session->reconnectRemote())
            session->reconnectRemote()();
    }
}

#include "moc_RemoteWakeReconnector.cpp"
