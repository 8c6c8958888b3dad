#pragma once
// Whether the embedded browser can start in this process. Chromium will not run as root
// with its sandbox on, and it does not fail softly: it ends the whole process. We never
// turn the sandbox off ourselves, so as root the browser starts only when whoever ran us
// turned it off in the environment (as the tests do for themselves).

#include <QString>

namespace BrowserSandbox {
// True when it may start; else false with the reason in `why`.
bool browserCanStart(QString *why);
}
