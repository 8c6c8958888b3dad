#pragma once
// Reads a Grok worker's last answer back from the newest chat history of its folder.

#include <QString>

#include <optional>

namespace GrokTranscriptReader {
// sessionsRoot absent: the owner's Grok home followed by "sessions".
std::optional<QString> lastAssistantText(const QString &workingDirectory,
                                         const std::optional<QString> &sessionsRoot);
std::optional<QString> lastAssistantTextInChatHistory(const QString &historyText);
}
