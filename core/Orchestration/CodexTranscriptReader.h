#pragma once
// Reads a Codex worker's last answer back from the newest rollout of its folder.

#include <QString>

#include <optional>

namespace CodexTranscriptReader {
// sessionsRoot absent: "~/.codex/sessions". Only rollouts of the last seven days count.
std::optional<QString> lastAssistantText(const QString &workingDirectory,
                                         const std::optional<QString> &sessionsRoot);
std::optional<QString> lastAssistantTextInRollout(const QString &rolloutText);
}
