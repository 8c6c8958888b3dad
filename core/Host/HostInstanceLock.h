#pragma once
// Whether host mode runs on this machine: it holds "host.lock" in the configuration
// folder for as long as it runs.

#include <QString>

namespace HostInstanceLock {
// True only when the file exists and another process holds its lock; a lock this call
// could take is released at once.
bool isHostRunning(const QString &configDir);
}
