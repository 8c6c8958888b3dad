#pragma once
// Finds Claude Code's transcripts: "~/.claude/projects/<folder>/<conversation>.jsonl",
// where the folder is the working directory with every character other than an ASCII
// letter or digit written as "-". Pure functions over files; no state.

#include <QString>

#include <optional>

namespace ClaudeTranscriptLocator {
// A first prompt is written twice before anything else of the conversation (queued, then
// as the message): a pasted log of some 130 KB already pushes the message line out of a
// 256 KiB head. Only a head without a message is read on, and never more than this.
constexpr qint64 messageSearchBytes = 8 * 1024 * 1024;

QString projectsRoot();
// The project folder name of a working directory (one "-" per replaced character).
QString folderName(const QString &workingDirectory);
std::optional<QString> sessionID(QStringView line);
std::optional<QString> sessionIDInTranscript(const QString &path);
// Whether a line is a user or assistant message.
bool hasConversation(QStringView line);
bool hasConversationInTranscript(const QString &path);
std::optional<QString> findTranscript(const QString &sessionID, const QString &workingDirectory,
                                      const QString &projectsRoot);
}
