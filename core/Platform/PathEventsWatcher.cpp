#include "Platform/PathEventsWatcher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <queue>
#include <tuple>
#include <vector>
#include <sys/inotify.h>
#include <unistd.h>

namespace {
// Everything that changes what a folder holds or what its files contain.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB
    | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

QString withoutTrailingSlashes(QString path)
{
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

QString joined(const QString &folder, const QString &name)
{
    return folder == QLatin1String("/") ? QString(folder + name) : QString(folder + QLatin1Char('/') + name);
}

int depthOf(const QString &folder)
{
    return int(folder.count(QLatin1Char('/')));
}
} // namespace

std::unique_ptr<PathEventsWatcher> PathEventsWatcher::create(const QString &path, double latencySeconds,
                                                             OnChange onChange, int maxWatches,
                                                             OnWatchLimit onWatchLimit, Rank rank)
{
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return nullptr;
    const int root = inotify_add_watch(fd, QFile::encodeName(path).constData(), kMask);
    if (root < 0) {
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<PathEventsWatcher> watcher(new PathEventsWatcher(
        path, fd, latencySeconds, std::move(onChange), maxWatches, std::move(onWatchLimit), std::move(rank)));
    watcher->remember(root, withoutTrailingSlashes(path), 0);
    watcher->watchTree(withoutTrailingSlashes(path));
    watcher->watchAncestors();
    return watcher;
}

PathEventsWatcher::PathEventsWatcher(const QString &path, int fd, double latencySeconds, OnChange onChange,
                                     int maxWatches, OnWatchLimit onWatchLimit, Rank rank)
    : m_path(path)
    , m_fd(fd)
    , m_maxWatches(maxWatches)
    , m_onChange(std::move(onChange))
    , m_onWatchLimit(std::move(onWatchLimit))
    , m_rank(std::move(rank))
{
    m_gather = new QTimer(this);
    m_gather->setSingleShot(true);
    m_gather->setInterval(int(std::lround(std::max(0.0, latencySeconds) * 1000)));
    connect(m_gather, &QTimer::timeout, this, [this] { deliver(); });
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] { readEvents(); });
}

PathEventsWatcher::~PathEventsWatcher()
{
    // The notifier goes before its descriptor; closing it drops every watch at once.
    delete m_notifier;
    m_notifier = nullptr;
    m_gather->stop();
    ::close(m_fd);
}

bool PathEventsWatcher::watchTree(const QString &root)
{
    // Lowest rank first, then shallow before deep, then in the order found. Ranks never
    // fall on the way down, so once a folder meets the limit every one left ranks at
    // least as late: the walk ends there.
    using Item = std::tuple<int, int, quint64, QString>;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue;
    quint64 order = 0;
    queue.emplace(rankOf(root), depthOf(root), order++, root);
    while (!queue.empty()) {
        const auto [rank, depth, found, folder] = queue.top();
        queue.pop();
        if (rank < 0)
            continue;
        const Added added = addWatch(folder, rank);
        if (added == Added::limit)
            return false;
        if (added == Added::skipped)
            continue;
        const QFileInfoList children = QDir(folder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden
                                                                  | QDir::NoSymLinks);
        for (const QFileInfo &child : children) {
            const QString path = child.filePath();
            if (const int childRank = rankOf(path); childRank >= 0)
                queue.emplace(std::max(rank, childRank), depth + 1, order++, path);
        }
    }
    return true;
}

int PathEventsWatcher::rankOf(const QString &folder) const
{
    if (!m_rank || folder == withoutTrailingSlashes(m_path))
        return 0;
    return m_rank(folder);
}

PathEventsWatcher::Added PathEventsWatcher::addWatch(const QString &folder, int rank)
{
    if (const auto known = m_watchOf.constFind(folder); known != m_watchOf.cend()) {
        m_ranks.insert(known.value(), rank);
        return Added::yes;
    }
    if (m_folders.size() >= m_maxWatches && !evictAfter(rank)) {
        reachedLimit(QString::number(m_maxWatches) + QStringLiteral(" folders"));
        return Added::limit;
    }
    for (;;) {
        const int wd = inotify_add_watch(m_fd, QFile::encodeName(folder).constData(), kMask);
        if (wd >= 0) {
            remember(wd, folder, rank);
            return Added::yes;
        }
        if (errno != ENOSPC && errno != ENOMEM)
            break;
        // The system's limit: a folder that ranks first still takes a later one's watch.
        if (!evictAfter(rank)) {
            reachedLimit(QStringLiteral("the system's inotify watch limit"));
            return Added::limit;
        }
    }
    // A folder that went away meanwhile is not a reason to stop the walk.
    return Added::skipped;
}

