#include "HostAttach.h"

#include "Platform/UnavailableMode.h"

void HostAttach::run(const QStringList &)
{
    UnavailableMode::exitUnavailable("host-attach");
}
