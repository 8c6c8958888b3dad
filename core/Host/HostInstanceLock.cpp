#include "Host/HostInstanceLock.h"

#include "Platform/RegularFile.h"


#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

bool HostInstanceLock::isHostRunning(const QString &configDir)
{
    // Read-only and without O_CREAT: asking must not make the file appear. Host mode
    // locks only a regular file, so a FIFO planted at the name, which would hold the
    // open (and the launch and every update check with it), means no host.
    const RegularFile::Opened opened = RegularFile::open(configDir + QStringLiteral("/host.lock"), O_RDONLY);
    if (!opened.isOpen())
        return false;
    const int fd = opened.fd;
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    const bool held = rc != 0 && errno == EWOULDBLOCK;
    if (rc == 0)
        ::flock(fd, LOCK_UN);
    ::close(fd);
    return held;
}
