#pragma once
// The one line a service that this build does not contain yet writes when asked to start.

#include <QString>

namespace NotInThisBuild {
// Logs "<name> is not available in this build" the first time per name in the process.
void logOnce(const QString &name);
}
