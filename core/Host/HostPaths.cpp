#include "Host/HostPaths.h"

#include <QFile>
#include <QStringList>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
std::atomic<bool> walkOnly{false};

// A descriptor closed when it goes out of scope.
struct Fd
{
    int fd = -1;
    explicit Fd(int d) : fd(d) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int take()
    {
        const int d = fd;
        fd = -1;
        return d;
    }
};

HostPaths::Opened failedWith(int error)
{
    return {-1, error};
}

// rel below an already resolved root, no link followed anywhere.
HostPaths::Opened walk(const QString &root, const QString &rel, int flags, int mode)
{
    Fd dir(::open(QFile::encodeName(root).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0)
        return failedWith(errno);
    const QStringList parts = rel.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty()) {
        const int fd = ::openat(dir.fd, ".", flags | O_CLOEXEC, mode);
        return fd < 0 ? failedWith(errno) : HostPaths::Opened{fd, 0};
    }
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        const QByteArray part = QFile::encodeName(parts.at(i));
        const int next = ::openat(dir.fd, part.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return failedWith(errno == ENOTDIR ? ELOOP : errno); // O_PATH opens a link itself
        Fd previous(dir.take());
        dir.fd = next;
    }
    const int fd = ::openat(dir.fd, QFile::encodeName(parts.last()).constData(), flags | O_NOFOLLOW | O_CLOEXEC,
                            mode);
    return fd < 0 ? failedWith(errno) : HostPaths::Opened{fd, 0};
}
} // namespace

std::variant<HostPaths::Confined, HostPaths::Escape> HostPaths::confine(const std::optional<QString> &path,
                                                                        const QString &root)
{
    const QString given = path.value_or(QString());
    if (given.startsWith(QLatin1Char('~')))
        return Escape{given};
    QString candidate = given;
    if (given.startsWith(QLatin1Char('/'))) {
        const QString prefix = root == QLatin1String("/") ? root : QString(root + QLatin1Char('/'));
        if (given == root)
            candidate.clear();
        else if (given.startsWith(prefix))
            candidate = given.mid(prefix.size());
        else
            return Escape{given};
    }
    QStringList pieces;
    for (const QString &piece : candidate.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (piece == QLatin1String(".."))
            return Escape{given};
        if (piece != QLatin1String("."))
            pieces << piece;
    }
    const QString rel = pieces.join(QLatin1Char('/'));
    if (rel.isEmpty())
        return Confined{root, rel};
    return Confined{root == QLatin1String("/") ? QString(root + rel) : QString(root + QLatin1Char('/') + rel), rel};
}

std::optional<QString> HostPaths::realPath(const QString &path)
{
    char resolved[PATH_MAX];
    if (!::realpath(QFile::encodeName(path).constData(), resolved))
        return std::nullopt;
    return QFile::decodeName(resolved);
}

std::optional<HostError> HostPaths::checkResolved(const QString &abs, const QString &project)
{
    const std::optional<QString> resolved = realPath(abs);
    if (!resolved)
        return HostError::failed(QStringLiteral("no such file or directory: ") + abs);
    const QString root = realPath(project).value_or(project);
    const QString prefix = root == QLatin1String("/") ? root : QString(root + QLatin1Char('/'));
    if (*resolved == root || resolved->startsWith(prefix))
        return std::nullopt;
    return Escape{abs}.error();
}

HostPaths::Opened HostPaths::openBeneath(const QString &project, const QString &rel, int flags, int mode)
{
    if (!walkOnly.load()) {
        Fd root(::open(QFile::encodeName(project).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (root.fd < 0)
            return failedWith(errno);
        open_how how{};
        how.flags = quint64(flags | O_CLOEXEC);
        how.mode = (flags & (O_CREAT | O_TMPFILE)) ? quint64(mode) : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        const QByteArray path = rel.isEmpty() ? QByteArray(".") : QFile::encodeName(rel);
        long fd;
        do {
            fd = ::syscall(SYS_openat2, root.fd, path.constData(), &how, sizeof how);
        } while (fd < 0 && (errno == EAGAIN || errno == EINTR));
        if (fd >= 0)
            return {int(fd), 0};
        // ENOSYS: an older kernel. EXDEV: outside, or through an absolute link that may
        // still point inside; the walk below tells the two apart. ELOOP: links that lead
        // round in a circle, which lead nowhere rather than out; the walk, resolving the
        // path first, says so.
        const bool loop = errno == ELOOP && !(flags & O_NOFOLLOW);
        if (errno != ENOSYS && errno != EXDEV && errno != EPERM && !loop)
            return failedWith(errno);
    }
    const QString resolvedRoot = realPath(project).value_or(project);
    const QString abs = rel.isEmpty() ? project : (project == QLatin1String("/") ? project : project + QLatin1Char('/')) + rel;
    const std::optional<QString> resolved = realPath(abs);
    if (!resolved)
        return failedWith(ENOENT);
    QString below;
    if (*resolved != resolvedRoot) {
        const QString prefix = resolvedRoot == QLatin1String("/") ? resolvedRoot : resolvedRoot + QLatin1Char('/');
        if (!resolved->startsWith(prefix))
            return failedWith(EXDEV);
        below = resolved->mid(prefix.size());
    }
    return walk(resolvedRoot, below, flags, mode);
}

std::optional<HostError> HostPaths::beneathError(int error, const QString &abs)
{
    if (error == ENOENT)
        return HostError::failed(QStringLiteral("no such file or directory: ") + abs);
    if (error == EXDEV || error == ELOOP)
        return Escape{abs}.error();
    return std::nullopt;
}

void HostPaths::setWalkOnlyForTesting(bool value)
{
    walkOnly = value;
}
