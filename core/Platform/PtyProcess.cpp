#include "Platform/PtyProcess.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <linux/close_range.h>
#include <thread>
#include <utility>
#include <unistd.h>
#include <vector>

namespace {
constexpr int kReadChunk = 64 * 1024;
// The size of the buffers the reader thread fills and the owner parses, two per
// terminal. One hand-over is at most this much parsing, so a flooding child cannot
// starve the other terminals or the user interface; the child waits once this much is
// unread.
constexpr qsizetype kHandOver = 64 * 1024;
// How long bulk output waits for more before the owner is told of it.
constexpr int kLingerMs = 1;
std::atomic<int> lingerMs{kLingerMs};
// What the terminal's line discipline hands over in one read when the child writes faster
// than it is read. Less than this in one wake-up is an echo or a prompt, not a flood.
constexpr qsizetype kFullTtyRead = 4096;
// How long a terminal the reader thread drains stays quiet before the owner's thread
// reads it again.
constexpr int kQuietMs = 100;
std::atomic<int> quietMs{kQuietMs};

// A buffer of kHandOver bytes, made on the owner's thread: the reader thread allocates
// nothing, since memory a thread allocates stays in that thread's own malloc arena and
// every terminal would keep one.
QByteArray handOverBuffer(QByteArray recycled)
{
    recycled.resize(0);
    if (!recycled.isDetached() || recycled.capacity() < kHandOver) {
        recycled = QByteArray();
        recycled.reserve(kHandOver);
    }
    return recycled;
}

// Reads what the terminal holds into `buffer`, up to its capacity: nothing is allocated
// here. True when the terminal has ended (EIO: every holder of the slave side closed it;
// the exit comes from the pidfd).
bool drainInto(int fd, QByteArray &buffer)
{
    while (buffer.size() < buffer.capacity()) {
        const qsizetype at = buffer.size();
        const qsizetype room = buffer.capacity() - at;
        buffer.resize(at + room);
        const ssize_t n = ::read(fd, buffer.data() + at, size_t(room));
        buffer.resize(at + std::max<qsizetype>(n, 0));
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
    return false;
}

} // namespace

// Drains the master side on a thread of its own while the child floods it, so the child
// writes on while the owner's thread parses what came before: the kernel holds only a
// few KiB for a terminal, and reading it only between parses left the child waiting half
// the time. Bytes go straight into the buffer the owner takes next; the owner is told
// once per hand-over, not once per read.
// A terminal that is not flooding (a prompt, a key's echo) is read by the owner's thread
// itself: the hop from this thread to the owner's is most of what a typist waits for.
// The owner hands reading over with resume() after a full read; the thread parks itself,
// and tells the owner, once the terminal has been quiet for a while.
class PtyReader
{
public:
    PtyReader(int fd, std::function<void()> notify, std::function<void()> parked)
        : m_fd(fd)
        , m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
        , m_notify(std::move(notify))
        , m_parkedNotify(std::move(parked))
        , m_pending(handOverBuffer({}))
    {
        m_thread = std::thread([this] { run(); });
    }
    ~PtyReader() { stop(); }

