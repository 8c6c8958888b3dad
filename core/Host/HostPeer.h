#pragma once
// What the host pushes messages to: one connected client. The runtime and its parts keep
// clients weakly, keyed by the connection's identity (its address).

#include <QJsonObject>

class HostPeer
{
public:
    virtual ~HostPeer() = default;
    // Queues one message to the client; callable from any thread, never blocks on it.
    virtual void send(const QJsonObject &message) = 0;
};
