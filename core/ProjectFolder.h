#pragma once
// The one form of a project folder that windows and the host both key their project
// locks by, so "/a//b/" in one process and "/a/b" in another take the same lock.

#include <QString>

#include <optional>

namespace ProjectFolder {
// Absolute and cleaned, no trailing "/", symbolic links kept as the owner named them;
// none for an empty path or one that is not a folder.
std::optional<QString> canonicalPath(const QString &path);
}
