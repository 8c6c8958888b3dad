#include "RestartCrownCoordinator.h"

#include "Platform/NotInThisBuild.h"

RestartCrownCoordinator::RestartCrownCoordinator(QRVNWindowController *controller, QRVNRestartCrownPanel *panel)
    : m_controller(controller)
    , m_panel(panel)
{
}

RestartCrownCoordinator::~RestartCrownCoordinator() = default;

void RestartCrownCoordinator::begin()
{
    NotInThisBuild::logOnce(QStringLiteral("RestartCrownCoordinator"));
}
