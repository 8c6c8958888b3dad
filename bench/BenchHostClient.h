#pragma once
// What the host benches share: their host socket started, whole writes to a descriptor
// and one protocol line at a time from it.

#include "Host/HostAuth.h"
#include "Host/HostProtocol.h"
#include "Host/HostServer.h"
#include "Host/HostToken.h"

#include <cstdio>
#include <optional>
#include <unistd.h>

struct LineReader
{
    explicit LineReader(int descriptor) : fd(descriptor) {}
    int fd = -1;
    HostProtocol::LineSplitter splitter;
    QList<QByteArray> ready;

    std::optional<QByteArray> next()
    {
        char buffer[262144];
        while (ready.isEmpty()) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0)
                return std::nullopt;
            ready << splitter.append(buffer, n);
        }
        return ready.takeFirst();
    }
};

inline bool writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// Starts the server's socket; the host token a client signs in with, or none (the reason
// said on stderr) when the socket did not start.
inline std::optional<QByteArray> startServer(HostServer &server, const QString &configDir)
{
    if (const auto error = server.start()) {
        std::fprintf(stderr, "the host socket did not start: %s\n", qPrintable(error->message));
        return std::nullopt;
    }
    return HostToken::read(configDir)->toUtf8();
}

// The sign-in exchange on a fresh connection; false when the host did not let it in.
inline bool signIn(int fd, const QByteArray &token)
{
    return !HostAuth::authenticate(fd, QString::fromUtf8(token), 10000);
}