    // Ends the thread; what it read stays to be taken.
    void stop()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stop = true;
        }
        m_room.notify_all();
        if (m_wake >= 0) {
            const std::uint64_t one = 1;
            (void)!::write(m_wake, &one, sizeof one);
        }
        if (m_thread.joinable())
            m_thread.join();
        if (m_wake >= 0) {
            ::close(m_wake);
            m_wake = -1;
        }
    }

    // Takes reading over from the owner's thread.
    void resume()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_parked = false;
        }
        m_room.notify_all();
    }

    bool isParked()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_parked;
    }

    // Swaps what was read for `spare`, an empty buffer from handOverBuffer().
    void take(QByteArray &spare, bool &hungUp)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_pending.swap(spare);
            m_notified = false;
            hungUp = m_hungUp;
        }
        m_room.notify_all();
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        // Set while a little output waits for more before the owner is told.
        bool lingering = false;
        while (!m_stop) {
            m_room.wait(lock, [this] { return m_stop || (!m_parked && m_pending.size() < m_pending.capacity()); });
            if (m_stop)
                break;
            lock.unlock();
            pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
            const int timeout = lingering ? lingerMs.load(std::memory_order_relaxed)
                                          : quietMs.load(std::memory_order_relaxed);
            const int ready = ::poll(fds, m_wake >= 0 ? 2 : 1, timeout);
            lock.lock();
            if (m_stop)
                break;
            if (ready == 0 && lingering) {
                lingering = false;
                notifyLocked(lock);
                continue;
            }
            if (ready == 0) {
                // Quiet: the owner reads from now on. What was read is handed on first,
                // by the owner, before it reads anything itself.
                m_parked = true;
                lock.unlock();
                m_parkedNotify();
                lock.lock();
                continue;
            }
            if (ready < 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const qsizetype before = m_pending.size();
            const bool ended = drainInto(m_fd, m_pending);
            if (ended) {
                m_hungUp = true;
                notifyLocked(lock);
                break;
            }
            // A child printing fast gives a few KiB per read: waking the owner for each
            // would cost it more than parsing them. A short wait for more (no longer
            // than a frame would hide) lets it take them in one go. A short read is a
            // key's echo or a prompt: it goes at once, since that wait is the delay a
            // typist feels.
            const qsizetype gathered = m_pending.size() - before;
            lingering = gathered >= kFullTtyRead && !m_notified && m_pending.size() < m_pending.capacity() / 2;
            if (gathered > 0 && !lingering)
                notifyLocked(lock);
        }
    }

    void notifyLocked(std::unique_lock<std::mutex> &lock)
    {
        if (m_notified)
            return;
        m_notified = true;
        lock.unlock();
        m_notify();
        lock.lock();
    }

    const int m_fd;
    int m_wake;
    std::function<void()> m_notify;
    std::function<void()> m_parkedNotify;
    std::mutex m_lock;
    std::condition_variable m_room;
    QByteArray m_pending;
    bool m_notified = false;
    bool m_hungUp = false;
    bool m_stop = false;
    // The owner's thread reads: a terminal starts with a prompt, not a flood.
    bool m_parked = true;
    std::thread m_thread;
};

namespace {
QString resolveExecutable(const QString &executable, const QStringList &environment)
{
    if (executable.contains(QLatin1Char('/')))
        return executable;
    QString path;
    for (const QString &entry : environment) {
        if (entry.startsWith(QLatin1String("PATH=")))
            path = entry.mid(5);
    }
    if (path.isEmpty())
        path = QStringLiteral("/usr/bin:/bin");
    for (const QString &dir : path.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        const QString candidate = dir + QLatin1Char('/') + executable;
        const QFileInfo info(candidate);
        if (info.isFile() && info.isExecutable())
            return candidate;
    }
    return {};
}

int openPidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return int(::syscall(SYS_pidfd_open, pid, 0));
#else
    Q_UNUSED(pid);
    errno = ENOSYS;
    return -1;
#endif
}

struct StatLine
{
    int parent = 0;
    int session = 0;
    unsigned long long startTime = 0;
    bool zombie = false;
};

// Fields of /proc/<pid>/stat after the command name, which may itself hold blanks and
// parentheses: state, parent, process group, session, ..., start time (the 22nd field).
std::optional<StatLine> readStat(int pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray line = file.readAll();
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    if (fields.size() < 20)
        return std::nullopt;
    StatLine stat;
    stat.zombie = fields.at(0) == "Z" || fields.at(0) == "X";
    stat.parent = fields.at(1).toInt();
    stat.session = fields.at(3).toInt();
    stat.startTime = fields.at(19).toULongLong();
    return stat;
}

bool isSameProcess(const PtyProcess::ProcessStamp &stamp)
{
    const std::optional<StatLine> now = readStat(stamp.pid);
    return now && !now->zombie && now->startTime == stamp.startTime;
}

void signalProcesses(const QList<PtyProcess::ProcessStamp> &processes, int signal)
{
    for (const PtyProcess::ProcessStamp &p : processes) {
        if (isSameProcess(p))
            ::kill(p.pid, signal);
    }
}

// What the child does between clone and exec, all of it made ready by the parent: the
// child shares the parent's memory, so it allocates nothing and calls only what is
// async-signal-safe.
struct ChildPlan
{
    const char *program = nullptr;
    char *const *argv = nullptr;
    char *const *envp = nullptr;
    const char *cwd = nullptr; // none: the parent's
    int slave = -1;
    int error = 0;             // set by a child that could not exec
};

