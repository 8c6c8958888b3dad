#include "Orchestration/OrchTrace.h"

#include "Platform/AtomicFile.h"
#include "Platform/RegularFile.h"

#include <QFile>

#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

void OrchTrace::log(const QString &message)
{
    const QString path = qEnvironmentVariable("QRVN_ORCH_TRACE");
    if (path.isEmpty())
        return;
    static std::mutex mutex;
    const std::lock_guard<std::mutex> lock(mutex);
    // The trace is often named in the shared /tmp, where another user can be first at the
    // name: a link there would have the lines appended to a file of their choosing
    // elsewhere, a FIFO would hold the calling thread in open(), and a file of theirs would
    // collect the owner's notices. Only a regular file of this user is written; a new one
    // is private.
    const RegularFile::Opened opened = RegularFile::open(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (!opened.isOpen())
        return;
    struct stat st {};
    if (::fstat(opened.fd, &st) == 0 && st.st_uid == ::geteuid())
        (void)AtomicFile::writeAll(opened.fd, (QStringLiteral("[orch-notify] ") + message + QLatin1Char('\n')).toUtf8());
    ::close(opened.fd);
}
