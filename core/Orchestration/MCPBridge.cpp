#include "MCPBridge.h"

#include "Platform/UnavailableMode.h"

void MCPBridge::run(const QStringList &)
{
    UnavailableMode::exitUnavailable("mcp-bridge");
}
