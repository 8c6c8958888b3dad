#pragma once
// One upload of local files or pasted data into a host project over the host link
// ("fs.upload", 1 MiB per request, one request in flight), its progress, its outcome and
// the texts the terminal badge and the composer show for them. Main thread only.

#include "Remote/HostUploadSource.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

class HostClient;
class QFile;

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
        qint64 sent = 0;  // acknowledged by the host, over all files
        qint64 total = 0; // the sum of all sizes
        bool operator==(const Progress &) const = default;
    };
    struct Failure
    {
        enum class Kind { tooLarge, notAFile, unreadable, host, cancelled };
        Kind kind = Kind::host;
        QString name; // tooLarge, notAFile, unreadable
        qint64 size = 0; // tooLarge
        QString text; // host
        QString description() const;
        bool operator==(const Failure &) const = default;
    };
    using Outcome = std::variant<QList<HostUploadedFile>, Failure>;
    using ProgressHandler = std::function<void(const Progress &)>;
    using Completion = std::function<void(const Outcome &)>;

    // The largest file the host takes; one byte more is refused before any request.
    static constexpr qint64 maxFileBytes = 52428800;
    static constexpr qint64 defaultChunkBytes = 1048576;

    // An upload that sends nothing (fakes of the link build on it).
    explicit HostUpload(QObject *parent = nullptr);
    // `project` is the project's path on the host. The upload owns itself from start()
    // until it finishes, and is deleted later then: a caller that keeps it holds a QPointer.
    HostUpload(HostClient *client, const QString &project, const QList<HostUploadSource> &sources,
               qint64 chunkBytes = defaultChunkBytes);
    ~HostUpload() override;

    // Measures every source, then sends them one after the other. A source refused while
    // measuring completes the upload before this returns; everything else comes later.
    void start(ProgressHandler progress, Completion completion);
    // Stops the upload; the host drops a file it had begun, the completion reports `cancelled`.
    virtual void cancel();
    bool isFinished() const { return m_finished; }

private:
    std::optional<Failure> measure();
    void beginFile();
    // The next piece of the current source; none when the file shrank or failed to read.
    std::optional<QByteArray> nextChunk();
    void sendChunk();
    void chunkAnswered(qint64 length, bool done, const std::optional<QJsonValue> &result,
                       const std::optional<QString> &error);
    void cancelOnHost();
    void finish(const Outcome &outcome);
    QString currentName() const;

    QPointer<HostClient> m_client;
    QString m_project;
    QList<HostUploadSource> m_sources;
    qint64 m_chunkBytes = defaultChunkBytes;
    QList<qint64> m_sizes;
    qsizetype m_index = 0;
    qint64 m_offset = 0;
    qint64 m_sentBefore = 0;
    std::optional<QString> m_uploadID;
    std::unique_ptr<QFile> m_handle;
    QList<HostUploadedFile> m_results;
    bool m_finished = false;
    ProgressHandler m_onProgress;
    Completion m_onDone;
};

namespace HostUploadFormat {
// "Uploading <name>[ (i/n)] to the host… <percent>%".
QString progressText(const HostUpload::Progress &progress);
// The host paths joined by blanks, each one a shell word: a path with anything but
// [A-Za-z0-9_./@%+=:,-] is single-quoted, so typed into a shell it is one plain argument.
QString pathsText(const QList<HostUploadedFile> &files);
}
