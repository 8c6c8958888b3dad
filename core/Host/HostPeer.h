#pragma once
// What the host pushes messages to: one connected client. The runtime and its parts keep
// clients weakly, keyed by the connection's identity (its address).

#include <QJsonObject>

#include <functional>

class HostPeer
{
public:
    virtual ~HostPeer() = default;
    // Queues one message to the client; callable from any thread, never blocks on it.
    virtual void send(const QJsonObject &message) = 0;
    // True while so much waits unsent that terminal output should be held back from this
    // client (it gets a fresh snapshot instead once it has caught up).
    virtual bool isBacklogged() const { return false; }
    // Runs `resume` once on the main thread when a backlogged client has caught up; never
    // when the client goes away first.
    virtual void whenCaughtUp(std::function<void()> resume) { resume(); }
};
