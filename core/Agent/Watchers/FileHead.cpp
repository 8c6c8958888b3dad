#include "Agent/Watchers/FileHead.h"

#include "Utf8.h"

#include <QFile>

std::optional<QString> FileHead::read(const QString &path, qint64 limit)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray bytes = file.read(limit);
    const bool more = bytes.size() == limit && !file.read(1).isEmpty();
    file.close();
    if (more) {
        const qsizetype lastNewline = bytes.lastIndexOf('\n');
        bytes.truncate(lastNewline < 0 ? 0 : lastNewline + 1);
    }
    return Utf8::decodeStrict(bytes);
}
