// What idle clients cost a host: threads, descriptors and resident memory of a running
// "quorvane host" with 1, 100 and 1,000 idle clients (signed in and greeted), beside a
// tmux server holding as many control-mode clients ("tmux -C attach") in the same run.
// Usage: bench_host_connections [path to quorvane].

#include "BenchHome.h"
#include "BenchHostClient.h"
#include "BenchProcess.h"
#include "Host/HostAuth.h"
#include "Host/HostProtocol.h"
#include "Host/HostSocketPath.h"
#include "Host/HostToken.h"
#include "ProductIdentity.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {
struct Figures
{
    int threads = -1;
    int descriptors = -1;
    double rssMB = -1;
};

Figures figuresOf(pid_t pid)
{
    const QString proc = QStringLiteral("/proc/%1").arg(pid);
    return {int(statusValue(pid, "Threads:")),
            int(QDir(proc + QStringLiteral("/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size()),
            double(statusValue(pid, "VmRSS:")) / 1024.0};
}

// A signed-in, greeted client that then says nothing; its descriptor, or -1.
int idleHostClient(const QString &token)
{
    const std::optional<HostSocketPath::Connection> socket = HostSocketPath::connect();
    if (!socket)
        return -1;
    LineReader in(socket->fd);
    if (HostAuth::authenticate(socket->fd, token, 10000)
        || !writeAll(socket->fd,
                     HostProtocol::encode({{"id", 1}, {"op", "hello"}, {"protocol", 1}, {"client", "bench"}}))
        || !in.next()) {
        ::close(socket->fd);
        return -1;
    }
    return socket->fd;
}

void print(const char *who, int clients, const Figures &figures)
{
    std::printf("  %-12s %5d idle clients: %4d threads, %5d descriptors, %7.1f MB resident\n", who, clients,
                figures.threads, figures.descriptors, figures.rssMB);
}
} // namespace

int main(int argc, char **argv)
{
    BenchHome home;
    QCoreApplication app(argc, argv);
    const QByteArray exe = BenchHome::executable(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);

    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max == RLIM_INFINITY ? 8192 : std::min<rlim_t>(files.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &files);

    const pid_t host = spawnQuiet({exe.toStdString(), "host"});
    if (host < 0) {
        std::fprintf(stderr, "could not start %s host\n", exe.constData());
        return 1;
    }
    const std::optional<QString> token = waitForHostToken(10000);
    if (!token || !HostSocketPath::connect()) {
        std::fprintf(stderr, "the host did not start listening\n");
        ::kill(host, SIGKILL);
        return 1;
    }

    const std::string tmuxSocket = QFile::encodeName(home.home.path() + QStringLiteral("/tmux.sock")).toStdString();
    if (runQuiet({"tmux", "-S", tmuxSocket, "-f", "/dev/null", "new-session", "-d", "-s", "bench", "-x", "80", "-y", "24"})
        != 0) {
        std::fprintf(stderr, "tmux did not start\n");
        ::kill(host, SIGTERM);
        return 1;
    }
    const pid_t tmuxServer = tmuxServerPid(tmuxSocket);

    std::printf("idle clients of a host and of a tmux server (%s)\n", exe.constData());
    print("host", 0, figuresOf(host));
    print("tmux server", 0, figuresOf(tmuxServer));

    std::vector<int> hostClients;
    std::vector<int> tmuxInputs; // the write ends of the control clients' standard input
    std::vector<pid_t> tmuxClients;
    int failures = 0;
    for (const int wanted : {1, 100, 1000}) {
        while (int(hostClients.size()) < wanted) {
            const int fd = idleHostClient(*token);
            if (fd < 0) {
                ++failures;
                break;
            }
            hostClients.push_back(fd);
        }
        while (int(tmuxClients.size()) < wanted) {
            int in[2];
            if (::pipe2(in, O_CLOEXEC) != 0) {
                ++failures;
                break;
            }
            const pid_t client = spawnQuiet({"tmux", "-S", tmuxSocket, "-C", "attach", "-t", "bench"}, in[0]);
            ::close(in[0]);
            if (client < 0) {
                ::close(in[1]);
                ++failures;
                break;
            }
            tmuxInputs.push_back(in[1]);
            tmuxClients.push_back(client);
        }
        std::this_thread::sleep_for(std::chrono::seconds(2)); // both settle
        std::printf("%d\n", wanted);
        print("host", int(hostClients.size()), figuresOf(host));
        print("tmux server", int(tmuxClients.size()), figuresOf(tmuxServer));
        std::fflush(stdout);
    }

    for (const int fd : hostClients)
        ::close(fd);
    for (const int fd : tmuxInputs)
        ::close(fd);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("all gone\n");
    print("host", 0, figuresOf(host));
    print("tmux server", 0, figuresOf(tmuxServer));
    for (const pid_t client : tmuxClients) {
        ::kill(client, SIGTERM);
        ::waitpid(client, nullptr, 0);
    }
    runQuiet({"tmux", "-S", tmuxSocket, "kill-server"});
    ::kill(host, SIGTERM);
    int status = 0;
    ::waitpid(host, &status, 0);
    if (failures > 0)
        std::fprintf(stderr, "%d clients could not be opened\n", failures);
    return failures > 0 ? 1 : 0;
}
