#pragma once
// The saved ssh hosts as the windows look them up. This build reads no saved hosts yet
// ("remote_hosts.json" belongs to the remote-hosts window): only this machine's own
// host-mode entry is known.

#include "Remote/RemoteHost.h"

#include <QList>

#include <optional>

namespace RemoteHostStore {
QList<RemoteHost> load();
// The built-in "This computer (host mode)" entry for the local id, else a saved host.
std::optional<RemoteHost> host(const QUuid &id);
}
