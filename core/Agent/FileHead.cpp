#include "FileHead.h"

#include <QFile>
#include <QStringDecoder>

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
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}
