// How fast a shell's output reaches a client attached to its session on the host socket,
// and how much of the main thread that costs: the shell (inside its tmux, as a shell tab
// runs) prints a stream of base64 text, the host's terminal reads it, and the client
// decodes every "output" event until the end mark. The figure is what the shell printed
// (it writes the count itself, checked against the payload's size) over the time to the
// end mark; in a plain shell what arrived between the marks must be that payload exactly,
// while inside tmux only tmux's redraws cross, counted apart. The reference, in the same
// run: the same command on a raw pseudo-terminal of this process, read from its master.
// Usage: bench_host_output [megabytes, default 64].

#include "BenchHome.h"
#include "BenchHostClient.h"
#include "BenchPty.h"
#include "Host/HostBase64.h"
#include "Host/HostProtocol.h"
#include "Host/HostRuntime.h"
#include "Host/HostServer.h"
#include "Host/HostSocketPath.h"
#include "ProductIdentity.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <poll.h>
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
    // The shell tab's tmux on a server of the bench's own, never the user's.
    ::setenv("TMUX_TMPDIR", QFile::encodeName(home.home.path()).constData(), 1);
    ::unsetenv("TMUX");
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
            const BenchPayload payload{qint64(megabytes) * 786432};
            const QString countFile = home.home.path() + QStringLiteral("/printed");
            // The same command on a raw pseudo-terminal of this process: the floor.
            const auto reference = [&] {
                QFile::remove(countFile);
                BenchPty pty;
                PayloadCounter counter;
                const auto start = Clock::now();
                const bool ended = pty.start({QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                                              QString::fromLocal8Bit(payload.command(countFile))})
                                   && pty.readUntil([&](const QByteArray &chunk) {
                                          counter.add(chunk);
                                          return counter.state == PayloadCounter::State::done;
                                      }, 600000);
                const double wall = std::chrono::duration<double>(Clock::now() - start).count();
                const bool ok = ended && counter.matches(payload) && printedCount(countFile) == payload.printed();
                std::printf("  reference, raw pty in this process: %.1f MB printed in %.2f s = %.1f MB/s, %s\n",
                            double(payload.printed()) / 1e6, wall, double(payload.printed()) / 1e6 / wall,
                            ok ? "every byte arrived" : "CHECK FAILED");
                failures += ok ? 0 : 1;
            };
            // Types the command and reads "output" until its end mark; prints the figures.
            // `redrawn`: the bytes that cross are a terminal's redraws, not the shell's own.
            const auto measure = [&](const char *label, bool redrawn) {
                // What is still on its way from before (a redraw that shows the last end
                // mark again) is not this run's.
                for (;;) {
                    in.ready.clear();
                    pollfd waiting{socket->fd, POLLIN, 0};
                    if (::poll(&waiting, 1, 500) <= 0)
                        break;
                    char buffer[65536];
                    const ssize_t n = ::read(socket->fd, buffer, sizeof buffer);
                    if (n <= 0)
                        break;
                    in.splitter.append(buffer, n);
                }
                in.ready.clear();
                QFile::remove(countFile);
                const QByteArray command = payload.command(countFile) + '\n';
                const double mainBefore = seconds(mainClock);
                const double processBefore = seconds(CLOCK_PROCESS_CPUTIME_ID);
                const double clientBefore = seconds(CLOCK_THREAD_CPUTIME_ID);
                const auto start = Clock::now();
                writeAll(socket->fd, HostProtocol::encode({{"id", ++nextId},
                                                           {"op", "session.input"},
                                                           {"session", id},
                                                           {"data", HostBase64::encode(command)}}));
                PayloadCounter counter;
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
                    counter.add(chunk);
                    // The mark may straddle two chunks.
                    const QByteArray joined = tail + chunk;
                    if (joined.contains(BenchPayload::kEnd))
                        break;
                    tail = joined.right(8);
                }
                const double wall = std::chrono::duration<double>(Clock::now() - start).count();
                const double mainCpu = seconds(mainClock) - mainBefore;
                // The client runs in this process too: its own thread's time is not the host's.
                const double hostCpu = seconds(CLOCK_PROCESS_CPUTIME_ID) - processBefore
                                       - (seconds(CLOCK_THREAD_CPUTIME_ID) - clientBefore);
                // The shell writes its count once the pipe has drained: a moment after the mark.
                qint64 printed = -1;
                for (int i = 0; i < 100 && printed < 0; ++i) {
                    printed = printedCount(countFile);
                    if (printed < 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                const bool ok = printed == payload.printed() && (redrawn || counter.matches(payload));
                std::printf("%s: %.1f MB printed by the shell reached the client in %.2f s = %.1f MB/s, %s\n", label,
                            double(printed) / 1e6, wall, double(printed) / 1e6 / wall,
                            !ok ? "CHECK FAILED" : redrawn ? "count checked" : "every byte arrived");
                if (redrawn)
                    std::printf("  %.1f MB of redraws crossed the socket\n", double(counter.arrived) / 1e6);
                std::printf("  main thread: %.2f s of CPU = %.0f%% of the wall time, %.0f%% of the host's CPU "
                            "(client thread excluded)\n",
                            mainCpu, 100.0 * mainCpu / wall, hostCpu > 0 ? 100.0 * mainCpu / hostCpu : 0.0);
                failures += ok ? 0 : 1;
                reference();
            };
            measure("shell tab inside its tmux", true);
            // Leaving tmux drops the tab to the plain login shell on the same terminal.
            writeAll(socket->fd, HostProtocol::encode({{"id", ++nextId},
                                                       {"op", "session.input"},
                                                       {"session", id},
                                                       {"data", HostBase64::encode("exit\n")}}));
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            measure("plain shell", false);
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
