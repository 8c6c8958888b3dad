#include "ProcessRunner.h"

#include "Diagnostics/Diag.h"
#include "Platform/Pidfd.h"
#include "Platform/SystemLog.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QThread>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace {
using Clock = std::chrono::steady_clock;
const QString kSubsystem = QStringLiteral("ProcessRunner");

// One started child and everything the call owns for it. The waiting thread is the only
// one that touches it, so the output needs no lock.
struct Child
{
    pid_t pid = -1;
    int pidfd = -1;
    int outFd = -1;
    int errFd = -1;
    bool ended = false;
    int status = 0;
    // Set once a time-out ended the call: the group's other members (what a login shell
    // started) are killed while the leader's zombie still reserves the group id.
    bool killGroupOnExit = false;
    QByteArray out;
    QByteArray err;
    qsizetype keptBytes = 0; // 0: all
    bool outCut = false;
    bool errCut = false;
    QString executable;
    QStringList arguments;
};

// Children that survived SIGKILL. They are reaped by later calls so none stays a zombie.
std::mutex g_abandonedLock;
std::vector<pid_t> g_abandoned;

void reapAbandoned()
{
    std::lock_guard lock(g_abandonedLock);
    std::erase_if(g_abandoned, [](pid_t pid) {
        const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        return r == pid || (r < 0 && errno == ECHILD);
    });
}

// Keeps the last `kept` bytes of a stream once it holds more than `over` (0 keeps all).
void keepTail(QByteArray &bytes, bool &cut, qsizetype kept, qsizetype over)
{
    if (kept > 0 && bytes.size() > over) {
        bytes.remove(0, bytes.size() - kept);
        cut = true;
    }
}

void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Notices the child's end without reaping it first, so the group can still be signalled
// by its id; then reaps it.
void checkEnded(Child &c)
{
    if (c.ended)
        return;
    siginfo_t info{};
    if (::waitid(P_PID, id_t(c.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == ECHILD) { // reaped elsewhere: nothing more to learn
            c.ended = true;
            c.status = 0;
        }
        return;
    }
    if (info.si_pid != c.pid)
        return;
    if (c.killGroupOnExit)
        ::kill(-c.pid, SIGKILL);
    int status = 0;
    if (::waitpid(c.pid, &status, 0) == c.pid) {
        c.ended = true;
        c.status = status;
    }
}

// Reads whatever is ready on both pipes and watches the child until `done` holds or the
// deadline passes. Both streams are read in the same loop from the start, so a child
// writing more than a pipe buffer on either stream never blocks.
bool pump(Child &c, std::optional<Clock::time_point> deadline, const std::function<bool()> &done)
{
    char buf[65536];
    for (;;) {
        checkEnded(c);
        if (done())
            return true;
        int waitMs = -1;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0)
                return false;
            waitMs = int(std::min<qint64>(left.count() + 1, 60000));
        }
        pollfd fds[3];
        int *owners[3];
        int n = 0;
        for (int *fd : {&c.outFd, &c.errFd}) {
            if (*fd >= 0) {
                fds[n] = {*fd, POLLIN, 0};
                owners[n++] = fd;
            }
        }
        if (!c.ended && c.pidfd >= 0) {
            fds[n] = {c.pidfd, POLLIN, 0};
            owners[n++] = nullptr;
        } else if (!c.ended) {
            waitMs = waitMs < 0 ? 10 : std::min(waitMs, 10); // no pidfd: look again soon
        }
        const int ready = ::poll(fds, nfds_t(n), waitMs);
        if (ready < 0 && errno != EINTR)
            return false;
        for (int i = 0; ready > 0 && i < n; ++i) {
            if (!owners[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t got = ::read(*owners[i], buf, sizeof buf);
            if (got > 0) {
                const bool isOut = owners[i] == &c.outFd;
                QByteArray &into = isOut ? c.out : c.err;
                into.append(buf, qsizetype(got));
                // Trimmed in batches, so that keeping the tail stays linear.
                keepTail(into, isOut ? c.outCut : c.errCut, c.keptBytes, 2 * c.keptBytes);
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN))
                closeFd(*owners[i]);
        }
    }
}

bool waitBounded(Child &c, double seconds)
{
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(seconds));
    return pump(c, deadline, [&c] { return c.ended; });
}

void signalGroup(const Child &c, int sig)
{
    // The child leads its own group; signalling the group also reaches what it started.
    if (::kill(-c.pid, sig) != 0)
        ::kill(c.pid, sig);
}