[[noreturn]] void failChild(ChildPlan *plan)
{
    plan->error = errno;
    _exit(127);
}

// posix_spawn does all of this but one step: a child cannot be made a subreaper from
// outside, and prctl runs only in the process it concerns. So the child is started the
// way glibc starts its own spawned children: clone with a shared address space, the
// parent held until exec, instead of a copy of the parent's page tables (a fork of this
// application costs hundreds of milliseconds).
int runChild(void *arg)
{
    auto *plan = static_cast<ChildPlan *>(arg);
    // The application ignores SIGPIPE and Qt may block signals; a child must start
    // with the defaults, or pipelines in the shell never see a broken pipe. The parent
    // blocked every signal before clone, so none of its handlers runs here meanwhile.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        // The C library keeps two real-time signals for itself and refuses to touch them;
        // one the application was started with ignored would reach the child ignored.
        if (::sigaction(sig, &defaults, nullptr) != 0 && errno == EINVAL) {
            struct
            {
                void (*handler)(int);
                unsigned long flags;
                void (*restorer)();
                unsigned long mask;
            } kernelDefaults{SIG_DFL, 0, nullptr, 0};
            ::syscall(SYS_rt_sigaction, sig, &kernelDefaults, nullptr, sizeof kernelDefaults.mask);
        }
    }
    // A session of its own with the terminal as its controlling terminal, so its process
    // group is the terminal's foreground group and ^C reaches it.
    if (::setsid() < 0 || ::ioctl(plan->slave, TIOCSCTTY, 0) < 0)
        failChild(plan);
    for (int fd = 0; fd < 3; ++fd) {
        if (::dup2(plan->slave, fd) < 0)
            failChild(plan);
    }
    if (plan->cwd && ::chdir(plan->cwd) != 0)
        failChild(plan);
    // Processes that detach by a double fork without a session of their own are
    // re-parented to the child instead of to init, so they stay in its tree and end with
    // it. Kept across execve.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    // Descriptors of the application (sockets, other terminals, the slave's own number)
    // stay out of the child. One call where the kernel has it.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < 1024; ++fd)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan->program, plan->argv, plan->envp);
    failChild(plan);
}

