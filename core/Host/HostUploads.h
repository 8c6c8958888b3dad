#pragma once
// Files a remote composer attaches, moved onto the host in chunks: each upload grows in
// "<project>/.quorvane/uploads/.partial/<id>" and, once complete, moves to
// "<project>/.quorvane/uploads/<day>/<safe name>", a folder git is told to ignore. Every
// upload's state and file is touched on one serial queue only.

#include "Host/HostError.h"
#include "Host/HostPeer.h"
#include "Platform/SerialQueue.h"

#include <QHash>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>
#include <utility>
#include <variant>

class HostUploads
{
public:
    static constexpr qint64 maxChunk = 2097152;
    static constexpr qint64 maxSize = 52428800;
    static constexpr qint64 staleSeconds = 900;

    HostUploads();
    ~HostUploads(); // applies what is queued first

    // The dated folder's name for a finished file, asked when it finishes; the local date
    // by default. Tests replace it.
    std::function<QString()> day;

    using Reply = std::function<void(const std::variant<QJsonObject, HostError> &)>;
    // Main thread; return at once and reply from the queue.
    void chunk(const QString &project, const std::shared_ptr<HostPeer> &client, const QJsonObject &req, Reply reply);
    void cancel(const QString &id, Reply reply);
    // Drops every upload this client created, with its partial file.
    void forget(const std::weak_ptr<HostPeer> &client);

    static QString safeName(const QString &name);
    // Moves the file to the target unless something is there, even something that appeared
    // a moment ago; never replaces. False with errno EEXIST when the name is taken.
    static bool moveNoReplace(const QString &from, const QString &to);
    // The same between two folders' descriptors, names taken as single pieces.
    static bool moveNoReplace(int fromDir, const QByteArray &from, int toDir, const QByteArray &to);
    // "<project>/.quorvane/uploads/<sub>", made one folder at a time, each opened below the
    // project (a link may lead elsewhere inside it, never out).
    static std::variant<QString, HostError> prepareDirectory(const QString &project, const QString &sub);
    // Lists the uploads folder once in the repository's local exclude file; silent.
    static void ensureExcluded(const QString &project);

private:
    struct Partial
    {
        QString project;
        QString name;
        qint64 size = 0;
        QString path;
        std::weak_ptr<HostPeer> owner;
        qint64 received = 0;
        qint64 touched = 0; // milliseconds on the monotonic clock
    };

    std::variant<QJsonObject, HostError> apply(const QString &project, const std::weak_ptr<HostPeer> &owner,
                                               const QJsonObject &req);
    bool drop(const QString &id);
    void purgeStale();
    std::variant<std::pair<QString, QString>, HostError> finish(const Partial &partial);

    QHash<QString, Partial> m_partials; // the queue's only
    SerialQueue m_queue{QStringLiteral("quorvane.host-uploads")};
};
