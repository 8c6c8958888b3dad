#include "HostModeApp.h"

#include "Platform/UnavailableMode.h"

void HostModeApp::run(const QStringList &)
{
    UnavailableMode::exitUnavailable("host");
}
