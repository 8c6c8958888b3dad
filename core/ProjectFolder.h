#pragma once
// The one form of a project folder that windows and the host both key their project
// locks by, so "/a//b/" in one process and "/a/b" in another take the same lock.

#include <QString>

#include <optional>

namespace ProjectFolder {
// Absolute and cleaned, no trailing "/", symbolic links kept as the owner named them;
// none for an empty path or one that is not a folder.
std::optional<QString> canonicalPath(const QString &path);

// What a project's lock is keyed by: the folder with its symbolic links resolved. A
// project reached both through a link and by its own path is one folder, and two
// processes running agents in it would write over each other's worktrees and tabs.
// Falls back to the cleaned path when the folder cannot be resolved.
QString lockKey(const QString &path);
}
