#pragma once
// Entry of the "host-attach" process mode. Never returns: it ends the process itself.

#include <QStringList>

namespace HostAttach {
[[noreturn]] void run(const QStringList &arguments);
}
