// What an idle host costs the machine: a real "quorvane host" holding 10 shell sessions
// and no client, beside a tmux server holding 10 windows on a socket of its own and no
// client, in the same run. For each: resident memory (VmRSS, and smaps_rollup's
// Private_Dirty, read the same way for both and untrimmed), threads, and wake-ups
// (voluntary and involuntary context switches of all its threads) over a window of
// QRVN_BENCH_SECONDS seconds (default 60). Before and after the window both must hold
// 10 live shells as their own children.
//
// The shells run straight on the host's terminals, as tmux's run on its windows: the
// host starts a shell tab inside tmux where tmux is on the shell's PATH, which would put
// the shells in a tmux server and leave the host holding tmux clients, so the host's
// shells get a PATH without tmux. tmux runs the login shell the host chose for its own.
// Usage: bench_host_footprint [path to quorvane].

#include "BenchHome.h"
#include "BenchHostClient.h"
#include "BenchProcess.h"
#include "Host/HostBase64.h"
#include "Host/HostProtocol.h"
#include "Host/HostSocketPath.h"
#include "Host/HostToken.h"
#include "ProductIdentity.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {
constexpr int kShells = 10;

struct Footprint
{
    double rssMiB = -1;
    double privateDirtyMiB = -1;
    qint64 threads = -1;
};

Footprint footprintOf(pid_t pid)
{
    Footprint f;
    f.rssMiB = double(statusValue(pid, "VmRSS:")) / 1024.0;
    f.privateDirtyMiB = double(procValue(QStringLiteral("/proc/%1/smaps_rollup").arg(pid), "Private_Dirty:")) / 1024.0;
    f.threads = statusValue(pid, "Threads:");
    return f;
}

// A folder of links to every program on the usual PATH but tmux.
bool pathWithoutTmux(const QString &folder)
{
    if (!QDir().mkpath(folder))
        return false;
    for (const char *dir : {"/usr/local/bin", "/usr/bin", "/usr/sbin", "/bin", "/sbin"}) {
        for (const QFileInfo &program : QDir(QString::fromLatin1(dir)).entryInfoList(QDir::Files | QDir::System)) {
            const QString link = folder + QLatin1Char('/') + program.fileName();
            if (program.fileName() != QLatin1String("tmux") && !QFileInfo::exists(link))
                QFile::link(program.absoluteFilePath(), link);
        }
    }
    return !QFileInfo::exists(folder + QStringLiteral("/tmux")) && QFileInfo::exists(folder + QStringLiteral("/sh"));
}

// The next reply, skipping the events before it.
std::optional<QJsonObject> reply(LineReader &in)
{
    for (;;) {
        const std::optional<QByteArray> line = in.next();
        if (!line)
            return std::nullopt;
        std::optional<QJsonObject> message = HostProtocol::decode(*line);
        if (message && message->contains(QStringLiteral("ok")))
            return message;
    }
}

// Signs in, makes the shells in `project` and leaves; how many the host made.
int makeShells(const QString &token, const QString &project)
{
    const std::optional<HostSocketPath::Connection> socket = HostSocketPath::connect();
    if (!socket || !signIn(socket->fd, token.toUtf8()))
        return 0;
    LineReader in(socket->fd);
    const auto call = [&](const QJsonObject &request) {
        return writeAll(socket->fd, HostProtocol::encode(request)) ? reply(in) : std::nullopt;
    };
    int made = 0;
    if (call({{"id", 0}, {"op", "hello"}, {"protocol", 1}, {"client", "bench"}})) {
        for (int i = 0; i < kShells; ++i) {
            const std::optional<QJsonObject> answer =
                call({{"id", i + 1}, {"op", "session.create"}, {"project", project}, {"role", "shell"}});
            if (answer && answer->value(QStringLiteral("ok")).toBool())
                ++made;
        }
    }
    ::close(socket->fd);
    return made;
}

// The program the host's first child runs.
QString hostShell(pid_t host)
{
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> rest = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (rest.size() > 1 && rest.at(1).toLongLong() == host)
            return QFileInfo(QStringLiteral("/proc/") + entry + QStringLiteral("/exe")).symLinkTarget();
    }
    return QStringLiteral("/bin/sh");
}