void terminateForcefully(Child &c)
{
    signalGroup(c, SIGTERM);
    if (waitBounded(c, 1.0))
        return;
    signalGroup(c, SIGKILL);
    if (waitBounded(c, 1.0))
        return;
    Diag::log(DiagLevel::error, QStringLiteral("process_unkillable"), kSubsystem,
              QStringLiteral("child still alive after SIGTERM+SIGKILL — gave up waiting"),
              ProcessRunner::diagDetails(c.executable, c.arguments));
    SystemLog::write(SystemLog::Level::Error, kSubsystem,
                     QString::asprintf("child pid %d still alive %fs after SIGTERM+SIGKILL escalation "
                                       "(stuck in an uninterruptible syscall, or an unreaped zombie); "
                                       "giving up on this wait rather than parking a thread on it "
                                       "forever — output returned to the caller may be incomplete",
                                       int(c.pid), 2.0));
}

qint32 terminationStatus(const Child &c)
{
    if (!c.ended)
        return -1; // still running after SIGKILL: there is no status to read
    if (WIFEXITED(c.status))
        return WEXITSTATUS(c.status);
    if (WIFSIGNALED(c.status))
        return WTERMSIG(c.status);
    return c.status;
}

ProcessRunner::Result drainAndWait(Child &c, std::optional<double> timeout)
{
    bool timedOut = false;
    if (!timeout) {
        pump(c, std::nullopt, [&c] { return c.ended; });
    } else if (!waitBounded(c, *timeout)) {
        auto details = ProcessRunner::diagDetails(c.executable, c.arguments);
        details.insert(QStringLiteral("timeout_s"), QString::number(qint64(*timeout)));
        Diag::log(DiagLevel::warning, QStringLiteral("process_timeout"), kSubsystem,
                  QStringLiteral("child process timed out and was terminated"), details);
        c.killGroupOnExit = true;
        terminateForcefully(c);
        timedOut = true;
    }
    const bool drained = pump(c, Clock::now() + std::chrono::seconds(2),
                              [&c] { return c.outFd < 0 && c.errFd < 0; });
    if (!drained)
        timedOut = true;

    keepTail(c.out, c.outCut, c.keptBytes, c.keptBytes);
    keepTail(c.err, c.errCut, c.keptBytes, c.keptBytes);
    ProcessRunner::Result r;
    r.rawStdOut = c.out;
    r.rawStdErr = c.err;
    r.stdOutCut = c.outCut;
    r.stdErrCut = c.errCut;
    // A stream still open here was cut short: its text would be a misleading fragment.
    if (c.outFd < 0)
        r.stdOut = QString::fromUtf8(c.out);
    if (c.errFd < 0)
        r.stdErr = QString::fromUtf8(c.err);
    r.exitCode = terminationStatus(c);
    r.exitedInTime = c.ended && !c.killGroupOnExit;
    r.timedOut = timedOut;

    closeFd(c.outFd);
    closeFd(c.errFd);
    closeFd(c.pidfd);
    if (!c.ended) {
        std::lock_guard lock(g_abandonedLock);
        g_abandoned.push_back(c.pid);
    }
    return r;
}

struct Started
{
    std::optional<Child> child;
    QString error;
};

QString describeSpawnError(const QString &executable, const std::optional<QString> &directory, int err)
{
    const QString reason = QString::fromLocal8Bit(std::strerror(err));
    if (directory && QFileInfo(executable).isFile() && !QFileInfo(*directory).isDir())
        return QStringLiteral("cannot start '%1' in '%2': %3").arg(executable, *directory, reason);
    return QStringLiteral("cannot start '%1': %2").arg(executable, reason);
}

Started start(const QString &executable, const QStringList &arguments,
              const std::optional<QString> &directory,
              const std::optional<ProcessRunner::Environment> &environment,
              ProcessRunner::Streams streams = ProcessRunner::Streams::separate)
{
    reapAbandoned();
    Started s;
    const bool merged = streams == ProcessRunner::Streams::merged;
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || (!merged && ::pipe2(errPipe, O_CLOEXEC) != 0)) {
        const int err = errno;
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
            if (fd >= 0)
                ::close(fd);
        s.error = describeSpawnError(executable, directory, err);
        return s;
    }

    const QByteArray exe = QFile::encodeName(executable);
    std::vector<QByteArray> argStore{exe};
    for (const QString &a : arguments)
        argStore.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<QByteArray> envStore;
    std::vector<char *> envp;
    if (environment) {
        for (auto it = environment->begin(); it != environment->end(); ++it)
            envStore.push_back((it.key() + QLatin1Char('=') + it.value()).toLocal8Bit());
        for (QByteArray &e : envStore)
            envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    const QByteArray dir = directory ? QFile::encodeName(*directory) : QByteArray();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, merged ? outPipe[1] : errPipe[1], 2);
    if (directory)
        posix_spawn_file_actions_addchdir_np(&actions, dir.constData());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Own session, hence own process group, so a time-out can end everything the child
    // started; and no controlling terminal, so an interactive login shell started from
    // a terminal cannot stop waiting for it. Signal dispositions and mask start clean:
    // the parent ignores SIGPIPE, the tools must not.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK
                                        | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, exe.constData(), &actions, &attr, argv.data(),
                                 environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(outPipe[1]);
    if (errPipe[1] >= 0)
        ::close(errPipe[1]);
    if (rc != 0) {
        ::close(outPipe[0]);
        if (errPipe[0] >= 0)
            ::close(errPipe[0]);
        s.error = describeSpawnError(executable, directory, rc);
        return s;
    }
    Child c;
    c.pid = pid;
    c.pidfd = Pidfd::open(pid);
    c.outFd = outPipe[0];
    c.errFd = errPipe[0];
    c.executable = executable;
    c.arguments = arguments;
    s.child = std::move(c);
    return s;
}

