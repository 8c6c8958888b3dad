#include "RuntimeDir.h"

#include "AtomicFile.h"

#include <QFile>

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

std::optional<QString> RuntimeDir::path()
{
    const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty() && isPrivateFolder(xdg)) {
        const QString dir = xdg + QStringLiteral("/quorvane");
        if (ensurePrivateFolder(dir))
            return dir;
    }
    const QString fallback = fallbackPath();
    if (ensurePrivateFolder(fallback))
        return fallback;
    return std::nullopt;
}

QString RuntimeDir::fallbackPath()
{
    return QStringLiteral("/tmp/quorvane-%1").arg(::geteuid());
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
