#pragma once
// The honest entry of a process mode whose subsystem this build does not contain yet.

#include "Diagnostics/Diag.h"

#include <QString>

namespace UnavailableMode {
// Records "process_mode_unavailable" under `subsystem`, flushes the diagnostics so the
// event is on disk before the process ends, prints "<mode> is not available in this
// build" on stderr and exits with status 1. The caller has set Diag's process mode.
[[noreturn]] void exitUnavailable(const char *mode, const QString &subsystem);
}
