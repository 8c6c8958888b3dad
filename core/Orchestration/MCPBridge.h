#pragma once
// The "mcp-bridge" process mode: the stdio MCP server that a crown's agent starts.

#include <QStringList>

namespace MCPBridge {
void run(const QStringList &arguments);
}
