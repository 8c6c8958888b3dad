#include "Remote/FDHostTransport.h"

#include "Platform/DescriptorWrite.h"
#include "Platform/SerialQueue.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

// What the reader thread, the write queue and the transport share. The queue belongs to
// the transport: once it is gone (`queue` null), the reader closes the descriptors itself.
struct FDHostTransport::Shared
{
    int readFD = -1;
    int writeFD = -1;
    std::mutex lock;
    bool closed = false;
    bool closeFired = false;
    CloseHandler onClose;
    SerialQueue *queue = nullptr;
    SignIn signIn;
    // Writes wait behind the sign-in: set (under `lock`) when it is over, or by the end.
    bool signedIn = true;
    std::condition_variable settled;
    // The reader thread outlives the transport. Its hand-overs run under deliveryLock
    // while `delivering`, which the transport's end clears: none runs once the owner is
    // gone, as one racing the application's teardown at quit crashed it. Recursive, as a
    // hand-over may end the transport itself.
    std::recursive_mutex deliveryLock;
    bool delivering = true;

    template<typename Handler, typename... Args>
    void deliver(const Handler &handler, Args &&...args)
    {
        std::lock_guard guard(deliveryLock);
        if (delivering && handler)
            handler(std::forward<Args>(args)...);
    }

    void shutDownBoth()
    {
        ::shutdown(readFD, SHUT_RDWR);
        if (writeFD != readFD)
            ::shutdown(writeFD, SHUT_RDWR);
    }

    void closeDescriptors() const
    {
        ::close(readFD);
        if (writeFD != readFD)
            ::close(writeFD);
    }

    void finish(const std::optional<QString> &reason = std::nullopt)
    {
        CloseHandler handler;
        {
            std::lock_guard guard(lock);
            if (closeFired)
                return;
            closed = true;
            closeFired = true;
            settled.notify_all();
            handler = std::move(onClose);
            onClose = nullptr;
            const int r = readFD;
            const int w = writeFD;
            // Behind any write already queued, so no write meets a closed (or reused) descriptor.
            if (queue) {
                queue->async([r, w] {
                    ::close(r);
                    if (w != r)
                        ::close(w);
                });
            } else {
                closeDescriptors();
            }
        }
        deliver(handler, reason);
    }

    // On the reader thread: false when the sign-in failed and the link has ended.
    bool runSignIn()
    {
        if (!signIn)
            return true;
        const std::optional<QString> failure = signIn(readFD);
        {
            std::lock_guard guard(lock);
            signedIn = !failure;
            settled.notify_all();
        }
        if (!failure)
            return true;
        finish(failure);
        return false;
    }
};

FDHostTransport::FDHostTransport(int readFD, int writeFD)
    : m_shared(std::make_shared<Shared>())
    , m_writeQueue(std::make_unique<SerialQueue>(QStringLiteral("quorvane.host-client.write")))
{
    m_shared->readFD = readFD;
    m_shared->writeFD = writeFD;
    m_shared->queue = m_writeQueue.get();
    // Linux has no per-descriptor SIGPIPE switch: writes go through send(MSG_NOSIGNAL).
}

FDHostTransport::FDHostTransport(int fd, SignIn signIn)
    : FDHostTransport(fd, fd)
{
    m_shared->signIn = std::move(signIn);
    m_shared->signedIn = !m_shared->signIn;
}

FDHostTransport::~FDHostTransport()
{
    close();
    {
        std::lock_guard guard(m_shared->deliveryLock);
        m_shared->delivering = false;
    }
    {
        std::lock_guard guard(m_shared->lock);
        m_shared->queue = nullptr;
        if (!m_started && !m_shared->closeFired) {
            // No reader will ever see the end: the descriptors are closed here.
            m_shared->closeFired = true;
            m_writeQueue->async([shared = m_shared] { shared->closeDescriptors(); });
        }
    }
    m_writeQueue.reset(); // runs what is queued, then joins
}

std::optional<QString> FDHostTransport::start(DataHandler onData, CloseHandler onClose)
{
    {
        std::lock_guard guard(m_shared->lock);
        m_shared->onClose = std::move(onClose);
    }
    m_started = true;
    std::thread([shared = m_shared, onData = std::move(onData)] {
        if (!shared->runSignIn())
            return;
        std::vector<char> buffer(65536);
        for (;;) {
            const ssize_t n = ::read(shared->readFD, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            shared->deliver(onData, QByteArray(buffer.data(), n));
        }
        shared->finish();
    }).detach();
    return std::nullopt;
}

void FDHostTransport::write(const QByteArray &data)
{
    m_writeQueue->async([shared = m_shared, data] {
        {
            std::unique_lock guard(shared->lock);
            shared->settled.wait(guard, [&shared] { return shared->signedIn || shared->closed; });
            if (shared->closed)
                return;
        }
        if (DescriptorWrite::writeAll(shared->writeFD, data))
            return;
        std::lock_guard guard(shared->lock);
        if (shared->closed)
            return;
        shared->closed = true;
        // Wakes the reader with the end of the stream: the failure ends the link.
        shared->shutDownBoth();
    });
}

void FDHostTransport::close()
{
    std::lock_guard guard(m_shared->lock);
    if (m_shared->closed)
        return;
    m_shared->closed = true;
    // Also wakes a sign-in still waiting for the other side.
    m_shared->shutDownBoth();
    m_shared->settled.notify_all();
}
