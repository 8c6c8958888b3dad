// Time from start to the first window on screen: the built application, run as a new
// user would (a fresh home, no settings), on a private Xvfb server, five times; the
// figure is the time from starting the process to the X server mapping its first
// top-level window. A reference terminal (xterm, else qterminal) runs the same way when
// one is installed, so a slow or busy machine shows in both columns.
// QRVN_BENCH_APP overrides the application's path; QRVN_BENCH_RUNS the number of runs;
// QRVN_BENCH_VERBOSE=1 lets the programs' own output through.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>

#include <xcb/xcb.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {
constexpr int kTimeoutMs = 20000;

pid_t spawn(const QStringList &command, const QStringList &environment)
{
    std::vector<QByteArray> argStore, envStore;
    for (const QString &a : command)
        argStore.push_back(QFile::encodeName(a));
    for (const QString &e : environment)
        envStore.push_back(e.toLocal8Bit());
    std::vector<char *> argv, envp;
    for (QByteArray &a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (QByteArray &e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so ending it ends whatever it started.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    // What the programs print (a missing sound server, fonts) is not the benchmark's.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    if (!qEnvironmentVariableIsSet("QRVN_BENCH_VERBOSE")) {
        posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, argv[0], &files, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    return error == 0 ? pid : -1;
}

void endGroup(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(-pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            ::kill(-pid, SIGKILL); // anything it left behind
            return;
        }
        ::usleep(20000);
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// A private X server on a display number nobody uses.
class Xvfb
{
public:
    bool start()
    {
        for (int display = 90 + int(::getpid() % 300); display < 700; ++display) {
            if (QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(display))
                || QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(display)))
                continue;
            m_name = QStringLiteral(":%1").arg(display);
            QStringList env;
            for (char **e = environ; *e; ++e)
                env << QString::fromLocal8Bit(*e);
            m_pid = spawn({QStringLiteral("Xvfb"), m_name, QStringLiteral("-screen"), QStringLiteral("0"),
                           QStringLiteral("1600x1000x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")},
                          env);
            if (m_pid <= 0)
                return false;
            QElapsedTimer waited;
            waited.start();
            while (waited.elapsed() < 5000) {
                m_connection = xcb_connect(m_name.toLatin1().constData(), nullptr);
                if (m_connection && !xcb_connection_has_error(m_connection))
                    return true;
                if (m_connection)
                    xcb_disconnect(m_connection);
                m_connection = nullptr;
                if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                    m_pid = -1;
                    break; // that display was taken after all: try the next
                }
                ::usleep(20000);
            }
            endGroup(m_pid);
            m_pid = -1;
        }
        return false;
    }
    ~Xvfb()
    {
        if (m_connection)
            xcb_disconnect(m_connection);
        endGroup(m_pid);
    }
    QString name() const { return m_name; }
    xcb_connection_t *connection() const { return m_connection; }

private:
    QString m_name;
    pid_t m_pid = -1;
    xcb_connection_t *m_connection = nullptr;
};

// Starts `command` and returns the milliseconds until a top-level window of the display
// is mapped, or nothing when none is within the time-out.
std::optional<double> timeToFirstWindow(const Xvfb &x, const QStringList &command, const QStringList &environment)
{
    xcb_connection_t *c = x.connection();
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, screen->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
    while (xcb_generic_event_t *stale = xcb_poll_for_event(c))
        free(stale);

    QElapsedTimer timer;
    timer.start();
    const pid_t pid = spawn(command, environment);
    if (pid <= 0)
        return std::nullopt;
    std::optional<double> shown;
    pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
    while (!shown && timer.elapsed() < kTimeoutMs) {
        while (xcb_generic_event_t *event = xcb_poll_for_event(c)) {
            if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
                const auto *map = reinterpret_cast<xcb_map_notify_event_t *>(event);
                // Override-redirect windows (tool tips, menus) are not the application's window.
                if (!map->override_redirect && !shown)
                    shown = double(timer.nsecsElapsed()) / 1e6;
            }
            free(event);
        }
        if (shown)
            break;
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            std::fprintf(stderr, "  %s ended before showing a window\n", qPrintable(command.first()));
            return std::nullopt;
        }
        ::poll(&fd, 1, 50);
    }
    endGroup(pid);
    xcb_flush(c);
    return shown;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

