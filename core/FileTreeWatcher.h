#pragma once
// Tells its owner that something changed below one folder, never what: the owner rescans
// what it shows. Events of a burst are gathered for the latency and passed on as one
// call on the main thread. Folders below are watched, those made later included, up to a
// fixed number of watches. A file tree's watcher spends them on what the tree can show
// first (the folder itself and its expanded folders), then on the other folders, shallow
// before deep, and last on hidden and library folders (node_modules and the like), whose
// watches go first when a folder that ranks before them needs one. Releasing the watcher
// closes its descriptor, so no call follows.

#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class PathEventsWatcher;

class FileTreeWatcher : public QObject
{
public:
    // The most folders one watcher watches; folders past it go unwatched (logged once).
    static constexpr int maxWatches = 8192;
    // What one watcher may take: maxWatches, or a quarter of the user's inotify watches
    // when that is less. Older kernels allow a user only 8,192 in all; one large tree
    // would otherwise leave none for the owner's editors, sync clients or other windows.
    static int watchBudget();

    // None when the folder itself cannot be watched. With `expanded` (absolute paths of
    // the folders the owner's tree shows open), the watches follow the tree's ranks;
    // without, every folder ranks alike.
    static std::unique_ptr<FileTreeWatcher> create(const QString &path, double latencySeconds,
                                                   std::function<void()> onChange,
                                                   const std::optional<QSet<QString>> &expanded = std::nullopt);
    ~FileTreeWatcher() override;

    // An owner's one watcher made to follow the folder it wants: kept for the same folder,
    // dropped for none, replaced for another. The new watcher's call runs `refresh` on the
    // owner's thread once the call is over (the refresh may replace this very watcher),
    // and only while the owner lives. A tree passes the folders it shows open.
    static void follow(std::unique_ptr<FileTreeWatcher> &watcher, const std::optional<QString> &path,
                       QObject *owner, std::function<void()> refresh,
                       const std::optional<QSet<QString>> &expanded = std::nullopt);

    // The tree opened or closed folders: what it now shows open is watched first.
    void setExpanded(const QSet<QString> &expanded);

    QString path() const;
    int watchCount() const;
    bool isWatched(const QString &folder) const;

private:
    struct Ranks;
    FileTreeWatcher(std::unique_ptr<PathEventsWatcher> events, std::shared_ptr<Ranks> ranks);

    std::unique_ptr<PathEventsWatcher> m_events;
    std::shared_ptr<Ranks> m_ranks; // absent without a tree's ranks
};
