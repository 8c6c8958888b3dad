#pragma once
// The application's crown wiring for a test's manager, with the built application as the
// bridge rather than the test program.

#include "OrchestrationTestHosts.h"
#include "Orchestration/OrchestrationServer.h"
#include "Orchestration/OrchestratorConfig.h"

inline void useBuiltBridge(RecordingManager &manager, OrchestrationServer &server)
{
    manager.crownWiring = [&server](const QUuid &id) {
        auto spec = OrchestratorConfig::crownSpec(id, server);
        if (spec)
            spec->bridgeCommand = QStringLiteral(QRVN_APP_EXECUTABLE);
        return spec;
    };
}
