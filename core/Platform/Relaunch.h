#pragma once
// Starting the new build in place of this process once the application has shut down:
// an update asks for it, and the process entry replaces itself with that executable,
// with the same arguments, after the event loop has ended.

#include <QString>

#include <optional>

namespace Relaunch {
void request(const QString &executable);
std::optional<QString> requested();
// Replaces the process with the requested executable; returns only when none was
// requested or the exec failed (said on standard error).
void execIfRequested(char **argv);
}
