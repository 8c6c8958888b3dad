#include "AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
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
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

bool AtomicFile::write(const QString &path, const QByteArray &data, int mode)
{
    const QFileInfo info(path);
    QByteArray tmpl = QFile::encodeName(info.absolutePath() + QStringLiteral("/.")
                                        + info.fileName() + QStringLiteral(".XXXXXX"));
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0)
        return false;
    bool ok = ::fchmod(fd, mode_t(mode)) == 0;
    ok = ok && AtomicFile::writeAll(fd, data);
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok)
        ok = ::rename(tmpl.constData(), QFile::encodeName(info.absoluteFilePath()).constData()) == 0;
    if (!ok)
        ::unlink(tmpl.constData());
    return ok;
}

QString AtomicFile::keepAside(const QString &path)
{
    const QString bad = path + QStringLiteral(".bad");
    if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(bad).constData()) != 0)
        return {};
    return bad;
}

bool AtomicFile::makeDirs(const QString &path, int mode)
{
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QStringList missing;
    QString cur = clean;
    while (!cur.isEmpty() && !QFileInfo(cur).exists()) {
        missing.prepend(cur);
        const QString parent = QFileInfo(cur).path();
        if (parent == cur)
            break;
        cur = parent;
    }
    for (const QString &dir : missing) {
        if (::mkdir(QFile::encodeName(dir).constData(), mode_t(mode)) != 0 && errno != EEXIST)
            return false;
        ::chmod(QFile::encodeName(dir).constData(), mode_t(mode)); // umask may have cut bits
    }
    return QFileInfo(clean).isDir();
}
