#pragma once
// One upload of local files or pasted data into a host project, its progress, its
// outcome and the texts the composer shows for them.

#include "Remote/HostUploadSource.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <variant>

struct HostUploadedFile
{
    QString path; // on the host
    QString rel;  // relative to the host project
    bool operator==(const HostUploadedFile &) const = default;
};

class HostUpload : public QObject
{
    Q_OBJECT
public:
    struct Progress
    {
        QString fileName;
        int fileIndex = 0; // counted from 0
        int fileCount = 1;
        qint64 bytesSent = 0;
        qint64 bytesTotal = 0;
    };
    struct Failure
    {
        enum class Kind { tooLarge, notAFile, unreadable, host, cancelled };
        Kind kind = Kind::host;
        QString name; // tooLarge
        qint64 size = 0;
        QString description() const;
    };
    using Outcome = std::variant<QList<HostUploadedFile>, Failure>;
    using ProgressHandler = std::function<void(const Progress &)>;
    using Completion = std::function<void(const Outcome &)>;

    using QObject::QObject;
    // Stops the upload; its completion reports `cancelled`.
    virtual void cancel() {}
};

namespace HostUploadFormat {
QString progressText(const HostUpload::Progress &progress);
QString pathsText(const QList<HostUploadedFile> &files);
}
