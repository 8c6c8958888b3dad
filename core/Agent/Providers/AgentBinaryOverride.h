#pragma once
// The executable path the owner entered by hand for an agent, kept in the user defaults
// under "Quorvane.binaryPath.<agent id>". Absent means automatic detection.

#include <QString>

#include <optional>

namespace AgentBinaryOverride {
QString key(const QString &agentID);
// Trimmed; absent when the key is missing, not a string, or blank. No "~" expansion.
std::optional<QString> path(const QString &agentID);
// Stores the trimmed path; nothing or a blank text removes the key.
void set(const std::optional<QString> &path, const QString &agentID);
}
