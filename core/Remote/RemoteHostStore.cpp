#include "Remote/RemoteHostStore.h"

QList<RemoteHost> RemoteHostStore::load()
{
    return {};
}

std::optional<RemoteHost> RemoteHostStore::host(const QUuid &id)
{
    if (id == RemoteHost::localHostID())
        return RemoteHost{id, QStringLiteral("This computer (host mode)"), QStringLiteral("localhost")};
    for (const RemoteHost &saved : load()) {
        if (saved.id == id)
            return saved;
    }
    return std::nullopt;
}
