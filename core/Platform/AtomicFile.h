#pragma once
// Whole-file writes that never leave a half-written state file: the data goes to a
// temporary file in the same folder, is flushed, gets its final mode and is renamed over
// the target.

#include <QByteArray>
#include <QString>

namespace AtomicFile {
// mode is the final permission bits (0600 for private files). Returns false on failure,
// leaving the old file in place.
bool write(const QString &path, const QByteArray &data, int mode = 0644);
// Writes all of data to fd, retrying short writes and interruptions.
bool writeAll(int fd, const QByteArray &data);
// Moves an undecodable file to "<path>.bad" (replacing an older one) so the next write
// does not destroy what the owner may still want back. Returns the new path or empty.
QString keepAside(const QString &path);
// Creates the folder and any missing parents with the given mode for the ones it makes;
// true when it exists as a folder afterwards.
bool makeDirs(const QString &path, int mode = 0700);
}
