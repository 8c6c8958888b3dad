#pragma once
// Entry of the "host-attach" process mode: the relay a client on another machine runs
// over ssh. It authenticates to the local host socket on the client's behalf (the client
// never sees the token), then copies standard input to the socket and the socket to
// standard output, byte for byte, until the host closes. Never returns.

#include <QStringList>

namespace HostAttach {
[[noreturn]] void run(const QStringList &arguments);
}
