#pragma once
// The host's central object as the socket server sees it: it answers greeted clients'
// requests on the main thread and keeps the greeted clients. It answers "ping" and
// "host.stop" itself; every other operation is unknown to it.

#include "Host/HostError.h"
#include "Host/HostPeer.h"

#include <QHash>
#include <QList>
#include <QObject>

#include <functional>
#include <memory>

class HostRuntime : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Main thread only. `args` is the whole request, "op" and "id" included.
    virtual HostAnswer handle(const QString &op, const QJsonObject &args, const std::shared_ptr<HostPeer> &client);

    // A greeted client; kept weakly, keyed by its identity.
    void registerClient(const std::shared_ptr<HostPeer> &client);
    // Removes this client, even once it has gone; a newer client that took its address
    // stays.
    void unregister(const std::weak_ptr<HostPeer> &client);
    // The registered clients still alive.
    QList<std::shared_ptr<HostPeer>> clients() const;

    // Called on the main thread 0.2 s after a "host.stop" reply, with the requester's
    // text; unset, "host.stop" is refused.
    std::function<void(const QString &requester)> onStopRequested;

private:
    QHash<const HostPeer *, std::weak_ptr<HostPeer>> m_clients;
};
