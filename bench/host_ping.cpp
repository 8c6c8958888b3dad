// Ping round trips per second on the host socket: a client speaking to the socket
// directly, and one speaking through "quorvane host-attach" (the relay a remote client
// runs over ssh) on its standard input and output. Usage: bench_host_ping [path to quorvane].

#include "BenchHome.h"
#include "BenchHostClient.h"
#include "Host/HostProtocol.h"
#include "Host/HostRuntime.h"
#include "Host/HostServer.h"
#include "Host/HostSocketPath.h"
#include "ProductIdentity.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Serves a host in this process and measures it from a second thread, because the main thread is
// taken up by the event loop in app.exec(). That thread runs both clients one after the other
// through pingRate, which needs just a descriptor to write and a LineReader to read, so both rates
// come from the same code. The direct client calls signIn first, the relayed one does not. At the
// end the thread queues a quit, and main joins it before closing the server and turning the
// failure count into the exit code.
extern char **environ;

namespace {
using Clock = std::chrono::steady_clock;

// Greets, then pings one at a time for the given time; answers round trips per second,
// or a negative number when a reply was missing.
double pingRate(int out, LineReader &in, double seconds)
{
    if (!writeAll(out, HostProtocol::encode({{"id", 0}, {"op", "hello"}, {"protocol", 1}, {"client", "bench"}}))
        || !in.next())
        return -1;
    // Encoded once so the loop does not time it; one id serves every ping because the next goes
    // out only after a reply.
    const QByteArray ping = HostProtocol::encode({{"id", 1}, {"op", "ping"}});
    qint64 count = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    // The clock is checked only between round trips, so the last one can end past the deadline.
    // The rate therefore divides by the time really elapsed: 30,000 pings in 3.001 s give about
    // 9,997 per second.
    while (Clock::now() < end) {
        if (!writeAll(out, ping))
            return -1;
        const std::optional<QByteArray> reply = in.next();
        if (!reply || !reply->contains("\"pong\":true"))
            return -1;
        ++count;
    }
    return double(count) / std::chrono::duration<double>(Clock::now() - start).count();
}
} // namespace

int main(int argc, char **argv)
{
    BenchHome home;
    QCoreApplication app(argc, argv);
    const QByteArray exe = BenchHome::executable(argc, argv);

    HostRuntime runtime;
    const QString configDir = ProductIdentity::current().configDirPath();
    HostServer server(configDir, &runtime);
    const std::optional<QByteArray> started = startServer(server, configDir);
    if (!started)
        return 1;
    const QByteArray auth = *started;

    int failures = 0;
    std::thread driver([&] {
        if (const auto socket = HostSocketPath::connect()) {
            LineReader in(socket->fd);
            const double rate = signIn(socket->fd, auth) ? pingRate(socket->fd, in, 3) : -1;
            if (rate < 0)
                ++failures;
            else
                std::printf("ping over the socket: %.0f round trips per second\n", rate);
            ::close(socket->fd);
        } else {
            ++failures;
        }

        int toChild[2], fromChild[2];
        if (::pipe(toChild) == 0 && ::pipe(fromChild) == 0) {
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
            posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
            // If the child kept its own copy of the write end of its input, it would never see end
            // of file there.
            posix_spawn_file_actions_addclose(&actions, toChild[1]);
            posix_spawn_file_actions_addclose(&actions, fromChild[0]);
            const char *args[] = {exe.constData(), "host-attach", nullptr};
            pid_t pid = -1;
            const int rc = posix_spawn(&pid, exe.constData(), &actions, nullptr, const_cast<char **>(args), environ);
            posix_spawn_file_actions_destroy(&actions);
            ::close(toChild[0]);
            ::close(fromChild[1]);
            LineReader in(fromChild[0]);
            const double rate = rc == 0 ? pingRate(toChild[1], in, 3) : -1;
            if (rate < 0)
                ++failures;
            else
                std::printf("ping through host-attach: %.0f round trips per second\n", rate);
            ::close(toChild[1]);
            ::close(fromChild[0]);
            int status = 0;
            if (rc == 0)
                ::waitpid(pid, &status, 0);
        } else {
            ++failures;
        }
        // A direct quit() before exec() has started would be lost; the queued call waits for the
        // loop and runs on the app's thread.
        QMetaObject::invokeMethod(&app, [&app] { app.quit(); }, Qt::QueuedConnection);
    });
    app.exec();
    driver.join();
    server.close();
    if (failures)
        std::fprintf(stderr, "%d runs failed\n", failures);
    return failures ? 1 : 0;
}
