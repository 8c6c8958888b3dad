#include "Remote/HostUploadPasteboard.h"

#include <QBuffer>
#include <QImage>
#include <QMimeData>

QList<QUrl> HostUploadPasteboard::fileUrls(const QMimeData *data)
{
    QList<QUrl> files;
    if (!data || !data->hasUrls())
        return files;
    for (const QUrl &url : data->urls()) {
        if (url.isLocalFile())
            files.append(url);
    }
    return files;
}

std::optional<QList<HostUploadSource>> HostUploadPasteboard::sources(const QMimeData *data, bool textFirst,
                                                                      const QDateTime &now)
{
    if (!data)
        return std::nullopt;
    if (const QList<QUrl> files = fileUrls(data); !files.isEmpty()) {
        QList<HostUploadSource> out;
        for (const QUrl &url : files)
            out.append(HostUploadSource::fromFile(url));
        return out;
    }
    if (textFirst && data->hasText())
        return std::nullopt;
    if (data->hasImage()) {
        const QImage image = qvariant_cast<QImage>(data->imageData());
        QByteArray png;
        QBuffer buffer(&png);
        if (!image.isNull() && buffer.open(QIODevice::WriteOnly) && image.save(&buffer, "PNG")) {
            const QString name = QStringLiteral("pasted-image-") + now.toString(QStringLiteral("yyyyMMdd-HHmmss"))
                               + QStringLiteral(".png");
            return QList<HostUploadSource>{HostUploadSource::fromData(name, png)};
        }
    }
    return std::nullopt;
}
