#pragma once
// Tells its owner that something changed below one folder, never what: the owner rescans
// what it shows. Events of a burst are gathered for the latency and passed on as one
// call on the main thread. Every folder below is watched, those made later included, up
// to a fixed number of watches. Releasing the watcher closes its descriptor, so no call
// follows.

#include <QHash>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QSocketNotifier;
class QTimer;

class FileTreeWatcher : public QObject
{
public:
    // The most folders one watcher watches; folders past it go unwatched (logged once).
    static constexpr int maxWatches = 8192;

    // None when the folder itself cannot be watched.
    static std::unique_ptr<FileTreeWatcher> create(const QString &path, double latencySeconds,
                                                   std::function<void()> onChange);
    ~FileTreeWatcher() override;

    // An owner's one watcher made to follow the folder it wants: kept for the same folder,
    // dropped for none, replaced for another. The new watcher's call runs `refresh` on the
    // owner's thread once the call is over (the refresh may replace this very watcher),
    // and only while the owner lives.
    static void follow(std::unique_ptr<FileTreeWatcher> &watcher, const std::optional<QString> &path,
                       QObject *owner, std::function<void()> refresh);

    QString path() const { return m_path; }
    int watchCount() const { return int(m_folders.size()); }

private:
    FileTreeWatcher(const QString &path, int fd, double latencySeconds, std::function<void()> onChange);
    // Adds the folder and, breadth first, every folder below it.
    void watchTree(const QString &root);
    bool addWatch(const QString &folder);
    void readEvents();

    const QString m_path;
    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
    QTimer *m_gather = nullptr;
    std::function<void()> m_onChange;
    QHash<int, QString> m_folders; // watch descriptor -> folder
    bool m_limitLogged = false;
};
