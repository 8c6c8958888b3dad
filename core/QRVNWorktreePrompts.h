#pragma once
// The two prompts that start an agent in a fresh git worktree of the project: by branch
// name (the default agent), or by describing a task that a chosen agent starts on.

#include <QString>

#include <memory>
#include <optional>

class AgentProvider;
class InstalledAgentsCache;
class QRVNWindowController;

namespace QRVNWorktreePrompts {
void newWorktreeSession(QRVNWindowController &controller);
// The shared cache of installed agents unless one is given.
void newTaskSession(QRVNWindowController &controller, InstalledAgentsCache *installed = nullptr);
// After the worktree exists: on the host, in the remote dialog, or as a local tab.
void startSession(QRVNWindowController &controller, std::shared_ptr<const AgentProvider> agent,
                  const QString &name, const QString &worktreePath, const std::optional<QString> &initialPrompt);
}
