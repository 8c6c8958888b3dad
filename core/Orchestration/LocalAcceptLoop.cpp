#include "Orchestration/LocalAcceptLoop.h"

#include "Diagnostics/Diag.h"

#include <QDateTime>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace {
// Once a minute at most per kind: a loop that keeps failing must not flood the log.
void logThrottled(const LocalAcceptLoop::Names &names, const char *suffix, const QString &message,
                  const Diag::Details &details = {})
{
    const QString kind = names.kindPrefix + QLatin1String(suffix);
    if (Diag::shouldLog(kind, 60, QDateTime::currentDateTimeUtc()))
        Diag::log(DiagLevel::warning, kind, names.subsystem, message, details);
}
} // namespace

bool LocalAcceptLoop::peerIsThisUser(int fd)
{
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred)
        return false;
    return cred.uid == ::getuid();
}

void LocalAcceptLoop::run(int listenFd, const std::function<bool()> &stopping, const Names &names,
                          const std::function<void(int fd)> &serve, Limit limit)
{
    for (;;) {
        const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        const int error = errno;
        if (stopping()) {
            if (client >= 0)
                ::close(client);
            return;
        }
        if (client < 0) {
            if (error == EINTR)
                continue;
            logThrottled(names, "_accept_failed", names.socketName + QStringLiteral(": accept() failed"),
                         {{QStringLiteral("errno"), QString::number(error)}});
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (!peerIsThisUser(client)) {
            ::close(client);
            logThrottled(names, "_peer_rejected", names.socketName + QStringLiteral(" refused a peer of another user"));
            continue;
        }
        if (limit.live && limit.live->load() >= limit.max) {
            ::close(client);
            logThrottled(names, "_connections_capped",
                         names.socketName + QStringLiteral(" refused a connection: too many are open"),
                         {{QStringLiteral("limit"), QString::number(limit.max)}});
            continue;
        }
        if (limit.live)
            ++*limit.live;
        try {
            std::thread(serve, client).detach();
        } catch (const std::system_error &) {
            if (limit.live)
                --*limit.live;
            ::close(client);
            logThrottled(names, "_client_thread_failed", names.socketName + QStringLiteral(": no thread for a connection"));
        }
    }
}
