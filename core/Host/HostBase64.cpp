#include "Host/HostBase64.h"

std::optional<QByteArray> HostBase64::decode(const QString &text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    // A character outside Latin-1 would be cut to one byte by toLatin1 and could pass.
    for (const QChar c : text) {
        if (c.unicode() > 0x7f)
            return std::nullopt;
    }
    QByteArray::FromBase64Result result =
        QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return std::move(result.decoded);
}

QString HostBase64::encode(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}
