#include "FileTreeWatcher.h"

#include "Diagnostics/Diag.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cmath>
#include <deque>
#include <sys/inotify.h>
#include <unistd.h>

namespace {
// Everything that changes what a folder holds or what its files contain.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB
    | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
}

std::unique_ptr<FileTreeWatcher> FileTreeWatcher::create(const QString &path, double latencySeconds,
                                                         std::function<void()> onChange)
{
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return nullptr;
    const int root = inotify_add_watch(fd, QFile::encodeName(path).constData(), kMask);
    if (root < 0) {
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<FileTreeWatcher> watcher(new FileTreeWatcher(path, fd, latencySeconds, std::move(onChange)));
    watcher->m_folders.insert(root, path);
    watcher->watchTree(path);
    return watcher;
}

FileTreeWatcher::FileTreeWatcher(const QString &path, int fd, double latencySeconds, std::function<void()> onChange)
    : m_path(path)
    , m_fd(fd)
    , m_onChange(std::move(onChange))
{
    m_gather = new QTimer(this);
    m_gather->setSingleShot(true);
    m_gather->setInterval(int(std::lround(std::max(0.0, latencySeconds) * 1000)));
    connect(m_gather, &QTimer::timeout, this, [this] {
        if (m_onChange)
            m_onChange();
    });
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] { readEvents(); });
}

FileTreeWatcher::~FileTreeWatcher()
{
    // The notifier goes before its descriptor; closing it drops every watch at once.
    delete m_notifier;
    m_notifier = nullptr;
    m_gather->stop();
    ::close(m_fd);
}

void FileTreeWatcher::watchTree(const QString &root)
{
    std::deque<QString> queue{root};
    while (!queue.empty()) {
        const QString folder = queue.front();
        queue.pop_front();
        const QFileInfoList children = QDir(folder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden
                                                                  | QDir::NoSymLinks);
        for (const QFileInfo &child : children) {
            if (!addWatch(child.filePath()))
                return;
            queue.push_back(child.filePath());
        }
    }
}

bool FileTreeWatcher::addWatch(const QString &folder)
{
    if (m_folders.size() >= maxWatches) {
        if (!m_limitLogged) {
            m_limitLogged = true;
            Diag::log(DiagLevel::warning, QStringLiteral("file_watch_limit"), QStringLiteral("Files"),
                      QStringLiteral("Too many folders to watch; changes in the rest go unnoticed"),
                      {{QStringLiteral("path"), m_path}, {QStringLiteral("limit"), QString::number(maxWatches)}});
        }
        return false;
    }
    const int wd = inotify_add_watch(m_fd, QFile::encodeName(folder).constData(), kMask);
    if (wd >= 0)
        m_folders.insert(wd, folder);
    // A folder that went away meanwhile is not a reason to stop the walk.
    return true;
}

void FileTreeWatcher::readEvents()
{
    alignas(inotify_event) char buffer[16 * 1024];
    bool changed = false;
    for (;;) {
        const ssize_t length = ::read(m_fd, buffer, sizeof buffer);
        if (length <= 0)
            break;
        for (ssize_t offset = 0; offset < length;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + offset);
            offset += ssize_t(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                changed = true;
                continue;
            }
            if (event->mask & IN_IGNORED) {
                m_folders.remove(event->wd);
                continue;
            }
            changed = true;
            if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO)) && event->len > 0) {
                const auto it = m_folders.constFind(event->wd);
                if (it != m_folders.cend()) {
                    const QString folder = it.value() + QLatin1Char('/') + QFile::decodeName(event->name);
                    if (addWatch(folder))
                        watchTree(folder);
                }
            }
        }
    }
    if (changed && !m_gather->isActive())
        m_gather->start();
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
