#include "Remote/LocalHostTransport.h"

#include "Host/HostProtocol.h"
#include "Host/HostSocketPath.h"
#include "Host/HostToken.h"
#include "Remote/FDHostTransport.h"

#include <unistd.h>

HostTransportResult LocalHostTransport::make(const QString &configDir)
{
    // The token is read before any connection is tried: no token, no socket touched.
    const std::optional<QString> token = HostToken::read(configDir);
    if (!token)
        return {nullptr, QStringLiteral("Quorvane host mode is not set up on this computer")};
    const std::optional<HostSocketPath::Connection> socket = HostSocketPath::connect();
    if (!socket)
        return {nullptr, QStringLiteral("Quorvane host is not running on this computer")};
    const QByteArray auth
        = HostProtocol::encode({{QStringLiteral("op"), QStringLiteral("auth")}, {QStringLiteral("token"), *token}});
    if (!hostWriteAll(socket->fd, auth)) {
        ::close(socket->fd);
        return {nullptr, QStringLiteral("the local host closed the connection")};
    }
    return {std::make_unique<FDHostTransport>(socket->fd, socket->fd), QString()};
}
