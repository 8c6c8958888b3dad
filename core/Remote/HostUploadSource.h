#pragma once
// One thing to upload to a host project: a local file, or named data (a pasted image).

#include <QByteArray>
#include <QString>
#include <QUrl>

struct HostUploadSource
{
    enum class Kind { file, data };
    Kind kind = Kind::file;
    QUrl url;        // file
    QString name;    // data
    QByteArray data; // data

    static HostUploadSource fromFile(const QUrl &url) { return {Kind::file, url, {}, {}}; }
    static HostUploadSource fromData(const QString &name, const QByteArray &data) { return {Kind::data, {}, name, data}; }
};
