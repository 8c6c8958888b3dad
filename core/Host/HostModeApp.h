#pragma once
// Entry of the "host" process mode. Never returns: it ends the process itself.

#include <QStringList>

namespace HostModeApp {
[[noreturn]] void run(const QStringList &arguments);
}
