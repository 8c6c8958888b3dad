#pragma once
// A host link over a connected descriptor (the local host socket, or a socket pair in
// tests): one reader thread hands on every chunk as it arrives, one serial queue writes.
// The end is reported exactly once, without a reason unless the link's sign-in failed;
// the descriptors are closed only after the reader has seen it.

#include "Remote/HostTransport.h"

#include <memory>

class SerialQueue;

class FDHostTransport : public HostTransport
{
public:
    // Runs on the reader thread before anything is read or written, on the descriptor
    // (read and write the same); its text, when it has one, ends the link as the reason.
    using SignIn = std::function<std::optional<QString>(int fd)>;

    // Takes ownership of both descriptors (which may be the same).
    FDHostTransport(int readFD, int writeFD);
    // A link that signs in first: the wait for the other side is the reader's, never the
    // caller's, and writes queued meanwhile go out after it.
    FDHostTransport(int fd, SignIn signIn);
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
