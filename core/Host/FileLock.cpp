#include "FileLock.h"

#include "Diagnostics/Diag.h"
#include "Platform/AtomicFile.h"
#include "Platform/RegularFile.h"
#include "Utf8.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

FileLock::FileLock(const QString &path, int fd)
    : m_path(path)
    , m_fd(fd)
{
}

FileLock::~FileLock()
{
    if (m_fd < 0)
        return;
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
    m_fd = -1;
}

std::unique_ptr<FileLock> FileLock::acquire(const QString &path, const QString &holder, bool wait)
{
    return tryAcquire(path, holder, wait).lock;
}

FileLock::Attempt FileLock::tryAcquire(const QString &path, const QString &holder, bool wait)
{
    AtomicFile::makeDirs(QFileInfo(path).path(), 0700); // the open below decides
    // A link at the path would have us truncate its target; a FIFO would block here.
    const RegularFile::Opened opened = RegularFile::open(path, O_RDWR | O_CREAT, 0600);
    if (opened.refused)
        Diag::logRefusedFile(path, QStringLiteral("Lock"));
    if (!opened.isOpen()) {
        const int error = opened.error ? opened.error : EACCES;
        return {nullptr, opened.refused ? QStringLiteral("not a regular file") : QString::fromLocal8Bit(::strerror(error))};
    }
    const int fd = opened.fd;
    for (;;) {
        if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0)
            break;
        if (wait && errno == EINTR)
            continue;
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return {};
        return {nullptr, QString::fromLocal8Bit(::strerror(error))};
    }
    const QByteArray line = holder.toUtf8() + '\n';
    (void)::ftruncate(fd, 0);
    (void)::pwrite(fd, line.constData(), size_t(line.size()), 0);
    return {std::unique_ptr<FileLock>(new FileLock(path, fd)), {}};
}

std::optional<QString> FileLock::holder(const QString &path)
{
    const RegularFile::Read read = RegularFile::readAll(path);
    if (!read.data)
        return std::nullopt;
    return Utf8::trimmedLine(*read.data);
}
