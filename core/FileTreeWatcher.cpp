#include "FileTreeWatcher.h"

#include "Diagnostics/Diag.h"
#include "FileTreeListing.h"
#include "Platform/PathEventsWatcher.h"

#include <QFile>
#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace {
// The tree's ranks, best first.
enum Rank { shown = 0, ordinary = 1, hiddenOrLibrary = 2 };
}

// What the tree shows open, read by the rank on the thread that owns the watcher.
struct FileTreeWatcher::Ranks
{
    QString root;
    QSet<QString> expanded;

    // Expanded folders whose every folder up to the root is expanded too: those whose
    // contents the tree lists. Parents come before their children.
    QStringList shownOpen() const
    {
        QStringList out;
        for (const QString &folder : expanded) {
            if (rank(folder) == shown)
                out << folder;
        }
        std::sort(out.begin(), out.end(), [](const QString &a, const QString &b) {
            const qsizetype da = a.count(QLatin1Char('/')), db = b.count(QLatin1Char('/'));
            return da != db ? da < db : a < b;
        });
        return out;
    }

    int rank(const QString &folder) const
    {
        const QString below = root.endsWith(QLatin1Char('/')) ? root : QString(root + QLatin1Char('/'));
        if (folder == root || !folder.startsWith(below))
            return shown;
        const QStringList parts = folder.mid(below.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
        bool open = true;
        QString path = root;
        bool aside = false;
        for (const QString &part : parts) {
            if (!path.endsWith(QLatin1Char('/')))
                path += QLatin1Char('/');
            path += part;
            open = open && expanded.contains(path);
            aside = aside || part.startsWith(QLatin1Char('.')) || FileTreeListing::libraryDirNames().contains(part);
        }
        if (open)
            return shown;
        return aside ? hiddenOrLibrary : ordinary;
    }
};

int FileTreeWatcher::watchBudget()
{
    // The user's own limit and the one of the user namespace the process runs in; either
    // may be the lower.
    int userLimit = -1;
    for (const char *file : {"/proc/sys/fs/inotify/max_user_watches", "/proc/sys/user/max_inotify_watches"}) {
        QFile limit{QString::fromLatin1(file)};
        bool ok = false;
        const int value = limit.open(QIODevice::ReadOnly) ? limit.readAll().trimmed().toInt(&ok) : 0;
        if (ok && value > 0 && (userLimit < 0 || value < userLimit))
            userLimit = value;
    }
    return userLimit < 0 ? maxWatches : std::clamp(userLimit / 4, 1, maxWatches);
}

std::unique_ptr<FileTreeWatcher> FileTreeWatcher::create(const QString &path, double latencySeconds,
                                                         std::function<void()> onChange,
                                                         const std::optional<QSet<QString>> &expanded)
{
    std::shared_ptr<Ranks> ranks;
    PathEventsWatcher::Rank rank;
    if (expanded) {
        ranks = std::make_shared<Ranks>(Ranks{path, *expanded});
        rank = [ranks](const QString &folder) { return ranks->rank(folder); };
    }
    std::unique_ptr<PathEventsWatcher> events = PathEventsWatcher::create(
        path, latencySeconds,
        [onChange = std::move(onChange)](const QList<PathEventsWatcher::Change> &) {
            if (onChange)
                onChange();
        },
        watchBudget(),
        [path](const QString &why) {
            Diag::log(DiagLevel::warning, QStringLiteral("file_watch_limit"), QStringLiteral("Files"),
                      QStringLiteral("Too many folders to watch; changes in the rest go unnoticed"),
                      {{QStringLiteral("path"), path}, {QStringLiteral("limit"), why}});
        },
        std::move(rank));
    if (!events)
        return nullptr;
    return std::unique_ptr<FileTreeWatcher>(new FileTreeWatcher(std::move(events), std::move(ranks)));
}

FileTreeWatcher::FileTreeWatcher(std::unique_ptr<PathEventsWatcher> events, std::shared_ptr<Ranks> ranks)
    : m_events(std::move(events))
    , m_ranks(std::move(ranks))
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

bool FileTreeWatcher::isWatched(const QString &folder) const
{
    return m_events->isWatched(folder);
}

void FileTreeWatcher::setExpanded(const QSet<QString> &expanded)
{
    if (!m_ranks || m_ranks->expanded == expanded)
        return;
    m_ranks->expanded = expanded;
    m_events->rerank(m_ranks->shownOpen());
}

void FileTreeWatcher::follow(std::unique_ptr<FileTreeWatcher> &watcher, const std::optional<QString> &path,
                             QObject *owner, std::function<void()> refresh,
                             const std::optional<QSet<QString>> &expanded)
{
    if (watcher) {
        if (path && *path == watcher->path()) {
            if (expanded)
                watcher->setExpanded(*expanded);
            return;
        }
        watcher.reset();
    }
    if (!path)
        return;
    QPointer<QObject> weak(owner);
    watcher = create(
        *path, 0.5,
        [weak, refresh = std::move(refresh)] {
            if (weak)
                QTimer::singleShot(0, weak.data(), refresh);
        },
        expanded);
}