bool PathEventsWatcher::evictAfter(int rank)
{
    int victim = -1;
    std::pair<int, int> latest{rank, 0};
    for (auto it = m_ranks.cbegin(); it != m_ranks.cend(); ++it) {
        if (it.value() <= rank)
            continue;
        const std::pair<int, int> key{it.value(), depthOf(m_folders.value(it.key()))};
        if (victim < 0 || key > latest) {
            victim = it.key();
            latest = key;
        }
    }
    if (victim < 0)
        return false;
    inotify_rm_watch(m_fd, victim);
    forget(victim);
    return true;
}

void PathEventsWatcher::remember(int wd, const QString &folder, int rank)
{
    // One folder reached by two paths keeps one descriptor, named by the later path.
    if (const auto known = m_folders.constFind(wd); known != m_folders.cend())
        m_watchOf.remove(known.value());
    m_folders.insert(wd, folder);
    m_watchOf.insert(folder, wd);
    m_ranks.insert(wd, rank);
}

void PathEventsWatcher::forget(int wd)
{
    if (const auto known = m_folders.constFind(wd); known != m_folders.cend()) {
        if (m_watchOf.value(known.value(), -1) == wd)
            m_watchOf.remove(known.value());
        m_folders.erase(known);
    }
    m_ranks.remove(wd);
}

void PathEventsWatcher::rerank(const QStringList &first)
{
    const QString root = withoutTrailingSlashes(m_path);
    for (auto it = m_folders.cbegin(); it != m_folders.cend(); ++it)
        m_ranks.insert(it.key(), rankOf(it.value()));
    for (const QString &folder : first) {
        if (folder != root && !folder.startsWith(root + QLatin1Char('/')))
            continue;
        if (!m_watchOf.contains(folder) && !watchTree(folder))
            return;
    }
}

void PathEventsWatcher::reachedLimit(const QString &why)
{
    // A folder without a watch hides its changes, so nothing below the root is known.
    note({withoutTrailingSlashes(m_path), true});
    if (m_limitLogged)
        return;
    m_limitLogged = true;
    if (m_onWatchLimit)
        m_onWatchLimit(why);
}

void PathEventsWatcher::dropTree(const QString &folder)
{
    const QString below = folder + QLatin1Char('/');
    QList<int> gone;
    for (auto it = m_folders.cbegin(); it != m_folders.cend(); ++it) {
        if (it.value() == folder || it.value().startsWith(below))
            gone << it.key();
    }
    for (const int wd : gone) {
        inotify_rm_watch(m_fd, wd);
        forget(wd);
    }
}

PathEventsWatcher::Records PathEventsWatcher::parseRecords(const QByteArray &buffer, const QHash<int, QString> &folders,
                                                           const QString &rootPath, const QSet<int> &ancestors)
{
    const QString root = withoutTrailingSlashes(rootPath);
    Records records;
    constexpr qsizetype header = qsizetype(sizeof(inotify_event));
    for (qsizetype offset = 0; buffer.size() - offset >= header;) {
        inotify_event event;
        std::memcpy(&event, buffer.constData() + offset, size_t(header));
        if (qsizetype(event.len) > buffer.size() - offset - header)
            break; // a cut record: nothing after it can be trusted
        const char *nameBytes = buffer.constData() + offset + header;
        offset += header + qsizetype(event.len);
        if (event.mask & IN_Q_OVERFLOW) {
            records.changes << Change{root, true};
            continue;
        }
        if (event.mask & IN_IGNORED) {
            records.ignored << event.wd;
            if (folders.value(event.wd) == root)
                records.rootGone = true;
            continue;
        }
        const auto found = folders.constFind(event.wd);
        if (found == folders.cend()) {
            if (ancestors.contains(event.wd) && (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT))) {
                records.changes << Change{root, true};
                records.rootGone = true;
            }
            continue; // else a watch dropped since the kernel wrote the record
        }
        const QString folder = found.value();
        if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
            // Below the root the parent's own record names the change.
            if (folder == root) {
                records.changes << Change{root, true};
                records.rootGone = true;
            }
            continue;
        }
        records.changes << Change{folder, false};
        const QString name = QFile::decodeName(QByteArray(nameBytes, qsizetype(::strnlen(nameBytes, event.len))));
        if (!(event.mask & IN_ISDIR) || name.isEmpty())
            continue;
        const QString child = joined(folder, name);
        if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
            // What was made inside before its watch existed is not known precisely.
            records.changes << Change{child, true};
            records.folders << Records::FolderStep{child, true};
        } else if (event.mask & IN_MOVED_FROM) {
            records.folders << Records::FolderStep{child, false};
        }
    }
    return records;
}

