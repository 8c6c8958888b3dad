#include "Remote/HostUpload.h"

#include <QLocale>

#include <cmath>

QString HostUpload::Failure::description() const
{
    switch (kind) {
    case Kind::tooLarge:
        return QStringLiteral("%1 is too large to upload (%2)").arg(name, QLocale::c().formattedDataSize(size));
    case Kind::notAFile:
        return QStringLiteral("only files can be uploaded");
    case Kind::unreadable:
        return QStringLiteral("the file could not be read");
    case Kind::host:
        return QStringLiteral("the host did not take the upload");
    case Kind::cancelled:
        return QStringLiteral("the upload was cancelled");
    }
    return {};
}

QString HostUploadFormat::progressText(const HostUpload::Progress &progress)
{
    QString text = QStringLiteral("Uploading ") + progress.fileName;
    if (progress.fileCount > 1)
        text += QStringLiteral(" (%1/%2)").arg(progress.fileIndex + 1).arg(progress.fileCount);
    const qint64 percent = progress.bytesTotal <= 0
                               ? 100
                               : qint64(std::round(100.0 * double(progress.bytesSent) / double(progress.bytesTotal)));
    return text + QStringLiteral(" to the host\u2026 ") + QString::number(percent) + QLatin1Char('%');
}

QString HostUploadFormat::pathsText(const QList<HostUploadedFile> &files)
{
    QStringList parts;
    for (const HostUploadedFile &file : files)
        parts << (file.path.contains(QLatin1Char(' ')) ? QLatin1Char('\'') + file.path + QLatin1Char('\'') : file.path);
    return parts.join(QLatin1Char(' '));
}
