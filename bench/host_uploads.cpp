// A remote composer's traffic through the host socket: a 50 MiB file uploaded in 2 MiB
// chunks (MB/s, the file finished and moved into its day folder), and "fs.search" over a
// repository of 20,000 tracked files, first with git listing them, then from the listing
// kept for 5 seconds.

#include "BenchHome.h"
#include "BenchHostClient.h"
#include "Host/HostBase64.h"
#include "Host/HostProtocol.h"
#include "Host/HostRuntime.h"
#include "Host/HostServer.h"
#include "Host/HostSocketPath.h"
#include "ProductIdentity.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>

#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace {
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 20000;
constexpr qint64 kUploadBytes = 50 * 1048576;
// Must divide kUploadBytes evenly, since each request carries a full chunk: 50 MiB makes 25
// requests. With a remainder, the last one would run past the size announced in the first.
constexpr qint64 kChunk = 2 * 1048576;

bool git(const QString &dir, const QStringList &args)
{
    QProcess p;
    // Identity and signing are set on the command line, so the commit works under a home without a
    // git configuration and does not stop for a signing key.
    p.start(QStringLiteral("/usr/bin/git"),
            QStringList{"-c", "user.name=Bench", "-c", "user.email=bench@example.invalid", "-c", "commit.gpgsign=false",
                        "-C", dir}
                + args);
    return p.waitForFinished(600000) && p.exitCode() == 0;
}

bool makeRepo(const QString &root)
{
    for (int i = 0; i < kFiles; ++i) {
        // 200 files to a folder gives 100 folders, m000 to m099; file 1999 becomes
        // src/m009/file01999.c. The folder is created only at each multiple of 200, before its
        // first file.
        const QString dir = root + QStringLiteral("/src/m%1").arg(i / 200, 3, 10, QChar('0'));
        if (i % 200 == 0 && !QDir().mkpath(dir))
            return false;
        QFile file(dir + QStringLiteral("/file%1.c").arg(i, 5, 10, QChar('0')));
        if (!file.open(QIODevice::WriteOnly) || file.write("int x;\n") != 7)
            return false;
    }
    return git(root, {"init", "-q"}) && git(root, {"add", "-A"}) && git(root, {"commit", "-qm", "files"});
}

// Sends one request and reads on until a line holds "ok", passing over other lines. The id is not
// compared, so only one request may be in flight on the connection. A refusal is returned like a
// success, leaving the caller to look at the value of "ok"; nullopt means that writing or reading
// failed.
std::optional<QJsonObject> call(int fd, LineReader &in, const QJsonObject &request)
{
    if (!writeAll(fd, HostProtocol::encode(request)))
        return std::nullopt;
    for (;;) {
        const std::optional<QByteArray> line = in.next();
        if (!line)
            return std::nullopt;
        const std::optional<QJsonObject> reply = HostProtocol::decode(*line);
        if (reply && reply->contains(QStringLiteral("ok")))
            return reply;
    }
}

double seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}
} // namespace

