#include "FileTreeWatcher.h"

#include "Diagnostics/Diag.h"
#include "Platform/PathEventsWatcher.h"

#include <QPointer>
#include <QTimer>

std::unique_ptr<FileTreeWatcher> FileTreeWatcher::create(const QString &path, double latencySeconds,
                                                         std::function<void()> onChange)
{
    std::unique_ptr<PathEventsWatcher> events = PathEventsWatcher::create(
        path, latencySeconds,
        [onChange = std::move(onChange)](const QList<PathEventsWatcher::Change> &) {
            if (onChange)
                onChange();
        },
        maxWatches,
        [path](const QString &why) {
            Diag::log(DiagLevel::warning, QStringLiteral("file_watch_limit"), QStringLiteral("Files"),
                      QStringLiteral("Too many folders to watch; changes in the rest go unnoticed"),
                      {{QStringLiteral("path"), path}, {QStringLiteral("limit"), why}});
        });
    if (!events)
        return nullptr;
    return std::unique_ptr<FileTreeWatcher>(new FileTreeWatcher(std::move(events)));
}

FileTreeWatcher::FileTreeWatcher(std::unique_ptr<PathEventsWatcher> events)
    : m_events(std::move(events))
{
}

FileTreeWatcher::~FileTreeWatcher() = default;

QString FileTreeWatcher::path() const
{
    return m_events->path();
}

int FileTreeWatcher::watchCount() const
{
    return m_events->watchCount();
}

void FileTreeWatcher::follow(std::unique_ptr<FileTreeWatcher> &watcher, const std::optional<QString> &path,
                             QObject *owner, std::function<void()> refresh)
{
    if (watcher) {
        if (path && *path == watcher->path())
            return;
        watcher.reset();
    }
    if (!path)
        return;
    QPointer<QObject> weak(owner);
    watcher = create(*path, 0.5, [weak, refresh = std::move(refresh)] {
        if (weak)
            QTimer::singleShot(0, weak.data(), refresh);
    });
}
