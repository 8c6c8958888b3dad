#include "Platform/DescriptorWrite.h"

#include <cerrno>
#include <csignal>
#include <ctime>

#include <sys/socket.h>
#include <unistd.h>

namespace {
// A pipe has no MSG_NOSIGNAL: SIGPIPE is held back on this thread for the write and a
// pending one taken away, so a closed reader is an EPIPE here, never the end of the process.
ssize_t writeWithoutSigpipe(int fd, const char *from, size_t size)
{
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    const ssize_t n = ::write(fd, from, size);
    const int error = errno;
    if (n < 0 && error == EPIPE) {
        const timespec zero{0, 0};
        while (::sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return n;
}
}

bool DescriptorWrite::writeAll(int fd, const QByteArray &data)
{
    qsizetype done = 0;
    bool socket = true;
    while (done < data.size()) {
        const char *from = data.constData() + done;
        const size_t size = size_t(data.size() - done);
        ssize_t n = socket ? ::send(fd, from, size, MSG_NOSIGNAL) : writeWithoutSigpipe(fd, from, size);
        if (n < 0 && errno == ENOTSOCK) {
            socket = false;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}
