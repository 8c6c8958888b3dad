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
    const std::optional<HostSocketPath::Connection> socket = HostSocketPath::connect();
    if (!socket)
        return {nullptr, QStringLiteral("Quorvane host is not running on this computer")};
    // The host proves it knows the token before this side proves anything; a host on
    // this computer answers at once, so the wait is short.
    if (const std::optional<HostAuth::Refusal> refused = HostAuth::authenticate(socket->fd, *token, kAuthTimeoutMs)) {
        ::close(socket->fd);
        return {nullptr, refused->kind == HostAuth::Refusal::Kind::closed
                             ? QStringLiteral("the local host closed the connection")
                             : refused->text};
    }
    return {std::make_unique<FDHostTransport>(socket->fd, socket->fd), QString()};
}
