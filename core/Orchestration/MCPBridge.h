#pragma once
// The "mcp-bridge" process mode: the stdio MCP server that a crown's agent starts.

#include "Diagnostics/Diag.h"

#include <QStringList>

namespace MCPBridge {
void run(const QStringList &arguments);
// "host-bridge" when the control socket (QRVN_ORCH_SOCK) is host mode's, else "bridge".
Diag::Process processMode(const QString &controlSocketPath);
}
