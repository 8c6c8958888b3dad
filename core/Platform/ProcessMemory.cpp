#include "Platform/ProcessMemory.h"

#include <QList>

#include <optional>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {
// "Name:   1234 kB" -> bytes; none for another name or a value that is not a number.
std::optional<quint64> fieldBytes(const QByteArray &line, const QByteArray &name)
{
    if (!line.startsWith(name) || line.size() <= name.size() || line.at(name.size()) != ':')
        return std::nullopt;
    const QList<QByteArray> words = line.mid(name.size() + 1).simplified().split(' ');
    if (words.isEmpty())
        return std::nullopt;
    bool ok = false;
    const quint64 value = words.first().toULongLong(&ok);
    if (!ok)
        return std::nullopt;
    // The kernel states these fields in kB (units of 1024 bytes).
    if (words.size() > 1 && words.at(1) != "kB")
        return std::nullopt;
    return value * 1024;
}
}

quint64 ProcessMemory::privateBytes(const QByteArray &smapsRollup)
{
    static const QByteArray names[] = {QByteArrayLiteral("Private_Clean"), QByteArrayLiteral("Private_Dirty"),
                                       QByteArrayLiteral("Swap")};
    quint64 total = 0;
    for (const QByteArray &line : smapsRollup.split('\n')) {
        for (const QByteArray &name : names) {
            if (const std::optional<quint64> bytes = fieldBytes(line, name))
                total += *bytes;
        }
    }
    return total;
}

quint64 ProcessMemory::footprint()
{
    // procfs files report no size, so read until the end rather than by their length.
    const int fd = ::open("/proc/self/smaps_rollup", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    QByteArray text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n < 0)
                text.clear();
            break;
        }
        text.append(buffer, n);
    }
    ::close(fd);
    return privateBytes(text);
}