QString loadAverage()
{
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) != 3)
        return QStringLiteral("unknown");
    return QStringLiteral("%1 %2 %3").arg(load[0], 0, 'f', 2).arg(load[1], 0, 'f', 2).arg(load[2], 0, 'f', 2);
}

struct Candidate
{
    QString name;
    QStringList command;
};
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) {
        std::printf("skipped: Xvfb is not installed (apt-get install xvfb)\n");
        return 0;
    }
    const QString application = qEnvironmentVariableIsSet("QRVN_BENCH_APP")
                                     ? qEnvironmentVariable("QRVN_BENCH_APP")
                                     : QStringLiteral(QRVN_BENCH_APP_PATH);
    if (!QFileInfo(application).isExecutable()) {
        std::fprintf(stderr, "the application %s is not built\n", qPrintable(application));
        return 1;
    }
    bool ok = false;
    const int runs = std::max(1, qEnvironmentVariableIntValue("QRVN_BENCH_RUNS", &ok));
    const int runCount = ok ? runs : 5;

    Xvfb x;
    if (!x.start()) {
        std::fprintf(stderr, "Xvfb could not be started\n");
        return 1;
    }

    std::vector<Candidate> candidates{{QStringLiteral("quorvane (launcher)"), {application}}};
    for (const char *reference : {"xterm", "qterminal"}) {
        const QString path = QStandardPaths::findExecutable(QString::fromLatin1(reference));
        if (!path.isEmpty()) {
            candidates.push_back({QString::fromLatin1(reference), {path}});
            break;
        }
    }
    if (candidates.size() == 1)
        std::printf("no reference terminal installed (xterm or qterminal): our figure alone\n");

    std::printf("time from start to the first window mapped, Xvfb %s, %d runs, load average %s\n", qPrintable(x.name()),
                runCount, qPrintable(loadAverage()));
    std::vector<std::vector<double>> times(candidates.size());
    bool failed = false;
    // Interleaved, so a change in the machine's load touches every candidate alike.
    for (int run = 1; run <= runCount; ++run) {
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            // A fresh home for every run: the first launch of a new user.
            QTemporaryDir home;
            QStringList env{QStringLiteral("DISPLAY=") + x.name(),
                            QStringLiteral("HOME=") + home.path(),
                            QStringLiteral("XDG_CONFIG_HOME=") + home.path() + QStringLiteral("/.config"),
                            QStringLiteral("XDG_DATA_HOME=") + home.path() + QStringLiteral("/.local/share"),
                            QStringLiteral("XDG_STATE_HOME=") + home.path() + QStringLiteral("/.local/state"),
                            QStringLiteral("XDG_CACHE_HOME=") + home.path() + QStringLiteral("/.cache"),
                            QStringLiteral("XDG_RUNTIME_DIR=") + home.path() + QStringLiteral("/run"),
                            QStringLiteral("PATH=") + qEnvironmentVariable("PATH"),
                            QStringLiteral("LANG=C.UTF-8")};
            QDir(home.path()).mkpath(QStringLiteral("run"));
            QFile::setPermissions(home.path() + QStringLiteral("/run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            const std::optional<double> ms = timeToFirstWindow(x, candidates[i].command, env);
            if (!ms) {
                std::printf("run %d  %-22s no window within %d ms\n", run, qPrintable(candidates[i].name), kTimeoutMs);
                failed = true;
                continue;
            }
            times[i].push_back(*ms);
            std::printf("run %d  %-22s %7.1f ms\n", run, qPrintable(candidates[i].name), *ms);
        }
    }
    std::printf("\nmedian of %d (load average now %s):\n", runCount, qPrintable(loadAverage()));
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!times[i].empty())
            std::printf("  %-22s %7.1f ms\n", qPrintable(candidates[i].name), median(times[i]));
    }
    return failed ? 1 : 0;
}
