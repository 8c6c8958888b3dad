#pragma once
// The link to host mode on this computer: its socket in our private runtime folder,
// served by a process of this user, authenticated with the token from the configuration
// folder before anything else is sent.

#include "Remote/HostTransport.h"

namespace LocalHostTransport {
// An authenticated FD transport, or one of the texts the link shows when it has none.
HostTransportResult make(const QString &configDir);
}
