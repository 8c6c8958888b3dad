#include "Utf8.h"

#include <QStringDecoder>

std::optional<QString> Utf8::decodeStrict(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

std::optional<QString> Utf8::printedPath(QByteArrayView bytes)
{
    if (bytes.endsWith('\n'))
        bytes.chop(1);
    const std::optional<QString> text = decodeStrict(bytes);
    if (!text || text->isEmpty())
        return std::nullopt;
    return text;
}

std::optional<QString> Utf8::trimmedLine(QByteArrayView bytes)
{
    const std::optional<QString> text = decodeStrict(bytes);
    if (!text)
        return std::nullopt;
    const QString trimmed = text->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}
