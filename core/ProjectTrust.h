#pragma once
// The owner's approvals of what a repository's own files would make us run (project
// watchdogs, project and worktree toolkit entries, a folder's .mcp.json). Kept in the
// user defaults, which no sandboxed session can write, keyed by the file's canonical path
// and the SHA-256 of the approved content, so any change needs a new approval.

#include <QByteArray>
#include <QString>

#include <optional>

namespace ProjectTrust {
// The whole file as approved now.
bool isFileApproved(const QString &path);
// Records the file's current content as approved; false when it cannot be read.
bool approveFile(const QString &path);
// The same, held to the content the caller read and showed the owner: false, and nothing
// approved or reported approved, once the file holds anything else.
bool isFileApproved(const QString &path, const QByteArray &asShown);
bool approveFile(const QString &path, const QByteArray &asShown);

// One command line of a file (a toolkit entry), whatever else the file holds.
bool isCommandApproved(const QString &file, const QString &command);
void approveCommand(const QString &file, const QString &command);

// Claude Code may switch on a folder's project MCP servers when its .mcp.json is absent
// or approved; otherwise Claude Code asks the owner itself.
bool projectMcpServersAllowed(const std::optional<QString> &folder);
}
