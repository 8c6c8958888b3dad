#pragma once
// Reads a Claude Code worker's last answer back from its newest transcript.

#include <QString>

#include <optional>

namespace ClaudeTranscriptReader {
// projectsRoot absent: "~/.claude/projects".
std::optional<QString> lastAssistantText(const QString &workingDirectory,
                                         const std::optional<QString> &projectsRoot);
// The last answer in one transcript's text.
std::optional<QString> lastAssistantTextInTranscript(const QString &transcriptText);
}
