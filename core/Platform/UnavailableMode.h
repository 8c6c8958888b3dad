#pragma once
// The honest entry of a process mode whose subsystem this build does not contain yet.

#include <QString>

namespace UnavailableMode {
// Prints "<mode> is not available in this build" on stderr and exits with status 1.
[[noreturn]] void exitUnavailable(const char *mode);
}
