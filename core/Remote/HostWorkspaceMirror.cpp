#include "Remote/HostWorkspaceMirror.h"

#include "Remote/HostProjectLink.h"

#include <QStringDecoder>

HostWorkspaceMirror::FileContent HostWorkspaceMirror::decodeFileContent(const QJsonObject &result)
{
    // Data that is not valid Base64 counts as empty rather than as partly decoded.
    const auto decoded = QByteArray::fromBase64Encoding(result.value(QStringLiteral("data")).toString().toLatin1(),
                                                       QByteArray::AbortOnBase64DecodingErrors);
    const QByteArray bytes = decoded ? *decoded : QByteArray();
    FileContent content;
    content.binary = result.value(QStringLiteral("binary")).toBool(false);
    if (!content.binary) {
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString text = utf8.decode(bytes);
        content.text = utf8.hasError() ? QString::fromLatin1(bytes) : text;
    }
    const QJsonValue size = result.value(QStringLiteral("size"));
    content.size = size.isDouble() ? qint64(size.toDouble()) : bytes.size();
    content.truncated = result.value(QStringLiteral("truncated")).toBool(false);
    return content;
}

void HostWorkspaceMirror::readFile(HostProjectLink *link, const QString &path,
                                   std::function<void(const ReadResult &)> completion)
{
    const HostClient::RequestError offline{HostClient::RequestError::Kind::offline, QString()};
    if (!link || !link->hostPath() || !link->client()) {
        completion({std::nullopt, offline});
        return;
    }
    link->client()->request(QStringLiteral("fs.read"),
                            QJsonObject{{QStringLiteral("project"), *link->hostPath()},
                                        {QStringLiteral("path"), path}},
                            std::nullopt,
                            [completion = std::move(completion)](const HostClient::Reply &reply) {
                                if (reply.error) {
                                    completion({std::nullopt, reply.error});
                                    return;
                                }
                                completion({decodeFileContent(reply.result.value_or(QJsonValue()).toObject()),
                                            std::nullopt});
                            });
}
