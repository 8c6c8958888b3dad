#include "HostModeApp.h"

#include "UnavailableMode.h"

void HostModeApp::run(const QStringList &)
{
    Diag::setProcess(Diag::Process::host);
    UnavailableMode::exitUnavailable("host", QStringLiteral("Host"));
}
