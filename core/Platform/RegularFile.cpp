/*
 * Hands out a descriptor only when fstat on that same descriptor shows a regular file, so the
 * check and the later reads concern one file even if the path is swapped in between. readSettings
 * goes through readAll and that through open, with the errno and the refused flag carried up in
 * the results. The caller of open owns the descriptor and closes it; readAll closes its own.
 */
#include "RegularFile.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

RegularFile::Opened RegularFile::open(const QString &path, int flags, mode_t mode, Links links)
{
    Opened result;
    const QByteArray name = QFile::encodeName(path);
    const int added = O_NONBLOCK | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0);
    int fd;
    do {
        fd = ::open(name.constData(), flags | added, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        result.error = errno;
        // ELOOP is O_NOFOLLOW meeting a link; ENXIO a FIFO without a reader (write-only).
        result.refused = errno == ELOOP || errno == ENXIO;
        return result;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        result.error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        result.refused = true;
        ::close(fd);
        return result;
    }
    const int status = ::fcntl(fd, F_GETFL);
    if (status >= 0)
        ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    result.fd = fd;
    return result;
}

RegularFile::Read RegularFile::readAll(const QString &path, Links links, qint64 maxBytes)
{
    Read result;
    const Opened opened = open(path, O_RDONLY, 0600, links);
    if (!opened.isOpen()) {
        result.error = opened.error;
        result.refused = opened.refused;
        return result;
    }
    QByteArray data;
    char buffer[1 << 16];
    while (maxBytes < 0 || data.size() < maxBytes) {
        // The last read is cut to what is left: with maxBytes 100000 the first asks for 65536
        // bytes and, if that came back full, the next for 34464.
        const size_t room = maxBytes < 0 ? sizeof buffer : std::min<size_t>(sizeof buffer, size_t(maxBytes - data.size()));
        const ssize_t n = ::read(opened.fd, buffer, room);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            result.error = errno;
            ::close(opened.fd);
            return result;
        }
        if (n == 0)
            break;
        data.append(buffer, n);
    }
    ::close(opened.fd);
    result.data = data;
    return result;
}

RegularFile::Read RegularFile::readSettings(const QString &path, Links links)
{
    // One byte past the limit is enough to tell a file of exactly 16777216 bytes, which is
    // accepted, from a larger one without reading the rest.
    Read read = readAll(path, links, settingsFileLimit + 1);
    if (read.data && read.data->size() > settingsFileLimit) {
        read.data.reset();
        read.error = EFBIG;
    }
    return read;
}
