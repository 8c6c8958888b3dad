/*
 * Spawns a child process and turns its three standard pipes into a byte link. start() launches the
 * child and hands the read ends to a detached thread running watch(), while write() sends bytes to
 * the child's stdin through a serial queue. What the two sides have in common lives in Shared,
 * held by shared_ptr because the thread can outlive the transport. watch() alone reaps the child,
 * and it hands over the close handler at most once, with a reason drawn from the tail of stderr.
 * Until start() has stored the descriptor and process id, write() and close() have nothing to act
 * on.
 */
#include "Remote/SSHHostTransport.h"

#include "Platform/DescriptorWrite.h"
#include "Platform/Pidfd.h"
#include "Platform/SerialQueue.h"
#include "ProcessRunner.h"
#include "Remote/HostKeyTrust.h"
#include "Remote/RemoteCommand.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

struct SSHHostTransport::Shared
{
    std::mutex lock;
    pid_t pid = -1;
    // Once true, the process id may belong to another process, so close() no longer signals it.
    bool reaped = false;
    // Set together with the hand-over of onClose; writes whose turn comes later are dropped. It is
    // never reset, so one transport serves one child.
    bool closeFired = false;
    // Write end of the child's stdin; -1 before start() and after closeStdin().
    int stdinFD = -1;
    QByteArray stderrTail;
    CloseHandler onClose;
    // Not owned. The destructor sets it to null before it destroys the queue.
    SerialQueue *queue = nullptr;

    // Keeps only the newest bytes: with 4000 held, a read of 300 makes 4300, and the first 204 are
    // dropped.
    void appendStderr(const char *data, ssize_t n)
    {
        std::lock_guard guard(lock);
        stderrTail.append(data, n);
        if (stderrTail.size() > stderrTailBytes)
            stderrTail.remove(0, stderrTail.size() - stderrTailBytes);
    }

    // Under the lock.
    void closeStdin()
    {
        if (stdinFD < 0)
            return;
        // Clearing the field first makes a second call do nothing. While the queue exists, the
        // close waits behind the writes already queued, so the descriptor number is not released,
        // and perhaps reused, under a write in progress.
        const int fd = stdinFD;
        stdinFD = -1;
        if (queue)
            queue->async([fd] { ::close(fd); });
        else
            ::close(fd);
    }
};

namespace {

// Reads what is there; false at the end of the stream or on an error.
bool readSome(int fd, std::vector<char> &buffer, ssize_t &count)
{
    for (;;) {
        count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR)
            continue;
        // True with a count of 0 means nothing to read for now; false with a count of 0 means the
        // stream has ended. Callers have to look at both.
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            count = 0;
            return true;
        }
        return count > 0;
    }
}

