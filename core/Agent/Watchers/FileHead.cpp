#include "Agent/Watchers/FileHead.h"

#include "Platform/RegularFile.h"
#include "Utf8.h"

std::optional<QString> FileHead::read(const QString &path, qint64 limit)
{
    // The folders scanned are shared with the agents and their workers: a FIFO there (or a
    // link to one) would hold the scanning thread in open() until some writer came, a link
    // to a device would be read without end. Only a regular file is read.
    const RegularFile::Read read = RegularFile::readAll(path, RegularFile::Links::follow, limit + 1);
    if (!read.data)
        return std::nullopt;
    QByteArray bytes = *read.data;
    if (bytes.size() > limit) {
        bytes.truncate(limit);
        const qsizetype lastNewline = bytes.lastIndexOf('\n');
        bytes.truncate(lastNewline < 0 ? 0 : lastNewline + 1);
    } else {
        // The whole file, caught by its writer mid-character at the end.
        bytes.chop(Utf8::cutCharacterLength(bytes));
    }
    return Utf8::decodeStrict(bytes);
}
