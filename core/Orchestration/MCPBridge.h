#pragma once
// The "mcp-bridge" process mode: the stdio MCP server that a crown's agent starts.

#include "Diagnostics/Diag.h"

#include <QStringList>

namespace MCPBridge {
// Serves MCP on standard input and output until input ends; the process then exits 0.
void run(const QStringList &arguments);
// The word after the last "--session" that has one; "current" without.
QString sessionArgument(const QStringList &arguments);
// "host-bridge" when the control socket (QRVN_ORCH_SOCK) is host mode's, else "bridge".
Diag::Process processMode(const QString &controlSocketPath);
}