// Stdout and stderr until stdout has ended and the child has exited; stderr is drained
// after the exit so nothing it wrote before exiting is lost.
void watch(const std::shared_ptr<SSHHostTransport::Shared> &shared, int outFD, int errFD, int pidFD,
           const HostTransport::DataHandler &onData)
{
    std::vector<char> buffer(65536);
    bool outOpen = true;
    bool errOpen = true;
    bool exited = false;
    while (outOpen || !exited) {
        // Ended streams leave the poll set, so positions shift: with stdout ended, stderr sits at
        // 0 and the pidfd at 1. The index variables remember where each one landed, -1 for absent.
        pollfd fds[3];
        nfds_t count = 0;
        int outIndex = -1, errIndex = -1, pidIndex = -1;
        if (outOpen) {
            outIndex = int(count);
            fds[count++] = {outFD, POLLIN, 0};
        }
        if (errOpen) {
            errIndex = int(count);
            fds[count++] = {errFD, POLLIN, 0};
        }
        // Without a pidfd `exited` stays false, and the loop ends through the checks on both
        // streams instead.
        if (!exited && pidFD >= 0) {
            pidIndex = int(count);
            fds[count++] = {pidFD, POLLIN, 0};
        }
        if (count == 0 || (pidFD < 0 && !outOpen && !errOpen)) {
            // No pidfd: once both streams ended, the exit is awaited directly.
            break;
        }
        const int ready = ::poll(fds, count, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Any event counts, not just POLLIN: a hangup without data reports POLLHUP alone, and the
        // read that follows then finds the end of the stream.
        if (outIndex >= 0 && fds[outIndex].revents) {
            ssize_t n = 0;
            if (readSome(outFD, buffer, n)) {
                if (n > 0 && onData)
                    onData(QByteArray(buffer.data(), n));
            } else {
                outOpen = false;
            }
        }
        if (errIndex >= 0 && fds[errIndex].revents) {
            ssize_t n = 0;
            if (readSome(errFD, buffer, n)) {
                if (n > 0)
                    shared->appendStderr(buffer.data(), n);
            } else {
                errOpen = false;
            }
        }
        // The pidfd turns readable when the child terminates, without reaping it. The loop still
        // goes on while stdout is open, which a descendant that inherited it can prolong.
        if (pidIndex >= 0 && fds[pidIndex].revents)
            exited = true;
        if (pidFD < 0 && !outOpen && !errOpen)
            break;
    }
    // What the child wrote to stderr before it exited is in the pipe already.
    if (errOpen) {
        ::fcntl(errFD, F_SETFL, ::fcntl(errFD, F_GETFL) | O_NONBLOCK);
        // The descriptor no longer blocks, because a process the child left behind may still hold
        // the write end. An empty pipe then gives a count of 0 and ends the loop.
        ssize_t n = 0;
        while (readSome(errFD, buffer, n) && n > 0)
            shared->appendStderr(buffer.data(), n);
    }
    int status = 0;
    if (pidFD < 0) {
        // Without a pidfd the wait may block, so it runs outside the lock.
        pid_t pid;
        {
            std::lock_guard guard(shared->lock);
            pid = shared->pid;
        }
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // Moved out under the lock but called after it is released: a handler that calls close() would
    // otherwise deadlock on the same mutex.
    HostTransport::CloseHandler handler;
    QByteArray tail;
    {
        std::lock_guard guard(shared->lock);
        // The child has exited: reaping it under the lock keeps close() from signalling a
        // process id that was given to another process meanwhile.
        if (pidFD >= 0) {
            while (::waitpid(shared->pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        shared->reaped = true;
        if (!shared->closeFired) {
            shared->closeFired = true;
            handler = std::move(shared->onClose);
            shared->onClose = nullptr;
            tail = shared->stderrTail;
        }
        shared->closeStdin();
    }
    ::close(outFD);
    ::close(errFD);
    if (pidFD >= 0)
        ::close(pidFD);
    if (handler)
        handler(SSHHostTransport::reasonFromStderr(tail));
}
}

SSHHostTransport::SSHHostTransport(const QString &program, const QStringList &arguments)
    : SSHHostTransport(program, arguments, RemoteCommand::sshEnvironment(ProcessRunner::currentEnvironment()))
{
}

SSHHostTransport::SSHHostTransport(const QString &program, const QStringList &arguments,
                                   const QMap<QString, QString> &environment)
    : m_program(program)
    , m_arguments(arguments)
    , m_environment(environment)
    , m_shared(std::make_shared<Shared>())
    , m_writeQueue(std::make_unique<SerialQueue>(QStringLiteral("quorvane.host-client.ssh-write")))
{
    m_shared->queue = m_writeQueue.get();
}

// The watching thread may run on after this and can still call both handlers, so they must not
// rely on this object. The queue pointer is cleared under the lock before the queue goes; a later
// closeStdin() then closes directly.
SSHHostTransport::~SSHHostTransport()
{
    close();
    {
        std::lock_guard guard(m_shared->lock);
        m_shared->queue = nullptr;
    }
    m_writeQueue.reset();
}

// Returns an error text on failure, with the pipes opened so far closed and neither handler
// called.
std::optional<QString> SSHHostTransport::start(DataHandler onData, CloseHandler onClose)
{
    int in[2], out[2], err[2];
    // Close-on-exec keeps these ends out of other programs the application starts, which could
    // otherwise hold a pipe open and hide its end. The dup2 actions below give the child copies
    // without that flag.
    if (::pipe2(in, O_CLOEXEC) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    if (::pipe2(out, O_CLOEXEC) != 0) {
        // Saved first, since close() may overwrite errno.
        const int e = errno;
        ::close(in[0]), ::close(in[1]);
        return QString::fromLocal8Bit(std::strerror(e));
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
        return QString::fromLocal8Bit(std::strerror(e));
    }

    const QByteArray exe = QFile::encodeName(m_program);
    std::vector<QByteArray> argStore;
    argStore.push_back(exe);
    for (const QString &argument : m_arguments)
        argStore.push_back(argument.toLocal8Bit());
    // Points into argStore, so it is filled only once that vector is complete; envp relates to
    // envStore in the same way.
    std::vector<char *> argv;
    for (QByteArray &a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<QByteArray> envStore;
    for (auto it = m_environment.cbegin(); it != m_environment.cend(); ++it)
        envStore.push_back(it.key().toLocal8Bit() + '=' + it.value().toLocal8Bit());
    std::vector<char *> envp;
    for (QByteArray &e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Own session (hence own group and no terminal to prompt on); the application
    // ignores SIGPIPE, the child must not.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The mask is cleared as well: one inherited from the calling thread could leave the SIGTERM
    // of close() blocked.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so the program has to be given as a path. It returns the
    // error number instead of setting errno.
    const int rc = ::posix_spawn(&pid, exe.constData(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The child's ends are closed here by now. If this process kept the write ends of stdout and
    // stderr, the reads would never see an end.
    if (rc != 0) {
        ::close(in[1]), ::close(out[0]), ::close(err[0]);
        return m_program + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(rc));
    }
    {
        // Stored before the thread starts, so watch() finds the process id and the handler even
        // when the child exits at once.
        std::lock_guard guard(m_shared->lock);
        m_shared->pid = pid;
        m_shared->stdinFD = in[1];
        m_shared->onClose = std::move(onClose);
    }
    // Nothing has reaped the child yet, so the id still names it. watch() copes with a negative
    // descriptor.
    const int pidFD = Pidfd::open(pid);
    std::thread([shared = m_shared, outFD = out[0], errFD = err[0], pidFD, onData = std::move(onData)] {
        watch(shared, outFD, errFD, pidFD, onData);
    }).detach();
    return std::nullopt;
}

// Data whose turn comes before start() or after the end is dropped without a report.
void SSHHostTransport::write(const QByteArray &data)
{
    m_writeQueue->async([shared = m_shared, data] {
        int fd;
        {
            std::lock_guard guard(shared->lock);
            if (shared->closeFired || shared->stdinFD < 0)
                return;
            fd = shared->stdinFD;
        }
        // The descriptor is closed on this queue only, so it is still ours here.
        DescriptorWrite::writeAll(fd, data);
    });
}

// The close handler does not run here but from watch(), after the exit. The test for a positive id
// matters: kill() with -1 would signal every process it is allowed to.
void SSHHostTransport::close()
{
    std::lock_guard guard(m_shared->lock);
    if (m_shared->pid > 0 && !m_shared->reaped)
        ::kill(m_shared->pid, SIGTERM);
}

QString SSHHostTransport::keyChangedReason()
{
    return QStringLiteral("the host's ssh key has changed; ssh refuses to connect (Host key verification failed.)");
}

QString SSHHostTransport::keyUnknownReason()
{
    return QStringLiteral("the host's ssh key is not trusted yet (Host key verification failed.)");
}

std::optional<QString> SSHHostTransport::reasonFromStderr(const QByteArray &tail)
{
    const QString text = QString::fromUtf8(tail).trimmed();
    if (text.isEmpty())
        return std::nullopt;
    // The last line tells whether the key was refused; only the whole tail tells why. If neither
    // known wording is found, the line itself is the reason.
    const QString last = lastLine(text);
    if (last == QLatin1String("Host key verification failed.")) {
        if (HostKeyTrust::isChangedHostKey(text))
            return keyChangedReason();
        if (text.contains(QLatin1String("host key is known for")))
            return keyUnknownReason();
    }
    return last;
}

QString SSHHostTransport::lastLine(const QString &text)
{
    static const QString breaks = QStringLiteral("\n\v\f\r\u0085\u2028\u2029");
    QString last;
    QString piece;
    auto take = [&] {
        const QString trimmed = piece.trimmed();
        if (!trimmed.isEmpty())
            last = trimmed;
        piece.clear();
    };
    // Blank pieces leave `last` untouched, so "a\r\n b \n\n" gives "b": the empty piece between \r
    // and \n and the blank end are passed over.
    for (const QChar c : text) {
        if (breaks.contains(c))
            take();
        else
            piece += c;
    }
    // Text that does not end in a break still has its final piece pending.
    take();
    return last.isEmpty() ? text : last;
}