int main(int argc, char **argv)
{
    BenchHome home;
    QCoreApplication app(argc, argv);
    const QString project = home.home.path() + QStringLiteral("/project");
    const auto made = Clock::now();
    if (!QDir().mkpath(project) || !makeRepo(project)) {
        std::fprintf(stderr, "the repository of %d files could not be made\n", kFiles);
        return 1;
    }
    std::printf("repository of %d tracked files made in %.1f s\n", kFiles, seconds(made));

    const QString configDir = ProductIdentity::current().configDirPath();
    HostRuntime runtime(configDir);
    // The project is opened on the main thread before the server starts, so the driver's requests
    // can name it by path from the outset.
    if (!std::holds_alternative<HostProject *>(runtime.openProject(project, false))) {
        std::fprintf(stderr, "the project did not open\n");
        return 1;
    }
    HostServer server(configDir, &runtime);
    const std::optional<QByteArray> started = startServer(server, configDir);
    if (!started)
        return 1;
    const QByteArray auth = *started;

    int failures = 0;
    // Runs beside the event loop and shares failures by reference without a lock, which holds
    // because main reads the count only after join().
    std::thread driver([&] {
        const auto socket = HostSocketPath::connect();
        if (!socket) {
            ++failures;
            // Without a quit on this early return too, app.exec() would never end.
            QMetaObject::invokeMethod(&app, [&app] { app.quit(); }, Qt::QueuedConnection);
            return;
        }
        LineReader in(socket->fd);
        int id = 0;
        if (!signIn(socket->fd, auth)
            || !call(socket->fd, in, {{"id", ++id}, {"op", "hello"}, {"protocol", 1}, {"client", "bench"}}))
            ++failures;

        // One payload is encoded before the clock starts and reused for each chunk, which keeps
        // the client's base64 work out of the figure.
        const QString data = HostBase64::encode(QByteArray(kChunk, 'u'));
        QString upload;
        const auto started = Clock::now();
        // The last offset is 48 MiB, where offset + kChunk equals kUploadBytes and "done" becomes
        // true. A failed greeting skips the loop altogether.
        for (qint64 offset = 0; offset < kUploadBytes && !failures; offset += kChunk) {
            QJsonObject request{{"id", ++id},      {"op", "fs.upload"}, {"project", project}, {"offset", offset},
                                {"data", data},    {"done", offset + kChunk >= kUploadBytes}};
            // The first request announces name and size; its reply names the upload, and the later
            // requests carry that name instead.
            if (upload.isEmpty()) {
                request.insert("name", "bench.bin");
                request.insert("size", kUploadBytes);
            } else {
                request.insert("upload", upload);
            }
            const std::optional<QJsonObject> reply = call(socket->fd, in, request);
            if (!reply || !reply->value("ok").toBool()) {
                std::fprintf(stderr, "upload failed: %s\n",
                             reply ? qPrintable(reply->value("error").toString()) : "no reply");
                ++failures;
                break;
            }
            upload = reply->value("result").toObject().value("upload").toString();
        }
        if (!failures) {
            const double elapsed = seconds(started);
            // MB here means a million bytes, so the 50 MiB count as 52.4: an upload taking 0.5 s
            // prints 104.9 MB/s.
            std::printf("upload of 50 MiB in 2 MiB chunks: %.1f s, %.1f MB/s\n", elapsed,
                        double(kUploadBytes) / 1e6 / elapsed);
        }

        // Both passes send the same query, and the label does not reach the host. They differ only
        // by what the host kept from the first, so work placed between them could let that listing
        // expire.
        for (const char *pass : {"git listing", "kept listing"}) {
            const auto searched = Clock::now();
            // The query is contained in the ten names file19990.c to file19999.c, but not in
            // file01999.c, where a zero comes between.
            const std::optional<QJsonObject> reply =
                call(socket->fd, in, {{"id", ++id}, {"op", "fs.search"}, {"project", project}, {"query", "file1999"}});
            const QJsonArray files = reply ? reply->value("result").toObject().value("files").toArray() : QJsonArray();
            // Covers a missing reply, an error and an empty result alike, since each leaves the
            // array empty.
            if (files.isEmpty()) {
                ++failures;
                break;
            }
            std::printf("fs.search over %d tracked files (%s): %.1f ms, %lld found\n", kFiles, pass,
                        seconds(searched) * 1000, qlonglong(files.size()));
        }
        ::close(socket->fd);
        QMetaObject::invokeMethod(&app, [&app] { app.quit(); }, Qt::QueuedConnection);
    });
    app.exec();
    // The server is closed only once the driver has finished with its socket.
    driver.join();
    server.close();
    if (failures)
        std::fprintf(stderr, "%d runs failed\n", failures);
    return failures ? 1 : 0;
}
