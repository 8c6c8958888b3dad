#pragma once
// Reads the first bytes of a growing log file (transcript, rollout) as text, for the
// scans that only need its first records.

#include <QString>

#include <optional>

namespace FileHead {
// At most `limit` bytes from the start, decoded as UTF-8. When the file goes on past the
// limit, only the complete lines inside it are kept, so a character that the limit cuts
// in two does not make the whole head undecodable; a shorter file loses only a character
// its writer has not finished at the end. Absent when the file cannot be opened,
// is no regular file (a FIFO or device, or a link to one) or the kept bytes are not UTF-8.
std::optional<QString> read(const QString &path, qint64 limit);
}
