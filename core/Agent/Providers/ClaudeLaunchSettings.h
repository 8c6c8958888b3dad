#pragma once
// The settings document a Claude Code session gets after "--settings": project MCP
// servers on, the status-line relay as status line and, for a worker, a Stop hook that
// touches its turn event file. The owner's own settings file is never written.

#include <QString>
#include <QStringList>

#include <optional>

namespace ClaudeLaunchSettings {
// Compact JSON, keys sorted, "/" unescaped. The Stop hook's file is shell-quoted here;
// the status-line command is used as given (the caller quotes it).
QString json(bool enableAllProjectMcpServers, const std::optional<QString> &stopHookTouching,
             const std::optional<QString> &statusLineCommand);
// The arguments with enableAllProjectMcpServers taken out of every "--settings" document
// unless the session folder's .mcp.json is absent or approved by the owner: a cloned
// repository's MCP servers would otherwise start unasked. Claude Code then asks itself.
QStringList gateProjectMcpServers(const QStringList &args, const std::optional<QString> &folder);
}