void PathEventsWatcher::feedRecords(const QByteArray &buffer)
{
    const Records records = parseRecords(buffer, m_folders, m_path, m_ancestorWds);
    for (const int wd : records.ignored) {
        forget(wd);
        m_ancestorWds.remove(wd);
        if (wd == m_awaitWd)
            m_awaitWd = -1;
    }
    for (const Change &change : records.changes)
        note(change);
    for (const Records::FolderStep &step : records.folders) {
        if (!step.watch)
            dropTree(step.folder);
        else
            watchTree(step.folder);
    }
    if (records.rootGone && !m_rootLost) {
        loseRoot();
        return;
    }
    // While the root is lost only the folder above it speaks: perhaps of the root made
    // again.
    if (m_rootLost) {
        awaitRoot();
        return;
    }
    // Records the kernel dropped may have named folders made since: walk again, so that
    // they are watched from now on (a folder already watched keeps its watch).
    const QString root = withoutTrailingSlashes(m_path);
    if (records.changes.contains(Change{root, true}))
        watchTree(root);
}

void PathEventsWatcher::loseRoot()
{
    // The watches left follow folders that are no longer below the path (a root moved
    // away, with everything in it): a folder made at the path later would go unheard.
    const QString root = withoutTrailingSlashes(m_path);
    dropTree(root);
    // Before the wait, whose watch of a folder above may share a descriptor with them.
    dropAncestors();
    m_rootLost = true;
    note({root, true});
    awaitRoot();
}

void PathEventsWatcher::awaitRoot()
{
    const QString root = withoutTrailingSlashes(m_path);
    // The nearest folder above that exists now; a deeper one made since replaces the one
    // watched, since what is made inside it would not be heard from higher up.
    QString above = root;
    int wd = -1;
    do {
        const qsizetype slash = above.lastIndexOf(QLatin1Char('/'));
        above = slash <= 0 ? QStringLiteral("/") : above.left(slash);
        if (above == m_awaitFolder && m_awaitWd >= 0) {
            wd = m_awaitWd;
            break;
        }
        wd = inotify_add_watch(m_fd, QFile::encodeName(above).constData(),
                               IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    } while (wd < 0 && above != QLatin1String("/"));
    if (wd != m_awaitWd && m_awaitWd >= 0)
        inotify_rm_watch(m_fd, m_awaitWd);
    m_awaitWd = wd;
    m_awaitFolder = wd >= 0 ? above : QString();

    // Looked at only after the folder above is watched: a root made in between is not
    // missed.
    const int rootWd = inotify_add_watch(m_fd, QFile::encodeName(root).constData(), kMask);
    if (rootWd < 0)
        return;
    if (m_awaitWd >= 0 && m_awaitWd != rootWd)
        inotify_rm_watch(m_fd, m_awaitWd);
    m_awaitWd = -1;
    m_awaitFolder.clear();
    m_rootLost = false;
    remember(rootWd, root, 0);
    watchTree(root);
    watchAncestors();
    note({root, true});
}

void PathEventsWatcher::watchAncestors()
{
    QString above = withoutTrailingSlashes(m_path);
    for (;;) {
        const qsizetype slash = above.lastIndexOf(QLatin1Char('/'));
        if (slash <= 0)
            return; // "/" itself never moves
        above = above.left(slash);
        // Added to what a watch of the same folder already asks for: a folder of the
        // tree reached again through a link keeps its own events.
        const int wd = inotify_add_watch(m_fd, QFile::encodeName(above).constData(),
                                         IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR | IN_MASK_ADD);
        if (wd >= 0 && !m_folders.contains(wd))
            m_ancestorWds.insert(wd);
    }
}

void PathEventsWatcher::dropAncestors()
{
    for (const int wd : std::as_const(m_ancestorWds)) {
        if (!m_folders.contains(wd))
            inotify_rm_watch(m_fd, wd);
    }
    m_ancestorWds.clear();
}

void PathEventsWatcher::readEvents()
{
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t length = ::read(m_fd, buffer, sizeof buffer);
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0)
            break;
        feedRecords(QByteArray::fromRawData(buffer, qsizetype(length)));
    }
}

void PathEventsWatcher::note(const Change &raw)
{
    const Change change{withoutTrailingSlashes(raw.path), raw.mustScan};
    if (const auto it = m_pendingIndex.constFind(change.path); it != m_pendingIndex.cend()) {
        m_pending[it.value()].mustScan = m_pending[it.value()].mustScan || change.mustScan;
    } else {
        m_pendingIndex.insert(change.path, m_pending.size());
        m_pending << change;
    }
    if (!m_gather->isActive())
        m_gather->start();
}

void PathEventsWatcher::deliver()
{
    const QList<Change> changes = std::exchange(m_pending, {});
    m_pendingIndex.clear();
    if (!changes.isEmpty() && m_onChange)
        m_onChange(changes);
}
