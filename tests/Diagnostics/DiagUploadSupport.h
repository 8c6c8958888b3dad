#pragma once
// What the upload tests share: a real gzip reader for the bodies we send.

#include <QByteArray>
#include <QProcess>

namespace DiagUploadSupport {
// The bytes `gzip -dc` restores from data; the process's error text on failure.
inline QByteArray gunzip(const QByteArray &data, QByteArray *error = nullptr)
{
    QProcess gzip;
    gzip.start(QStringLiteral("gzip"), {QStringLiteral("-dc")});
    if (!gzip.waitForStarted())
        return {};
    gzip.write(data);
    gzip.closeWriteChannel();
    gzip.waitForFinished(60000);
    if (error)
        *error = gzip.readAllStandardError();
    return gzip.exitCode() == 0 ? gzip.readAllStandardOutput() : QByteArray();
}
}
