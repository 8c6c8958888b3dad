#pragma once
// Opening our own state files by path without following a planted link or blocking on a
// FIFO: O_NOFOLLOW|O_NONBLOCK, then anything but a regular file is refused. A symlinked
// lock file would otherwise truncate its target, and a FIFO at a state file's path would
// hang the thread that reads it.

#include <QByteArray>
#include <QString>

#include <optional>
#include <sys/types.h>

namespace RegularFile {
// Files a worker writes in its own folders (a transcript, a worktree's pointer) may be
// links to regular files and are followed; a FIFO or device is still refused.
enum class Links { refuse, follow };

struct Opened
{
    int fd = -1;
    int error = 0;        // errno of the failure, 0 on success
    bool refused = false; // a link, FIFO, device or folder sits at the path

    bool isOpen() const { return fd >= 0; }
};

// open(2) with O_NOFOLLOW (unless links are followed), O_NONBLOCK and O_CLOEXEC added;
// O_NONBLOCK is cleared again on a regular file. A refused path gives refused = true and
// no descriptor.
Opened open(const QString &path, int flags, mode_t mode = 0600, Links links = Links::refuse);

struct Read
{
    std::optional<QByteArray> data; // absent when the file could not be read
    int error = 0;                  // ENOENT when nothing is at the path
    bool refused = false;
};
// The whole file, read the same way; at most maxBytes of it when that is not negative.
Read readAll(const QString &path, Links links = Links::refuse, qint64 maxBytes = -1);

// A settings file a repository or a worker may hold (rules, commands, servers): none is
// near this size, and a larger one, a sparse file reading as endless zeros among them,
// would hold the window that reads it.
constexpr qint64 settingsFileLimit = qint64(16) << 20;
// The whole file, links followed unless refused; a file over the limit counts as
// unreadable (EFBIG).
Read readSettings(const QString &path, Links links = Links::follow);
}
