#include "HostStop.h"

#include "Platform/UnavailableMode.h"

void HostStop::run(const QStringList &)
{
    UnavailableMode::exitUnavailable("host-stop");
}
