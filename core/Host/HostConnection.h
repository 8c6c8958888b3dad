#pragma once
// One accepted client of the host socket. Its own reader thread cuts and checks what
// arrives (HostRequestGate) and hands greetings and requests to its owner; everything it
// sends is serialised by the sender and written on its own serial queue, so a slow
// client never blocks the main thread or other clients. More than 16 MiB waiting to be
// written drops the client.

#include "Host/HostPeer.h"

#include <QJsonObject>
#include <QString>

#include <memory>
#include <optional>

class SerialQueue;

class HostConnection : public HostPeer, public std::enable_shared_from_this<HostConnection>
{
public:
    // What a connection needs of the server that accepted it; held weakly.
    class Owner
    {
    public:
        virtual ~Owner() = default;
        virtual bool tokenMatches(const std::optional<QString> &candidate) const = 0;
        // Called on the reader thread; the owner hops to the main thread itself.
        virtual void greet(const QJsonObject &hello, const std::shared_ptr<HostConnection> &connection) = 0;
        virtual void dispatch(const QJsonObject &request, const std::shared_ptr<HostConnection> &connection) = 0;
        // Main thread; after the descriptor is closed.
        virtual void connectionClosed(const std::shared_ptr<HostConnection> &connection) = 0;
    };

    // Bytes waiting to be written beyond which the client counts as not reading.
    static constexpr qint64 maxPendingBytes = qint64(16) << 20;

    HostConnection(int fd, std::weak_ptr<Owner> owner);
    ~HostConnection() override;
    HostConnection(const HostConnection &) = delete;
    HostConnection &operator=(const HostConnection &) = delete;

    // Runs on the connection's reader thread until the peer or the host ends it.
    void readLoop();
    void send(const QJsonObject &message) override;
    // The host is closing: shut the socket down unless that happened already.
    void shutdownSocket();

private:
    struct Wire;
    void finish();

    std::shared_ptr<Wire> m_wire;
    std::unique_ptr<SerialQueue> m_writeQueue;
    std::weak_ptr<Owner> m_owner;
};
