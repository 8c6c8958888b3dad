#pragma once
// Names the folders below one folder whose contents changed, gathered over a latency and
// handed to the owner as one list on the thread that made the watcher. One inotify
// descriptor with a watch per folder (hidden ones included, so a repository's .git too),
// folders made later watched as they appear, one socket notifier. Where the kernel
// cannot say what changed (its queue overflowed, a folder could not be watched) the
// change is a must-scan of the root. A root deleted or moved away, itself or with a folder
// above it, is watched for again from the nearest folder above it, and followed anew
// once something is at its path.
// Releasing the watcher closes its descriptor, so no call follows.
// Watches are few (a cap of the owner's, and the system's own limit): an owner may rank
// the folders, and the watches go to the lowest ranks first, shallow before deep.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QSocketNotifier;
class QTimer;

class PathEventsWatcher : public QObject
{
public:
    struct Change
    {
        QString path;          // absolute, without a trailing "/"
        bool mustScan = false; // what changed below `path` is not known precisely
        bool operator==(const Change &other) const = default;
    };
    using OnChange = std::function<void(const QList<Change> &changes)>;
    // Called once per watcher when a folder could not be watched: the watcher's own cap
    // or the system's limit. The text says which.
    using OnWatchLimit = std::function<void(const QString &why)>;
    // The rank of a folder below the root (absolute path, no trailing "/"). A folder never
    // ranks before its parent. Once the cap is reached, a folder of a lower rank takes the
    // watch of one of a higher rank (the deepest); a negative rank is never watched, nor
    // what lies below it. Without a rank every folder ranks alike: breadth first.
    using Rank = std::function<int(const QString &folder)>;

    // None when the folder itself cannot be watched.
    static std::unique_ptr<PathEventsWatcher> create(const QString &path, double latencySeconds, OnChange onChange,
                                                     int maxWatches, OnWatchLimit onWatchLimit = {}, Rank rank = {});
    ~PathEventsWatcher() override;

    QString path() const { return m_path; }
    int watchCount() const { return int(m_folders.size()); }

    // What one read of the descriptor says, in record order. Pure, so that records the
    // kernel rarely writes (an overflow) can be fed to it.
    struct Records
    {
        struct FolderStep
        {
            QString folder;
            bool watch = false; // true: made or moved in, to watch with what lies below;
                                // false: moved away, its watches and those below dropped
            bool operator==(const FolderStep &other) const = default;
        };
        QList<Change> changes;
        QList<FolderStep> folders; // in record order
        QList<int> ignored;        // watches the kernel has removed
        bool rootGone = false;     // the root was deleted or moved away, or a folder above it was
    };
    // `ancestors`: the watches of the folders above the root.
    static Records parseRecords(const QByteArray &buffer, const QHash<int, QString> &folders, const QString &root,
                                const QSet<int> &ancestors = {});

    // As if the bytes had been read from the descriptor.
    void feedRecords(const QByteArray &buffer);

    // The ranks changed: each watch takes its new rank, and the given folders (those that
    // now rank first, parents before children) are watched with what lies below them.
    void rerank(const QStringList &first);
    bool isWatched(const QString &folder) const { return m_watchOf.contains(folder); }

private:
    PathEventsWatcher(const QString &path, int fd, double latencySeconds, OnChange onChange, int maxWatches,
                      OnWatchLimit onWatchLimit, Rank rank);
    enum class Added { yes, skipped, limit };
    // Watches the folder and every folder below it, by rank, then shallow before deep;
    // false at a limit.
    bool watchTree(const QString &root);
    Added addWatch(const QString &folder, int rank);
    // Frees the watch of the deepest folder that ranks after `rank`; false when none does.
    bool evictAfter(int rank);
    int rankOf(const QString &folder) const;
    void remember(int wd, const QString &folder, int rank);
    void forget(int wd);
    void dropTree(const QString &folder);
    void reachedLimit(const QString &why);
    // Drops every watch and waits for the path to name a folder again.
    void loseRoot();
    // Watches the nearest existing folder above the root, and the root once it is there.
    void awaitRoot();
    // The folders above the root, watched only for moving themselves away: the root's
    // path then names another folder, or none, while its own watch stays on the folder
    // that moved.
    void watchAncestors();
    void dropAncestors();
    void readEvents();
    void note(const Change &change);
    void deliver();

    const QString m_path;
    int m_fd = -1;
    const int m_maxWatches;
    QSocketNotifier *m_notifier = nullptr;
    QTimer *m_gather = nullptr;
    OnChange m_onChange;
    OnWatchLimit m_onWatchLimit;
    const Rank m_rank;
    QHash<int, QString> m_folders; // watch descriptor -> folder
    QHash<QString, int> m_watchOf; // folder -> watch descriptor
    QHash<int, int> m_ranks;       // watch descriptor -> rank
    QList<Change> m_pending;
    QHash<QString, qsizetype> m_pendingIndex; // path -> index in m_pending
    bool m_limitLogged = false;
    bool m_rootLost = false;
    int m_awaitWd = -1; // the folder above the lost root that is watched for it
    QString m_awaitFolder;
    QSet<int> m_ancestorWds; // while the root is followed
};
