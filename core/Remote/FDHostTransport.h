#pragma once
// A host link over a connected descriptor (the local host socket, or a socket pair in
// tests): one reader thread hands on every chunk as it arrives, one serial queue writes.
// The end is reported exactly once, always without a reason; the descriptors are closed
// only after the reader has seen it.

#include "Remote/HostTransport.h"

#include <memory>

class SerialQueue;

class FDHostTransport : public HostTransport
{
public:
    // Takes ownership of both descriptors (which may be the same).
    FDHostTransport(int readFD, int writeFD);
    ~FDHostTransport() override;

    std::optional<QString> start(DataHandler onData, CloseHandler onClose) override;
    void write(const QByteArray &data) override;
    void close() override;

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<SerialQueue> m_writeQueue;
    bool m_started = false;
};
