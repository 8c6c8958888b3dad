#include "Agent/Watchers/FileHead.h"

#include "Platform/RegularFile.h"
#include "Utf8.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

std::optional<QString> FileHead::read(const QString &path, qint64 limit)
{
    // A FIFO put among the transcripts would hold the scan in open() until some writer
    // came; only a regular file (or a link to one) has a head to read.
    const RegularFile::Opened opened = RegularFile::open(path, O_RDONLY, 0600, RegularFile::Links::follow);
    if (!opened.isOpen())
        return std::nullopt;
    QFile file;
    if (!file.open(opened.fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(opened.fd);
        return std::nullopt;
    }
    QByteArray bytes = file.read(limit);
    const bool more = bytes.size() == limit && !file.read(1).isEmpty();
    file.close();
    if (more) {
        const qsizetype lastNewline = bytes.lastIndexOf('\n');
        bytes.truncate(lastNewline < 0 ? 0 : lastNewline + 1);
    }
    return Utf8::decodeStrict(bytes);
}
