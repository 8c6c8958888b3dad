#include "HostStop.h"

#include "UnavailableMode.h"

// The stop command keeps the default process mode, as the windowed application does.
void HostStop::run(const QStringList &)
{
    UnavailableMode::exitUnavailable("host-stop", QStringLiteral("Host"));
}
