#pragma once
// What the host benches share: their host socket started, whole writes to a descriptor
// and one protocol line at a time from it.

#include "Host/HostAuth.h"
#include "Host/HostProtocol.h"
#include "Host/HostServer.h"
#include "Host/HostSocketPath.h"
#include "Host/HostToken.h"
#include "ProductIdentity.h"

#include <QFile>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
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

// The token of a host started as a separate process, once it has written it and its
// socket is there; none when that takes longer than `timeoutMs`.
inline std::optional<QString> waitForHostToken(int timeoutMs)
{
    const QString configDir = ProductIdentity::current().configDirPath();
    for (int waited = 0; waited < timeoutMs; waited += 50) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::optional<QString> token = HostToken::read(configDir);
        if (token && HostSocketPath::clientPath() && QFile::exists(*HostSocketPath::clientPath()))
            return token;
    }
    return std::nullopt;
}
