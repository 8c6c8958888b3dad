#include "MCPBridge.h"

#include "UnavailableMode.h"

#include <QFileInfo>

Diag::Process MCPBridge::processMode(const QString &controlSocketPath)
{
    return QFileInfo(controlSocketPath).fileName().startsWith(QLatin1String("orchestrator-host-"))
               ? Diag::Process::hostBridge
               : Diag::Process::bridge;
}

void MCPBridge::run(const QStringList &)
{
    Diag::setProcess(processMode(qEnvironmentVariable("QRVN_ORCH_SOCK")));
    UnavailableMode::exitUnavailable("mcp-bridge", QStringLiteral("Orchestration"));
}
