#pragma once
// The confinement of a sandboxed worker as one ordered rule list (last match wins):
// writes under the home folder and the main repository are closed, the agents' caches,
// the worker's worktree and the git database reopened; whatever runs later outside the
// sandbox (git hooks and configuration, autostart and systemd folders, our own settings
// and state) closed again; the application's configuration and runtime folders hidden
// but for the entries a worker writes into; and the secret folders hidden.

#include "Platform/Sandbox.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <memory>
#include <optional>

class AgentProvider;
struct ProductIdentity;

namespace SandboxProfile {
using Agents = QList<std::shared_ptr<const AgentProvider>>;

// Absent when the worktree or the repository root does not resolve to a real path.
// sessionID names the worker whose own scratch entries stay reachable (none when null).
// Creates the settings file (an empty object) when it is missing, so that it can be
// bound read-only rather than be created by a worker.
std::optional<SandboxRules> rules(const QString &worktreePath, const QString &repoRoot, const QString &home,
                                  const Agents &agents, const ProductIdentity &identity,
                                  const QUuid &sessionID = {});
QStringList writableHomeSubpaths(const Agents &agents);
QStringList writableHomeFiles(const Agents &agents);
}
