#pragma once
// Entry of the "host" process mode: the application without windows that keeps projects
// and their agents running and serves them on the host socket. Never returns: it ends
// the process itself, with 0 (another host runs), 70, 71 or 75.

#include <QStringList>

#include <optional>

namespace HostModeApp {
// `arguments` are the words after "host"; only "--wait-for-lock" is looked at.
[[noreturn]] void run(const QStringList &arguments);
// Logs the exit with its reason, flushes diagnostics and ends the process at once, so no
// static destructor races the server's threads.
[[noreturn]] void exitHost(int status, const QString &reason);
// The status an orderly exit recorded, if any.
std::optional<int> recordedExit();
}
