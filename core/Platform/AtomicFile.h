#pragma once
// Whole-file writes that never leave a half-written state file: the data goes to a
// temporary file in the same folder, is flushed, gets its final mode and is renamed over
// the target.

#include <QByteArray>
#include <QString>

#include <optional>

namespace AtomicFile {
// mode is the final permission bits (0600 for private files). Returns false on failure,
// leaving the old file in place and errno saying why.
bool write(const QString &path, const QByteArray &data, int mode = 0644);
// Writes all of data to fd, retrying short writes and interruptions.
bool writeAll(int fd, const QByteArray &data);
// Moves an undecodable file to "<path>.bad" (replacing an older one) so the next write
// does not destroy what the owner may still want back; when ".bad" cannot be replaced,
// to the first free "<path>.bad.N". Returns the new path or empty.
QString keepAside(const QString &path);
// Deletes the temporary files that interrupted writes left behind: regular files named
// ".<name>.XXXXXX" (our write's pattern), only of `targetName` when given, last modified
// more than maxAgeSeconds before now, so a write in progress elsewhere keeps its file.
// Walks `depth` levels of sub-folders (never through links). Returns how many went.
int removeStaleTemporaries(const QString &folder, qint64 maxAgeSeconds,
                           const std::optional<QString> &targetName = std::nullopt, int depth = 0);
// The age after which a temporary file of ours counts as left behind: a write takes
// moments, and a launch soon after a crash must still find the crashed run's files.
constexpr qint64 staleTemporaryAgeSeconds = 60;
// Whether a state file that could not be opened with this errno may still hold all it
// held: no descriptor or memory left, an I/O error. Such a file is neither put aside nor
// written over; one this user may not read (EACCES, a link or folder in its place) is.
bool isPassingOpenError(int error);
// Why `path` cannot be opened for reading now: its errno, EISDIR for anything but a plain
// file, 0 when it opens. A failed QFile::open leaves errno as it was for a folder, which
// would pass a stale value for the reason.
int openErrorOf(const QString &path);
// Creates the folder and any missing parents with the given mode for the ones it makes;
// true when it exists as a folder afterwards.
bool makeDirs(const QString &path, int mode = 0700);
}
