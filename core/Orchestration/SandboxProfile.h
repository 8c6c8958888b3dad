#pragma once
// The confinement of a sandboxed worker as one ordered rule list (last match wins):
// writes under the home folder and the main repository are closed, the agents' caches,
// the worker's worktree and the git database reopened, the application's configuration
// folder closed but for the four folders agents write into, and the secret folders hidden.

#include "Platform/Sandbox.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class AgentProvider;

namespace SandboxProfile {
using Agents = QList<std::shared_ptr<const AgentProvider>>;

// Absent when the worktree or the repository root does not resolve to a real path.
std::optional<SandboxRules> rules(const QString &worktreePath, const QString &repoRoot, const QString &home,
                                  const Agents &agents, const QString &configDirName);
QStringList writableHomeSubpaths(const Agents &agents);
QStringList writableHomeFiles(const Agents &agents);
}
