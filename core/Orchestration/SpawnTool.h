#pragma once
// The crown's "spawn": a worker in a worktree and branch of its own, on the agent and
// model or effort that the owner's settings and the accounts' usage call for, its
// turn-finish hook armed and, where the system offers a sandbox, confined by it. The
// checks and choices run on the main thread, git on the calling thread, and the session
// is created back on the main thread.

#include "Orchestration/SpawnAgentChoice.h"

#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>

namespace SpawnTool {
// The tool's reply; throws OrchestrationError. Any thread; it must not be the main
// thread's own event loop that the calling thread waits on (the socket's client threads
// and the main thread itself are both fine).
QJsonObject spawn(const QString &orchestrator, const QJsonObject &args);
QJsonObject spawnResponse(const QUuid &sessionID, const QString &name, const QString &branch,
                          const QString &worktreePath, const SpawnAgentChoice::Resolution &resolution, bool hidden);
// Every character but ASCII letters, digits, "-" and "_" becomes "-"; "-" and "_" are
// stripped from both ends; absent when nothing is left.
std::optional<QString> sanitizeBranch(const std::optional<QString> &raw);

// Test seam: runs on the main thread after git made the worktree, just before the worker
// session is created (a window closing meanwhile, a sandbox that fails at the last step).
void setBeforeCreateForTesting(std::function<void()> hook);
}