ProcessRunner::Result launchFailure(const QString &executable, const QStringList &arguments,
                                    const QString &error)
{
    Diag::log(DiagLevel::error, QStringLiteral("process_launch_failed"), kSubsystem,
              QStringLiteral("could not start a child process: ") + error,
              ProcessRunner::diagDetails(executable, arguments));
    ProcessRunner::Result r;
    r.stdErr = error;
    r.rawStdErr = error.toUtf8();
    r.exitCode = -1;
    return r;
}

// Hands a result to the caller's thread. The relay lives on that thread and is ours to
// delete, so posting to it never races with the caller's context being destroyed; the
// context is checked on its own thread.
void deliver(QObject *relay, QPointer<QObject> context, bool hadContext,
             std::function<void(const ProcessRunner::Result &)> completion,
             ProcessRunner::Result result)
{
    if (!relay) { // no application object: nothing to post to
        completion(result);
        return;
    }
    QMetaObject::invokeMethod(
        relay,
        [relay, context, hadContext, completion = std::move(completion), result = std::move(result)] {
            if (!hadContext || context)
                completion(result);
            delete relay;
        },
        Qt::QueuedConnection);
}
}

QMap<QString, QString> ProcessRunner::diagDetails(const QString &executable, const QStringList &arguments)
{
    QMap<QString, QString> details;
    const QString last = executable.section(QLatin1Char('/'), -1);
    details.insert(QStringLiteral("exe"), last.isEmpty() ? QStringLiteral("?") : last);
    if (!arguments.isEmpty()) {
        const QString &first = arguments.first();
        if (!first.contains(QLatin1Char(' ')) && first.size() <= 40)
            details.insert(QStringLiteral("arg0"), first);
    }
    return details;
}

ProcessRunner::Environment ProcessRunner::currentEnvironment()
{
    Environment env;
    for (char **e = environ; e && *e; ++e) {
        const QString entry = QString::fromLocal8Bit(*e);
        const qsizetype eq = entry.indexOf(QLatin1Char('='));
        if (eq > 0)
            env.insert(entry.left(eq), entry.mid(eq + 1));
    }
    return env;
}

ProcessRunner::Result ProcessRunner::runAndWait(const QString &executable, const QStringList &arguments,
                                                const std::optional<QString> &directory,
                                                const std::optional<Environment> &environment,
                                                std::optional<double> timeoutSeconds,
                                                Streams streams)
{
    Started s = start(executable, arguments, directory, environment, streams);
    if (!s.child)
        return launchFailure(executable, arguments, s.error);
    return drainAndWait(*s.child, timeoutSeconds);
}

qint64 ProcessRunner::run(const QString &executable, const QStringList &arguments,
                          const std::optional<QString> &directory,
                          const std::optional<Environment> &environment,
                          std::optional<double> timeoutSeconds, QObject *context,
                          std::function<void(const Result &)> completion,
                          std::optional<qsizetype> keptBytes)
{
    QObject *target = context ? context : QCoreApplication::instance();
    QObject *relay = nullptr;
    if (target) {
        relay = new QObject;
        relay->moveToThread(target->thread());
    }
    const QPointer<QObject> guard(context);
    const bool hadContext = context != nullptr;

    Started s = start(executable, arguments, directory, environment);
    if (!s.child) {
        Result failed = launchFailure(executable, arguments, s.error);
        if (relay) {
            deliver(relay, guard, hadContext, std::move(completion), std::move(failed));
        } else {
            // Still asynchronous, as promised, even without an application object.
            std::thread([completion = std::move(completion), failed] { completion(failed); }).detach();
        }
        return -1;
    }
    const qint64 pid = s.child->pid;
    s.child->keptBytes = keptBytes.value_or(0);
    std::thread([child = std::move(*s.child), timeoutSeconds, relay, guard, hadContext,
                 completion = std::move(completion)]() mutable {
        Result r = drainAndWait(child, timeoutSeconds);
        deliver(relay, guard, hadContext, std::move(completion), std::move(r));
    }).detach();
    return pid;
}
