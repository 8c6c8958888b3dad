// How fast a shell's output reaches a client attached to its session on the host socket,
// and how much of the main thread that costs: the shell (inside its tmux, as a shell tab
// runs) prints a stream of base64 text, the host's terminal reads it, and the client
// decodes every "output" event until the end mark. The bytes counted are what tmux draws. Usage: bench_host_output [megabytes, default 64].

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

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace {
using Clock = std::chrono::steady_clock;

double seconds(clockid_t clock)
{
    timespec t{};
    ::clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The next reply, skipping the events before it.
std::optional<QJsonObject> reply(LineReader &in)
{
    for (;;) {
        const std::optional<QByteArray> line = in.next();
        if (!line)
            return std::optional<QJsonObject>();
        std::optional<QJsonObject> message = HostProtocol::decode(*line);
        if (message && message->contains(QStringLiteral("ok")))
            return message;
    }
}
} // namespace

int main(int argc, char **argv)
{
    BenchHome home;
    // A plain shell without the owner's start-up files.
    ::setenv("SHELL", "/bin/sh", 1);
    ::setenv("ENV", "/dev/null", 1);
    QCoreApplication app(argc, argv);
    const int megabytes = argc > 1 ? qMax(1, QString::fromLocal8Bit(argv[1]).toInt()) : 64;

    const QString configDir = ProductIdentity::current().configDirPath();
    const QString project = home.home.path() + QStringLiteral("/project");
    QDir().mkpath(project);
    HostRuntime runtime(configDir, nullptr);
    HostServer server(configDir, &runtime);
    const std::optional<QByteArray> started = startServer(server, configDir);
    if (!started)
        return 1;
    const QByteArray auth = *started;
    clockid_t mainClock{};
    pthread_getcpuclockid(pthread_self(), &mainClock);

    int failures = 0;
    std::thread driver([&] {
        const auto socket = HostSocketPath::connect();
        if (!socket) {
            ++failures;
            QMetaObject::invokeMethod(&app, [&app] { app.quit(); }, Qt::QueuedConnection);
            return;
        }
        LineReader in(socket->fd);
        const auto call = [&](const QJsonObject &request) {
            return writeAll(socket->fd, HostProtocol::encode(request)) ? reply(in) : std::nullopt;
        };
        std::optional<QJsonObject> answer;
        signIn(socket->fd, auth);
        answer = call({{"id", 0}, {"op", "hello"}, {"protocol", 1}, {"client", "bench"}});
        answer = call({{"id", 1}, {"op", "session.create"}, {"project", project}, {"role", "shell"}});
        const QString id = answer ? answer->value("result").toObject().value("session").toObject().value("id").toString()
                                  : QString();
        if (id.isEmpty()) {
            ++failures;
        } else {
            call({{"id", 2}, {"op", "session.attach"}, {"session", id}});
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            qint64 nextId = 10;
            // Types the command and reads "output" until its end mark; prints the figures.
            const auto measure = [&](const char *label) {
                const QByteArray command = "head -c " + QByteArray::number(qint64(megabytes) * 786432)
                                           + " /dev/zero | base64; echo END-$((40+2))\n";
                const double mainBefore = seconds(mainClock);
                const double processBefore = seconds(CLOCK_PROCESS_CPUTIME_ID);
                const double clientBefore = seconds(CLOCK_THREAD_CPUTIME_ID);
                const auto start = Clock::now();
                writeAll(socket->fd, HostProtocol::encode({{"id", ++nextId},
                                                           {"op", "session.input"},
                                                           {"session", id},
                                                           {"data", HostBase64::encode(command)}}));
                qint64 bytes = 0;
                QByteArray tail;
                for (;;) {
                    const std::optional<QByteArray> line = in.next();
                    const std::optional<QJsonObject> message = line ? HostProtocol::decode(*line) : std::nullopt;
                    if (!message) {
                        ++failures;
                        return;
                    }
                    if (message->value("event").toString() != QLatin1String("output"))
                        continue;
                    const QByteArray chunk =
                        HostBase64::decode(message->value("data").toString()).value_or(QByteArray());
                    bytes += chunk.size();
                    // The mark may straddle two chunks.
                    const QByteArray joined = tail + chunk;
                    if (joined.contains("END-42"))
                        break;
                    tail = joined.right(8);
                }
                const double wall = std::chrono::duration<double>(Clock::now() - start).count();
                const double mainCpu = seconds(mainClock) - mainBefore;
                // The client runs in this process too: its own thread's time is not the host's.
                const double hostCpu = seconds(CLOCK_PROCESS_CPUTIME_ID) - processBefore
                                       - (seconds(CLOCK_THREAD_CPUTIME_ID) - clientBefore);
                std::printf("%s: %.1f MB reached the client in %.2f s = %.1f MB/s\n", label, double(bytes) / 1e6, wall,
                            double(bytes) / 1e6 / wall);
                std::printf("  main thread: %.2f s of CPU = %.0f%% of the wall time, %.0f%% of the host's CPU "
                            "(client thread excluded)\n",
                            mainCpu, 100.0 * mainCpu / wall, hostCpu > 0 ? 100.0 * mainCpu / hostCpu : 0.0);
            };
            measure("shell tab inside its tmux (bytes as tmux draws them)");
            // Leaving tmux drops the tab to the plain login shell on the same terminal.
            writeAll(socket->fd, HostProtocol::encode({{"id", ++nextId},
                                                       {"op", "session.input"},
                                                       {"session", id},
                                                       {"data", HostBase64::encode("exit\n")}}));
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            measure("plain shell, every byte it prints");
            call({{"id", 4}, {"op", "session.close"}, {"session", id}});
        }
        ::close(socket->fd);
        QMetaObject::invokeMethod(&app, [&app] { app.quit(); }, Qt::QueuedConnection);
    });
    app.exec();
    driver.join();
    server.close();
    if (failures)
        std::fprintf(stderr, "the run failed\n");
    return failures ? 1 : 0;
}
