#pragma once
// Tells its owner that something changed below one folder, never what: the owner rescans
// what it shows. Events of a burst are gathered for the latency and passed on as one
// call on the main thread. Every folder below is watched, those made later included, up
// to a fixed number of watches. Releasing the watcher closes its descriptor, so no call
// follows.

#include <QObject>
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

    QString path() const;
    int watchCount() const;

private:
    explicit FileTreeWatcher(std::unique_ptr<PathEventsWatcher> events);

    std::unique_ptr<PathEventsWatcher> m_events;
};