// Starts `plan` in a child and returns its pid once it has exec'd or failed; -1 with
// errno when no child could be made.
pid_t spawnChild(ChildPlan &plan)
{
    // The child's stack, with a guard page below it. It runs a handful of system calls.
    constexpr std::size_t kStack = 64 * 1024;
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    void *region = ::mmap(nullptr, kStack + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (region == MAP_FAILED)
        return -1;
    ::mprotect(region, page, PROT_NONE);
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::clone(runChild, static_cast<char *>(region) + page + kStack,
                              CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    const int cloneError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::munmap(region, kStack + page);
    errno = cloneError;
    return pid;
}

struct Pty
{
    int master = -1;
    int slave = -1;
};

// A new terminal pair, both sides close-on-exec from the start: another thread that
// starts a program meanwhile must not pass them on.
std::optional<Pty> openPty(int columns, int rows)
{
    Pty pty;
    pty.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.master < 0)
        return std::nullopt;
    auto fail = [&pty] {
        const int error = errno;
        ::close(pty.master);
        if (pty.slave >= 0)
            ::close(pty.slave);
        errno = error;
        return std::nullopt;
    };
    if (::grantpt(pty.master) != 0 || ::unlockpt(pty.master) != 0)
        return fail();
    pty.slave = int(::ioctl(pty.master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (pty.slave < 0) {
        char name[128];
        if (::ptsname_r(pty.master, name, sizeof name) != 0)
            return fail();
        pty.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (pty.slave < 0)
            return fail();
    }
    // The child puts it on 0, 1 and 2; a slave among them would be closed on the way.
    if (pty.slave < 3) {
        const int moved = ::fcntl(pty.slave, F_DUPFD_CLOEXEC, 3);
        ::close(pty.slave);
        pty.slave = moved;
        if (moved < 0)
            return fail();
    }
    struct winsize size {};
    size.ws_col = (unsigned short)std::max(1, columns);
    size.ws_row = (unsigned short)std::max(1, rows);
    if (::ioctl(pty.slave, TIOCSWINSZ, &size) != 0)
        return fail();
    return pty;
}
}

PtyProcess::PtyProcess(QObject *parent)
    : QObject(parent)
{
}

PtyProcess::~PtyProcess()
{
    // Before the descriptor closes: the thread and the notifier watch it.
    if (m_reader)
        m_reader->stop();
    delete m_readNotifier;
    if (isRunning()) {
        const QList<ProcessStamp> tree = processTree(m_pid, m_ownedDaemon);
        signalGroup(SIGHUP);
        signalGroup(SIGKILL);
        signalProcesses(tree, SIGKILL);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (m_master >= 0)
        ::close(m_master);
    if (m_pidfd >= 0)
        ::close(m_pidfd);
}

std::optional<QString> PtyProcess::start(const QString &executable, const QStringList &arguments,
                                         const QStringList &environment, const QString &workingDirectory,
                                         int columns, int rows)
{
    const QString where = workingDirectory.isEmpty() ? QStringLiteral(".") : workingDirectory;
    auto failure = [&](const QString &reason) {
        return QStringLiteral("cannot start '%1' in %2: %3").arg(executable, where, reason);
    };
    if (m_pid > 0)
        return failure(QStringLiteral("a child is already running"));
    const QString program = resolveExecutable(executable, environment);
    if (program.isEmpty())
        return failure(QString::fromLocal8Bit(std::strerror(ENOENT)));

    // Everything the child needs is built before it starts: it must not allocate.
    const QByteArray programBytes = program.toLocal8Bit();
    const QByteArray cwd = workingDirectory.toLocal8Bit();
    std::vector<QByteArray> argStore;
    argStore.push_back(executable.toLocal8Bit());
    for (const QString &a : arguments)
        argStore.push_back(a.toLocal8Bit());
    std::vector<QByteArray> envStore;
    for (const QString &e : environment)
        envStore.push_back(e.toLocal8Bit());
    std::vector<char *> argv, envp;
    for (QByteArray &a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (QByteArray &e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::optional<Pty> pty = openPty(columns, rows);
    if (!pty)
        return failure(QString::fromLocal8Bit(std::strerror(errno)));
    ChildPlan plan;
    plan.program = programBytes.constData();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.cwd = cwd.isEmpty() ? nullptr : cwd.constData();
    plan.slave = pty->slave;
    const pid_t pid = spawnChild(plan);
    const int spawnError = errno;
    // The child holds the slave now; ours would keep the terminal open after it ends.
    ::close(pty->slave);
    const int master = pty->master;
    if (pid < 0 || plan.error != 0) {
        if (pid > 0) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        ::close(master);
        return failure(QString::fromLocal8Bit(std::strerror(pid < 0 ? spawnError : plan.error)));
    }

    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    m_pid = pid;
    m_master = master;
    m_exited = false;
    m_masterHungUp = false;

    // Told from the reader's thread; the hand-over runs on ours. The reader is joined
    // before this object goes, and a call queued for a deleted object is dropped.
    m_reader = std::make_unique<PtyReader>(
        master, [this] { QMetaObject::invokeMethod(this, [this] { deliverRead(); }, Qt::QueuedConnection); },
        [this] { QMetaObject::invokeMethod(this, [this] { takeReadingBack(); }, Qt::QueuedConnection); });
    // Exactly one of the two reads at any time: this notifier, or the reader thread.
    m_readNotifier = new QSocketNotifier(master, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, [this] { readWhileQuiet(); });
    m_writeNotifier = new QSocketNotifier(master, QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, [this] { flushWrites(); });

    m_pidfd = openPidfd(pid);
    if (m_pidfd >= 0) {
        m_exitNotifier = new QSocketNotifier(m_pidfd, QSocketNotifier::Read, this);
        connect(m_exitNotifier, &QSocketNotifier::activated, this, [this] { checkExit(); });
    } else {
        // Kernels before 5.3 have no process descriptors: poll.
        m_exitPoll = new QTimer(this);
        connect(m_exitPoll, &QTimer::timeout, this, [this] { checkExit(); });
        m_exitPoll->start(100);
    }
    return std::nullopt;
}

void PtyProcess::setBulkLingerForTesting(int milliseconds)
{
    lingerMs.store(milliseconds > 0 ? milliseconds : kLingerMs, std::memory_order_relaxed);
}

void PtyProcess::setQuietHandBackForTesting(int milliseconds)
{
    quietMs.store(milliseconds > 0 ? milliseconds : kQuietMs, std::memory_order_relaxed);
}

bool PtyProcess::deliverRead()
{
    if (!m_reader)
        return true;
    // Taken into a local so a receiver that spins the event loop cannot swap the buffer
    // under the others.
    QByteArray chunk = handOverBuffer(std::exchange(m_spare, QByteArray()));
    bool hungUp = false;
    m_reader->take(chunk, hungUp);
    m_masterHungUp = m_masterHungUp || hungUp;
    if (!chunk.isEmpty()) {
        // A receiver may close the terminal, and with its owner this object.
        QPointer<PtyProcess> alive(this);
        Q_EMIT dataReceived(chunk);
        if (!alive)
            return false;
    }
    if (m_spare.isNull())
        m_spare.swap(chunk);
    return true;
}

void PtyProcess::readWhileQuiet()
{
    QByteArray chunk = handOverBuffer(std::exchange(m_spare, QByteArray()));
    const bool ended = drainInto(m_master, chunk);
    if (ended) {
        m_masterHungUp = true;
        m_readNotifier->setEnabled(false);
    } else if (chunk.size() >= kFullTtyRead) {
        // A flood: the reader thread drains it while this thread parses. Whatever it
        // reads is handed on after this chunk.
        m_readNotifier->setEnabled(false);
        m_reader->resume();
    }
    if (!chunk.isEmpty()) {
        QPointer<PtyProcess> alive(this);
        Q_EMIT dataReceived(chunk);
        if (!alive)
            return;
    }
    if (m_spare.isNull())
        m_spare.swap(chunk);
}

void PtyProcess::takeReadingBack()
{
    if (!m_reader || !m_readNotifier || !m_reader->isParked())
        return;
    // What the thread read goes before what this thread reads next.
    if (!deliverRead())
        return;
    if (m_master >= 0 && !m_masterHungUp && m_readNotifier)
        m_readNotifier->setEnabled(true);
}

bool PtyProcess::stopReader()
{
    if (!m_reader)
        return true;
    m_reader->stop();
    if (!deliverRead())
        return false;
    m_reader.reset();
    return true;
}

void PtyProcess::readAvailable(int maxReads)
{
    if (m_master < 0 || m_masterHungUp)
        return;
    // A pty hands out at most a few KiB per read; gathering reads into one chunk saves
    // the per-chunk work of every receiver (taps, trace, emulator).
    QByteArray chunk(kReadChunk, Qt::Uninitialized);
    qsizetype filled = 0;
    bool drained = false;
    for (int i = 0; i < maxReads && !drained; ++i) {
        filled = 0;
        while (filled < chunk.size()) {
            const ssize_t n = ::read(m_master, chunk.data() + filled, size_t(chunk.size() - filled));
            if (n > 0) {
                filled += n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            drained = true;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                // EIO: every holder of the slave side closed it. The exit comes from the pidfd.
                m_masterHungUp = true;
            }
            break;
        }
        if (filled > 0) {
            Q_EMIT dataReceived(chunk.left(filled));
            if (m_master < 0)
                return; // a receiver ended us
        }
    }
}

void PtyProcess::write(const QByteArray &bytes)
{
    if (m_master < 0 || m_exited || bytes.isEmpty())
        return;
    m_writeBuffer += bytes;
    flushWrites();
}

void PtyProcess::flushWrites()
{
    while (!m_writeBuffer.isEmpty() && m_master >= 0) {
        const ssize_t n = ::write(m_master, m_writeBuffer.constData(), size_t(m_writeBuffer.size()));
        if (n > 0) {
            m_writeBuffer.remove(0, qsizetype(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (m_writeNotifier)
                m_writeNotifier->setEnabled(true);
            return;
        }
        m_writeBuffer.clear(); // EIO: nobody reads the slave any more
    }
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(false);
}

bool PtyProcess::setWindowSize(int columns, int rows)
{
    if (m_master < 0)
        return false;
    struct winsize size {};
    size.ws_col = (unsigned short)std::max(1, columns);
    size.ws_row = (unsigned short)std::max(1, rows);
    return ::ioctl(m_master, TIOCSWINSZ, &size) == 0;
}

void PtyProcess::signalGroup(int signal)
{
    // The child leads its session and process group: its pid is the group.
    if (m_pid > 0)
        ::kill(-m_pid, signal);
}

void PtyProcess::signalEach(const QList<ProcessStamp> &processes, int signal)
{
    signalProcesses(processes, signal);
}

QList<PtyProcess::ProcessStamp> PtyProcess::processTree(int root, const DaemonClaim &claim)
{
    QHash<int, QList<ProcessStamp>> children;
    QHash<int, int> sessions;
    std::optional<ProcessStamp> rootStamp;
    int rootSession = 0;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const int pid = entry.toInt(&numeric);
        if (!numeric)
            continue;
        const std::optional<StatLine> stat = readStat(pid);
        if (!stat || stat->zombie)
            continue;
        if (pid == root) {
            rootStamp = ProcessStamp{pid, stat->startTime};
            rootSession = stat->session;
        } else {
            children[stat->parent].append(ProcessStamp{pid, stat->startTime});
            sessions.insert(pid, stat->session);
        }
    }
    QList<ProcessStamp> tree;
    if (!rootStamp)
        return tree;
    tree.append(*rootStamp);
    // A descendant that started a session of its own asked to outlive its terminal: a
    // daemon, or tmux's server, which holds the owner's other sessions. It stays out, with
    // everything it started. A daemon the terminal's program owns (an agent's helper
    // server that ends with it) is claimed back by its command line.
    auto claimed = [&claim](int pid) {
        if (!claim)
            return false;
        QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!file.open(QIODevice::ReadOnly))
            return false;
        QList<QByteArray> argv = file.readAll().split('\0');
        while (!argv.isEmpty() && argv.last().isEmpty())
            argv.removeLast();
        return claim(argv);
    };
    for (qsizetype i = 0; i < tree.size(); ++i) {
        for (const ProcessStamp &child : children.value(tree.at(i).pid)) {
            if (sessions.value(child.pid) == rootSession || claimed(child.pid))
                tree += child;
        }
    }
    return tree;
}

void PtyProcess::terminate()
{
    if (!isRunning())
        return;
    // Collected before any signal: a parent that dies first leaves its children to
    // another parent, where the tree no longer finds them. Descendants in process groups
    // of their own do not get the group's signal, so each gets its own.
    const QList<ProcessStamp> tree = processTree(m_pid, m_ownedDaemon);
    for (const int signal : {SIGHUP, SIGTERM, SIGCONT}) {
        signalGroup(signal);
        signalProcesses(tree, signal);
    }
    const int group = m_pid;
    // Not tied to this object: the owner usually deletes it right after asking.
    QTimer::singleShot(2000, QCoreApplication::instance(), [group, tree, claim = m_ownedDaemon] {
        ::kill(-group, SIGKILL);
        QList<ProcessStamp> remaining;
        for (const ProcessStamp &p : tree) {
            if (isSameProcess(p))
                remaining += processTree(p.pid, claim);
        }
        signalProcesses(remaining, SIGKILL);
    });
}

void PtyProcess::checkExit()
{
    if (m_exited || m_pid <= 0)
        return;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(m_pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0)
        return;
    std::optional<int> code;
    if (r == m_pid && WIFEXITED(status))
        code = WEXITSTATUS(status);
    finish(code);
}

void PtyProcess::finish(std::optional<int> exitCode)
{
    m_exited = true;
    if (m_readNotifier)
        m_readNotifier->setEnabled(false);
    // What the reader gathered goes first; what the child wrote just before it ended is
    // still in the terminal's buffer. The bound keeps a grandchild that floods the
    // terminal from holding us here forever.
    if (!stopReader() || m_master < 0)
        return; // a receiver ended us
    readAvailable(1024);
    for (QSocketNotifier *n : {m_readNotifier, m_writeNotifier, m_exitNotifier}) {
        if (n) {
            n->setEnabled(false);
            n->deleteLater();
        }
    }
    m_readNotifier = m_writeNotifier = m_exitNotifier = nullptr;
    if (m_exitPoll) {
        m_exitPoll->stop();
        m_exitPoll->deleteLater();
        m_exitPoll = nullptr;
    }
    if (m_master >= 0) {
        ::close(m_master);
        m_master = -1;
    }
    if (m_pidfd >= 0) {
        ::close(m_pidfd);
        m_pidfd = -1;
    }
    m_writeBuffer.clear();
    Q_EMIT exited(exitCode);
}

#include "moc_PtyProcess.cpp"
