#include "Platform/PathEventsWatcher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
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
} // namespace

std::unique_ptr<PathEventsWatcher> PathEventsWatcher::create(const QString &path, double latencySeconds,
                                                             OnChange onChange, int maxWatches,
                                                             OnWatchLimit onWatchLimit)
{
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return nullptr;
    const int root = inotify_add_watch(fd, QFile::encodeName(path).constData(), kMask);
    if (root < 0) {
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<PathEventsWatcher> watcher(new PathEventsWatcher(path, fd, latencySeconds, std::move(onChange),
                                                                     maxWatches, std::move(onWatchLimit)));
    watcher->m_folders.insert(root, withoutTrailingSlashes(path));
    watcher->watchTree(withoutTrailingSlashes(path));
    return watcher;
}

PathEventsWatcher::PathEventsWatcher(const QString &path, int fd, double latencySeconds, OnChange onChange,
                                     int maxWatches, OnWatchLimit onWatchLimit)
    : m_path(path)
    , m_fd(fd)
    , m_maxWatches(maxWatches)
    , m_onChange(std::move(onChange))
    , m_onWatchLimit(std::move(onWatchLimit))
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
    std::deque<QString> queue{root};
    while (!queue.empty()) {
        const QString folder = queue.front();
        queue.pop_front();
        const QFileInfoList children = QDir(folder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden
                                                                  | QDir::NoSymLinks);
        for (const QFileInfo &child : children) {
            const Added added = addWatch(child.filePath());
            if (added == Added::limit)
                return false;
            if (added == Added::yes)
                queue.push_back(child.filePath());
        }
    }
    return true;
}

PathEventsWatcher::Added PathEventsWatcher::addWatch(const QString &folder)
{
    if (m_folders.size() >= m_maxWatches) {
        reachedLimit(QString::number(m_maxWatches) + QStringLiteral(" folders"));
        return Added::limit;
    }
    const int wd = inotify_add_watch(m_fd, QFile::encodeName(folder).constData(), kMask);
    if (wd >= 0) {
        m_folders.insert(wd, folder);
        return Added::yes;
    }
    if (errno == ENOSPC || errno == ENOMEM) {
        reachedLimit(QStringLiteral("the system's inotify watch limit"));
        return Added::limit;
    }
    // A folder that went away meanwhile is not a reason to stop the walk.
    return Added::skipped;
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
    for (auto it = m_folders.begin(); it != m_folders.end();) {
        if (it.value() == folder || it.value().startsWith(below)) {
            inotify_rm_watch(m_fd, it.key());
            it = m_folders.erase(it);
        } else {
            ++it;
        }
    }
}

PathEventsWatcher::Records PathEventsWatcher::parseRecords(const QByteArray &buffer, const QHash<int, QString> &folders,
                                                           const QString &rootPath)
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
            continue;
        }
        const auto found = folders.constFind(event.wd);
        if (found == folders.cend())
            continue; // a watch dropped since the kernel wrote the record
        const QString folder = found.value();
        if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
            // Below the root the parent's own record names the change.
            if (folder == root)
                records.changes << Change{root, true};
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
    const Records records = parseRecords(buffer, m_folders, m_path);
    for (const int wd : records.ignored)
        m_folders.remove(wd);
    for (const Change &change : records.changes)
        note(change);
    for (const Records::FolderStep &step : records.folders) {
        if (!step.watch) {
            dropTree(step.folder);
        } else if (addWatch(step.folder) == Added::yes) {
            watchTree(step.folder);
        }
    }
    // Records the kernel dropped may have named folders made since: walk again, so that
    // they are watched from now on (a folder already watched keeps its watch).
    const QString root = withoutTrailingSlashes(m_path);
    if (records.changes.contains(Change{root, true}))
        watchTree(root);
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
