#pragma once
// A byte link to a host-mode process: received bytes in whatever chunks they come, whole
// messages written in order, and the end reported once with an optional reason. It knows
// nothing of the protocol it carries.

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class HostTransport
{
public:
    using DataHandler = std::function<void(const QByteArray &chunk)>;
    using CloseHandler = std::function<void(const std::optional<QString> &reason)>;

    virtual ~HostTransport() = default;
    // Begins delivering; both handlers may run on any thread. A launch that fails is
    // answered with its reason and nothing is reported afterwards.
    virtual std::optional<QString> start(DataHandler onData, CloseHandler onClose) = 0;
    // Queues bytes for sending; never blocks and never reports an error (a broken link
    // shows up as its end).
    virtual void write(const QByteArray &data) = 0;
    // Ends the link from this side; its end may still be reported afterwards.
    virtual void close() = 0;
};

// A transport, or why none could be made.
struct HostTransportResult
{
    std::unique_ptr<HostTransport> transport;
    QString error;
};
