#pragma once
// Entry of the "host-stop" process mode. Never returns: it ends the process itself.

#include <QStringList>

namespace HostStop {
[[noreturn]] void run(const QStringList &arguments);
}
