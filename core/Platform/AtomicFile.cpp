/*
 * Replaces files by way of a temporary and a rename, and deals with what surrounds that: leftovers
 * of interrupted writes, files to be put aside, files that do not open, folders not there yet.
 * write builds its temporary's name so that removeStaleTemporaries can recognise it later, so the
 * template in one and the pattern in the other must change together. Calls share no state but the
 * file system and errno, which carries the reason out of a failed write.
 */
#include "AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool AtomicFile::writeAll(int fd, const QByteArray &data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        // A write that reports 0 bytes counts as a failure; retrying it could loop forever.
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

bool AtomicFile::write(const QString &path, const QByteArray &data, int mode)
{
    const QFileInfo info(path);
    // For "/a/state.json" this is "/a/.state.json.XXXXXX". It has to be in the target's own
    // folder, since rename cannot cross file systems.
    QByteArray tmpl = QFile::encodeName(info.absolutePath() + QStringLiteral("/.")
                                        + info.fileName() + QStringLiteral(".XXXXXX"));
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0)
        return false;
    // mkstemp makes the file private to its owner; fchmod then sets the exact bits, which the
    // umask does not reduce.
    bool ok = ::fchmod(fd, mode_t(mode)) == 0;
    ok = ok && AtomicFile::writeAll(fd, data);
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // an incomplete file.
    ok = ok && ::fsync(fd) == 0;
    // close stands first in the condition so that the descriptor is released even when an earlier
    // step failed.
    ok = (::close(fd) == 0) && ok;
    if (ok)
        ok = ::rename(tmpl.constData(), QFile::encodeName(info.absoluteFilePath()).constData()) == 0;
    if (!ok) {
        // The caller tells the owner why; removing the temporary must not change it.
        const int error = errno;
        ::unlink(tmpl.constData());
        errno = error;
    }
    return ok;
}

int AtomicFile::removeStaleTemporaries(const QString &folder, qint64 maxAgeSeconds,
                                       const std::optional<QString> &targetName, int depth)
{
    // mkstemp's six characters come from [A-Za-z0-9].
    // Never destroyed: background queues (the diagnostics store's) call this while a
    // quitting process runs its exit handlers.
    static const QRegularExpression &pattern = *new QRegularExpression(QStringLiteral("^\\.(.+)\\.[A-Za-z0-9]{6}$"));
    // With the time at 1000 and an age of 60 the cutoff is 940: a file modified at 939 goes, one
    // at 940 stays.
    const qint64 cutoff = qint64(::time(nullptr)) - maxAgeSeconds;
    int removed = 0;
    const QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                                     | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        const QString path = folder + QLatin1Char('/') + name;
        const QByteArray encoded = QFile::encodeName(path);
        struct stat st;
        // lstat looks at a link itself, so a link is neither walked into as a folder nor deleted
        // as a regular file.
        if (::lstat(encoded.constData(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (depth > 0)
                removed += removeStaleTemporaries(path, maxAgeSeconds, targetName, depth - 1);
            continue;
        }
        // ".state.json.aB3xY9" matches and captures "state.json", the part compared with
        // targetName.
        const QRegularExpressionMatch match = pattern.match(name);
        if (!S_ISREG(st.st_mode) || !match.hasMatch() || qint64(st.st_mtime) >= cutoff)
            continue;
        if (targetName && match.captured(1) != *targetName)
            continue;
        if (::unlink(encoded.constData()) == 0)
            ++removed;
    }
    return removed;
}

QString AtomicFile::keepAside(const QString &path)
{
    const QByteArray from = QFile::encodeName(path);
    const QString bad = path + QStringLiteral(".bad");
    if (::rename(from.constData(), QFile::encodeName(bad).constData()) == 0)
        return bad;
    if (errno == ENOENT)
        return {};
    // Something that cannot be replaced (a folder, say) holds ".bad": take a free name
    // instead of giving up, or every later save would be refused for good.
    for (int n = 1; n <= 99; ++n) {
        const QString other = bad + QLatin1Char('.') + QString::number(n);
        const QByteArray to = QFile::encodeName(other);
        struct stat st;
        // lstat also finds a dangling link, which stat would report as a free name.
        if (::lstat(to.constData(), &st) == 0)
            continue;
        if (::rename(from.constData(), to.constData()) == 0)
            return other;
    }
    return {};
}

int AtomicFile::openErrorOf(const QString &path)
{
    // O_NONBLOCK keeps a pipe without a writer from blocking the open, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return errno;
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular ? 0 : EISDIR;
}

bool AtomicFile::isPassingOpenError(int error)
{
    switch (error) {
    case ENOENT:
    case EACCES:
    case EPERM:
    case ELOOP:
    case EISDIR:
    case ENXIO:
        return false;
    default:
        return true;
    }
}

bool AtomicFile::makeDirs(const QString &path, int mode)
{
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QStringList missing;
    QString cur = clean;
    // Collects the missing folders parents first: for "/a/b/c" with only "/a" present, the list is
    // "/a/b", "/a/b/c".
    while (!cur.isEmpty() && !QFileInfo(cur).exists()) {
        missing.prepend(cur);
        const QString parent = QFileInfo(cur).path();
        if (parent == cur)
            break;
        cur = parent;
    }
    for (const QString &dir : missing) {
        // EEXIST is accepted because another process may have made the folder since the check. It
        // also comes up when a plain file has the name, which the final isDir catches.
        if (::mkdir(QFile::encodeName(dir).constData(), mode_t(mode)) != 0 && errno != EEXIST)
            return false;
        ::chmod(QFile::encodeName(dir).constData(), mode_t(mode)); // umask may have cut bits
    }
    return QFileInfo(clean).isDir();
}
