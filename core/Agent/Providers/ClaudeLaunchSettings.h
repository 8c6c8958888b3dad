#pragma once
// The settings document a Claude Code session gets after "--settings": project MCP
// servers on, the status-line relay as status line and, for a worker, a Stop hook that
// touches its turn event file. The owner's own settings file is never written.

#include <QString>

#include <optional>

namespace ClaudeLaunchSettings {
// Compact JSON, keys sorted, "/" unescaped. The Stop hook's file is shell-quoted here;
// the status-line command is used as given (the caller quotes it).
QString json(bool enableAllProjectMcpServers, const std::optional<QString> &stopHookTouching,
             const std::optional<QString> &statusLineCommand);
}
