#include "HostAttach.h"

#include "UnavailableMode.h"

void HostAttach::run(const QStringList &)
{
    Diag::setProcess(Diag::Process::hostAttach);
    UnavailableMode::exitUnavailable("host-attach", QStringLiteral("Host"));
}
