#pragma once
// Finds Codex's rollout files: "sessions/YYYY/MM/DD/rollout-<...>-<id>.jsonl" in Codex's home
// (local calendar days), whose "session_meta" record names the conversation id and the
// working directory. Pure functions over files; no state.

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace CodexRolloutLocator {
// "sessions" in $CODEX_HOME when the owner set it, else in ~/.codex: Codex files its
// rollouts there, so a tab looking under ~/.codex alone never found its own.
QString sessionsRoot();
// The names made only of digits, largest value first (equal values keep their order).
QStringList sortedNumericSubdirs(const QStringList &names);
// The newest rollout of a conversation: newest day folder first, then the file name
// that sorts last.
std::optional<QString> findRollout(const QString &sessionID, const QString &root);
// "payload"."id" of the first "session_meta" record in the file's first 64 KiB.
std::optional<QString> sessionID(const QString &rolloutPath);
// "payload"."cwd" of that record.
std::optional<QString> cwd(const QString &rolloutPath);
// The day folders from the earlier date's day to the later one's, oldest first.
QStringList dayDirs(const QString &root, const QDateTime &from, const QDateTime &to);
// The newest rollout modified at or after `after` (default: one day ago) whose working
// directory is workingDirectory, links resolved on both sides; a matching rollout that
// `skip` refuses (another tab follows it) is passed over.
std::optional<QString> findLatestRollout(const QString &workingDirectory,
                                         const std::optional<QDateTime> &after,
                                         const std::optional<QString> &root,
                                         const std::function<bool(const QString &path)> &skip = {});
}