bool waitForChildren(pid_t pid, const QByteArray &name, int count)
{
    for (int i = 0; i < 200; ++i) {
        if (liveChildren(pid, name) == count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

void print(const char *who, const Footprint &f, qint64 wakeUps, int seconds, int shellsBefore, int shellsAfter)
{
    std::printf("  %-30s %6.1f MiB RSS  %6.1f MiB private dirty  %3lld threads  %6lld wake-ups in %d s (%.1f/s)  "
                "live shells %d, %d after\n",
                who, f.rssMiB, f.privateDirtyMiB, static_cast<long long>(f.threads), static_cast<long long>(wakeUps),
                seconds, double(wakeUps) / seconds, shellsBefore, shellsAfter);
}
} // namespace

int main(int argc, char **argv)
{
    BenchHome home;
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    ::signal(SIGPIPE, SIG_IGN);
    const QByteArray exe = BenchHome::executable(argc, argv);
    bool ok = false;
    const int chosen = qEnvironmentVariableIntValue("QRVN_BENCH_SECONDS", &ok);
    const int seconds = ok && chosen > 0 ? chosen : 60;
    const QString tmux = QStandardPaths::findExecutable(QStringLiteral("tmux"));
    if (tmux.isEmpty()) {
        std::printf("skipped: tmux, the reference, is not installed\n");
        return 0;
    }
    const QString bin = home.home.path() + QStringLiteral("/bin");
    if (!pathWithoutTmux(bin)) {
        std::fprintf(stderr, "could not make a PATH without tmux\n");
        return 1;
    }
    std::vector<std::string> environment;
    for (char **entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, "PATH=", 5) != 0 && std::strncmp(*entry, "TMUX", 4) != 0)
            environment.emplace_back(*entry);
    }
    environment.push_back("PATH=" + QFile::encodeName(bin).toStdString());

    const pid_t host = spawnQuiet({exe.toStdString(), "host"}, -1, environment);
    if (host < 0) {
        std::fprintf(stderr, "could not start %s host\n", exe.constData());
        return 1;
    }
    const std::optional<QString> token = waitForHostToken(20000);
    int failures = 0;
    const QString project = home.home.path() + QStringLiteral("/project");
    QDir().mkpath(project);
    const int made = token ? makeShells(*token, project) : 0;
    if (made != kShells || !waitForChildren(host, {}, kShells)) {
        std::fprintf(stderr, "the host made %d of %d shells; %d run as its children\n", made, kShells,
                     liveChildren(host, {}));
        ++failures;
    }
    // The login shell the host chose for its shells: tmux runs the same one.
    const QString shell = hostShell(host);
    const QByteArray shellName = QFileInfo(shell).fileName().toUtf8();
    std::erase_if(environment, [](const std::string &entry) { return entry.rfind("SHELL=", 0) == 0; });
    environment.push_back("SHELL=" + QFile::encodeName(shell).toStdString());

    const std::string socket = QFile::encodeName(home.home.path() + QStringLiteral("/tmux.sock")).toStdString();
    std::vector<std::string> tmuxCommand{tmux.toStdString(), "-S", socket, "-f", "/dev/null", "new-session", "-d", "-s", "bench"};
    if (runQuiet(tmuxCommand, environment) != 0)
        ++failures;
    for (int i = 1; i < kShells; ++i)
        runQuiet({tmux.toStdString(), "-S", socket, "new-window", "-d", "-t", "bench"}, environment);
    const pid_t server = tmuxServerPid(socket);
    if (server <= 0 || !waitForChildren(server, shellName, kShells)) {
        std::fprintf(stderr, "tmux runs %d of %d shells\n", server > 0 ? liveChildren(server, shellName) : 0, kShells);
        ++failures;
    }

    // Both settle (the host's start-up work, the shells' prompts) before the window.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const int hostShells = liveChildren(host, shellName);
    const int tmuxShells = liveChildren(server, shellName);
    const QMap<QString, qint64> hostBefore = contextSwitches(host);
    const QMap<QString, qint64> tmuxBefore = contextSwitches(server);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const QMap<QString, qint64> hostAfter = contextSwitches(host);
    const qint64 hostWakeUps = wakeUpsBetween(hostBefore, hostAfter);
    const qint64 tmuxWakeUps = wakeUpsBetween(tmuxBefore, contextSwitches(server));
    int started = 0, ended = 0;
    for (const QString &thread : hostAfter.keys())
        started += hostBefore.contains(thread) ? 0 : 1;
    for (const QString &thread : hostBefore.keys())
        ended += hostAfter.contains(thread) ? 0 : 1;
    const Footprint hostFigures = footprintOf(host);
    const Footprint tmuxFigures = footprintOf(server);
    const int hostShellsAfter = liveChildren(host, shellName);
    const int tmuxShellsAfter = liveChildren(server, shellName);

    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::printf("idle, %d shells (%s), no client; load average %.2f %.2f %.2f\n", kShells, shellName.constData(),
                load[0], load[1], load[2]);
    print("quorvane host", hostFigures, hostWakeUps, seconds, hostShells, hostShellsAfter);
    print("tmux server (reference)", tmuxFigures, tmuxWakeUps, seconds, tmuxShells, tmuxShellsAfter);
    std::printf("  host threads during the window: %d started, %d ended (an ended one's wake-ups are not counted)\n",
                started, ended);
    std::printf("  host / tmux: RSS %.1fx, private dirty %.1fx; host RSS goal <= 20 MiB: %s\n",
                hostFigures.rssMiB / tmuxFigures.rssMiB, hostFigures.privateDirtyMiB / tmuxFigures.privateDirtyMiB,
                hostFigures.rssMiB <= 20 ? "met" : "NOT met");
    if (hostShells != kShells || tmuxShells != kShells || hostShellsAfter != kShells || tmuxShellsAfter != kShells) {
        std::fprintf(stderr, "check failed: both must hold %d live shells throughout\n", kShells);
        ++failures;
    }

    runQuiet({tmux.toStdString(), "-S", socket, "kill-server"}, environment);
    ::kill(host, SIGTERM);
    int status = 0;
    ::waitpid(host, &status, 0);
    return failures > 0 ? 1 : 0;
}
