#include "Diagnostics/DiagFileLock.h"

#include "Platform/AtomicFile.h"
#include "Platform/RegularFile.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

std::unique_ptr<DiagFileLock> DiagFileLock::acquire(const QString &path, const QString &holder)
{
    AtomicFile::makeDirs(QFileInfo(path).path(), 0700);
    const RegularFile::Opened opened = RegularFile::open(path, O_RDWR | O_CREAT, 0600);
    if (!opened.isOpen())
        return nullptr;
    if (::flock(opened.fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(opened.fd);
        return nullptr;
    }
    const QByteArray line = holder.toUtf8() + '\n';
    (void)::ftruncate(opened.fd, 0);
    (void)::pwrite(opened.fd, line.constData(), size_t(line.size()), 0);
    return std::unique_ptr<DiagFileLock>(new DiagFileLock(opened.fd));
}

QString DiagFileLock::holderOfThisProcess()
{
    return QStringLiteral("pid ") + QString::number(::getpid());
}

DiagFileLock::~DiagFileLock()
{
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
}
