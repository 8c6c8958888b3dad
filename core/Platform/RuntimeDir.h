#pragma once
// The per-user runtime folder for private scratch files (tokens, launcher scripts):
// "$XDG_RUNTIME_DIR/quorvane", else "/tmp/quorvane-<uid>", else (another user made that
// one first) "~/.cache/quorvane-run". /tmp is shared on Linux, so a folder is used only
// when it is a real folder (no link) owned by this user with no group or other bits;
// scratch files are created exclusively and never through a link.

#include <QByteArray>
#include <QString>

#include <optional>

namespace RuntimeDir {
// Creates the folder (0700) when missing. Empty when no acceptable folder can be had.
std::optional<QString> path();
// The folder path() would answer, found by the same rule without creating anything;
// none where path() would first have to make it (nothing can be in it yet). A client
// looks for what a server made only here, never in a list of places.
std::optional<QString> existingPath();
// "$XDG_RUNTIME_DIR/quorvane" when the variable names this user's private folder by an
// absolute path; none else (a relative value names another folder for every process
// started elsewhere, an agent in its worktree or a client over ssh).
std::optional<QString> xdgPath();
// "/tmp/quorvane-<uid>": the folder path() falls back to without a private
// XDG_RUNTIME_DIR. Not created here.
QString fallbackPath();
// "~/.cache/quorvane-run": the last resort, when the fallback is taken by someone else.
QString homeFallbackPath();
// True when path is a folder (not a link) owned by the user with mode bits 0700 or less.
bool isPrivateFolder(const QString &path);
// Creates path with O_CREAT|O_EXCL|O_NOFOLLOW and the given final mode, writes data.
// An existing file is replaced only when replace is set (it is unlinked first, so a
// planted link is removed rather than followed). Returns false on any failure.
bool createPrivateFile(const QString &path, const QByteArray &data, int mode = 0600,
                       bool replace = true);
// Makes (or accepts) a private sub-folder of the runtime folder's kind at path.
bool ensurePrivateFolder(const QString &path);
}
