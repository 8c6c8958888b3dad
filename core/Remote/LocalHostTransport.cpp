#include "Remote/LocalHostTransport.h"

#include "Host/HostAuth.h"
#include "Host/HostSocketPath.h"
#include "Host/HostToken.h"
#include "Remote/FDHostTransport.h"

#include <unistd.h>

namespace {
constexpr int kAuthTimeoutMs = 5000;
}

HostTransportResult LocalHostTransport::make(const QString &configDir)
{
    // The token is read before any connection is tried: no token, no socket touched.
    const std::optional<QString> token = HostToken::read(configDir);
    if (!token)
        return {nullptr, QStringLiteral("Quorvane host mode is not set up on this computer")};
    // Made on the main thread, where every window waits: a host that takes no connection
    // (stopped, or hung with its queue full) must not hold them until it does.
    const HostSocketPath::Attempt socket = HostSocketPath::connectWithoutWaiting();
    if (socket.busy)
        return {nullptr, QStringLiteral("Quorvane host on this computer is not answering")};
    if (!socket.connection)
        return {nullptr, QStringLiteral("Quorvane host is not running on this computer")};
    // The host proves it knows the token before this side proves anything. Its answer is
    // awaited on the link's reader thread, so a host that stopped answering holds no
    // window meanwhile; the client's hello waits behind the sign-in.
    return {std::make_unique<FDHostTransport>(
                socket.connection->fd,
                [token = *token](int fd) -> std::optional<QString> {
                    const std::optional<HostAuth::Refusal> refused = HostAuth::authenticate(fd, token, kAuthTimeoutMs);
                    if (!refused)
                        return std::nullopt;
                    return refused->kind == HostAuth::Refusal::Kind::closed
                               ? QStringLiteral("the local host closed the connection")
                               : refused->text;
                }),
            QString()};
}
