// Time from start to the first window on screen: the built application, run as a new
// user would (a fresh home, no settings, no agent installed), on a private Xvfb server,
// beside qterminal and xterm started the same way, interleaved round by round so that a
// change in the machine's load touches all alike; the figure is the time from starting
// the process to the X server mapping its first top-level window. Seven rounds, medians,
// the load average with every round. Each program must show its window in every round
// for its figure to count. For ours and qterminal it also prints the libraries loaded
// before main (the dynamic loader's own list, LD_TRACE_LOADED_OBJECTS) and those mapped
// once the first window shows (/proc/<pid>/maps).
// QRVN_BENCH_APP overrides the application's path; QRVN_BENCH_RUNS the number of rounds;
// QRVN_BENCH_VERBOSE=1 lets the programs' own output through.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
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

// The shared objects a process has mapped now, each file once.
int mappedLibraries(pid_t pid)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!maps.open(QIODevice::ReadOnly))
        return -1;
    QSet<QByteArray> files;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const qsizetype slash = line.indexOf('/');
        if (slash >= 0 && line.indexOf(".so", slash) >= 0)
            files.insert(line.mid(slash));
    }
    return int(files.size());
}

// The libraries the dynamic loader maps before main, as it lists them when asked to trace
// instead of running (the vDSO, which is no file, left out).
int librariesBeforeMain(const QString &program)
{
    QProcess loader;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LD_TRACE_LOADED_OBJECTS"), QStringLiteral("1"));
    loader.setProcessEnvironment(environment);
    loader.start(program, {});
    if (!loader.waitForFinished(20000) || loader.exitCode() != 0)
        return -1;
    int count = 0;
    for (const QByteArray &line : loader.readAllStandardOutput().split('\n')) {
        if (line.contains("=> /") || (line.trimmed().startsWith('/') && !line.contains("linux-vdso")))
            ++count;
    }
    return count;
}

struct Shown
{
    double ms = 0;
    int libraries = -1; // mapped when the window showed
};

// Starts `command` and returns the milliseconds until a top-level window of the display
// is mapped, or nothing when none is within the time-out.
std::optional<Shown> timeToFirstWindow(const Xvfb &x, const QStringList &command, const QStringList &environment)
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
    std::optional<Shown> shown;
    pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
    while (!shown && timer.elapsed() < kTimeoutMs) {
        while (xcb_generic_event_t *event = xcb_poll_for_event(c)) {
            if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
                const auto *map = reinterpret_cast<xcb_map_notify_event_t *>(event);
                // Override-redirect windows (tool tips, menus) are not the application's window.
                if (!map->override_redirect && !shown)
                    shown = Shown{double(timer.nsecsElapsed()) / 1e6, mappedLibraries(pid)};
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
    const int runCount = ok ? runs : 7;

    Xvfb x;
    if (!x.start()) {
        std::fprintf(stderr, "Xvfb could not be started\n");
        return 1;
    }

    std::vector<Candidate> candidates{{QStringLiteral("quorvane (launcher)"), {application}}};
    for (const char *reference : {"qterminal", "xterm"}) {
        const QString path = QStandardPaths::findExecutable(QString::fromLatin1(reference));
        if (path.isEmpty())
            std::printf("%s is not installed (scripts/install-deps.sh --bench): no figure for it\n", reference);
        else
            candidates.push_back({QString::fromLatin1(reference), {path}});
    }

    std::printf("time from start to the first window mapped, Xvfb %s, %d rounds, load average %s\n", qPrintable(x.name()),
                runCount, qPrintable(loadAverage()));
    std::vector<std::vector<double>> times(candidates.size());
    std::vector<int> mapped(candidates.size(), -1);
    bool failed = false;
    double worstRatio = 0;
    for (int run = 1; run <= runCount; ++run) {
        QStringList row;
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
            const std::optional<Shown> shown = timeToFirstWindow(x, candidates[i].command, env);
            if (!shown) {
                row << QStringLiteral("%1 no window within %2 ms").arg(candidates[i].name).arg(kTimeoutMs);
                failed = true;
                continue;
            }
            times[i].push_back(shown->ms);
            mapped[i] = shown->libraries;
            row << QStringLiteral("%1 %2 ms").arg(candidates[i].name).arg(shown->ms, 0, 'f', 1);
        }
        QString ratio;
        if (candidates.size() > 1 && candidates[1].name == QLatin1String("qterminal") && times[0].size() == std::size_t(run)
            && times[1].size() == std::size_t(run))
        {
            ratio = QStringLiteral("  ours/qterminal %1x").arg(times[0].back() / times[1].back(), 0, 'f', 2);
            worstRatio = std::max(worstRatio, times[0].back() / times[1].back());
        }
        std::printf("round %d  %s%s  (load %s)\n", run, qPrintable(row.join(QStringLiteral(", "))), qPrintable(ratio),
                    qPrintable(loadAverage()));
    }
    std::printf("\nmedian of %d (load average now %s):\n", runCount, qPrintable(loadAverage()));
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (times[i].empty())
            continue;
        std::printf("  %-22s %7.1f ms", qPrintable(candidates[i].name), median(times[i]));
        if (i > 0)
            std::printf("  ours/%s %.2fx", qPrintable(candidates[i].name), median(times[0]) / median(times[i]));
        std::printf("\n");
    }
    if (worstRatio > 0)
        std::printf("  goal ours <= 1.1x qterminal in every round: %s (worst round %.2fx)\n",
                    worstRatio <= 1.1 ? "met" : "NOT met", worstRatio);
    std::printf("libraries:\n");
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (candidates[i].name == QLatin1String("xterm"))
            continue; // not a Qt program: no like-for-like count
        std::printf("  %-22s %4d loaded before main, %4d mapped once the first window showed\n",
                    qPrintable(candidates[i].name), librariesBeforeMain(candidates[i].command.first()), mapped[i]);
    }
    return failed ? 1 : 0;
}
