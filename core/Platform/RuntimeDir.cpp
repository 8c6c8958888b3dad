#include "RuntimeDir.h"

#include "AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool RuntimeDir::isPrivateFolder(const QString &path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool RuntimeDir::ensurePrivateFolder(const QString &path)
{
    const QByteArray p = QFile::encodeName(path);
    if (::mkdir(p.constData(), 0700) == 0) {
        ::chmod(p.constData(), 0700);
        return isPrivateFolder(path);
    }
    return errno == EEXIST && isPrivateFolder(path);
}

namespace {
bool missing(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) != 0 && errno == ENOENT;
}

// The candidates in their order; a later one serves only when an earlier one exists and
// is not this user's private folder (or cannot be made).
QStringList candidates()
{
    QStringList folders;
    if (const std::optional<QString> xdg = RuntimeDir::xdgPath())
        folders << *xdg;
    folders << RuntimeDir::fallbackPath();
    // Another user can make /tmp/quorvane-<uid> first; the home is out of their reach.
    if (!QDir::homePath().isEmpty() && QDir::homePath() != QLatin1String("/"))
        folders << RuntimeDir::homeFallbackPath();
    return folders;
}
} // namespace

std::optional<QString> RuntimeDir::xdgPath()
{
    const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (xdg.startsWith(QLatin1Char('/')) && isPrivateFolder(xdg))
        return xdg + QStringLiteral("/quorvane");
    return std::nullopt;
}

std::optional<QString> RuntimeDir::path()
{
    for (const QString &folder : candidates()) {
        if (folder == homeFallbackPath())
            AtomicFile::makeDirs(QDir::homePath() + QStringLiteral("/.cache"), 0700);
        if (ensurePrivateFolder(folder))
            return folder;
    }
    return std::nullopt;
}

std::optional<QString> RuntimeDir::existingPath()
{
    for (const QString &folder : candidates()) {
        if (isPrivateFolder(folder))
            return folder;
        // path() would make this one and use it: whatever a server made is not elsewhere.
        if (missing(folder))
            return std::nullopt;
    }
    return std::nullopt;
}

QString RuntimeDir::fallbackPath()
{
    return QStringLiteral("/tmp/quorvane-%1").arg(::geteuid());
}

QString RuntimeDir::homeFallbackPath()
{
    return QDir::homePath() + QStringLiteral("/.cache/quorvane-run");
}

bool RuntimeDir::createPrivateFile(const QString &path, const QByteArray &data, int mode,
                                   bool replace)
{
    const QByteArray p = QFile::encodeName(path);
    if (replace)
        ::unlink(p.constData()); // a link is removed, never followed
    const int fd = ::open(p.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          mode_t(mode));
    if (fd < 0)
        return false;
    bool ok = ::fchmod(fd, mode_t(mode)) == 0;
    ok = ok && AtomicFile::writeAll(fd, data);
    ok = (::close(fd) == 0) && ok;
    if (!ok)
        ::unlink(p.constData());
    return ok;
}
