/*
 * Opens a pseudo-terminal, starts one child on its slave side and lets a bench talk to that child
 * through the master descriptor. spawn gives either a complete object or nullopt; after that the
 * bench reads with readUntil and writes to master itself. The object owns both the descriptor and
 * the child, so destroying it kills the child's process group, reaps the child and closes the
 * master.
 */
#pragma once
// The reference the terminal benches measure a session against: a pseudo-terminal opened
// here and a child started on it with plain posix_spawn (its own session, the terminal
// as its controlling terminal, default signals), read and written directly.

#include <QByteArray>
#include <QList>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

struct BenchRawPty
{
    int master = -1;
    pid_t pid = -1;

    BenchRawPty() = default;
    BenchRawPty(const BenchRawPty &) = delete;
    BenchRawPty &operator=(const BenchRawPty &) = delete;
    // The source is left with -1 in both fields, so its destructor neither kills the child nor
    // closes the master; spawn relies on this when it returns its local object.
    BenchRawPty(BenchRawPty &&other) noexcept
        : master(std::exchange(other.master, -1))
        , pid(std::exchange(other.pid, -1))
    {
    }
    ~BenchRawPty()
    {
        // The child leads its own session, so its pid is also its process group id, and the
        // negative pid reaches the whole group. Without the wait the child would stay a zombie.
        if (pid > 0) {
            ::kill(-pid, SIGKILL);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        if (master >= 0)
            ::close(master);
    }

    // `program` with `arguments` (argv[0] included) and exactly `environment`.
    static std::optional<BenchRawPty> spawn(const QByteArray &program, const QList<QByteArray> &arguments,
                                            const QList<QByteArray> &environment, int columns = 80, int rows = 24)
    {
        BenchRawPty pty;
        pty.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (pty.master < 0 || ::grantpt(pty.master) != 0 || ::unlockpt(pty.master) != 0
            || ::ptsname_r(pty.master, name, sizeof name) != 0)
            return std::nullopt;
        struct winsize size {};
        size.ws_col = (unsigned short)columns;
        size.ws_row = (unsigned short)rows;
        ::ioctl(pty.master, TIOCSWINSZ, &size);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Opened after setsid and without O_NOCTTY: it becomes the controlling terminal.
        posix_spawn_file_actions_addopen(&actions, 0, name, O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&actions, 0, 1);
        posix_spawn_file_actions_adddup2(&actions, 0, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        // A blocked mask and ignored signals survive exec, so both are reset: a SIGPIPE ignored in
        // the bench would otherwise stay ignored in the child.
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        std::vector<char *> argv, envp;
        // argv and envp hold bare pointers into these copies, which must stay unchanged until
        // posix_spawn returns.
        std::vector<QByteArray> store(arguments.begin(), arguments.end());
        std::vector<QByteArray> envStore(environment.begin(), environment.end());
        for (QByteArray &a : store)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (QByteArray &e : envStore)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const int error = ::posix_spawn(&pty.pid, program.constData(), &actions, &attributes, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (error != 0) {
            pty.pid = -1;
            return std::nullopt;
        }
        return pty;
    }

    // Reads into `out` until it holds `until`; false when nothing came for `timeoutMs`.
    bool readUntil(QByteArray &out, const QByteArray &until, int timeoutMs = 20000)
    {
        // The limit is on silence, not on the whole wait: each chunk starts a new timeoutMs.
        // Searching all of out finds text split across two reads, and text already there returns
        // without reading.
        while (!out.contains(until)) {
            pollfd fd{master, POLLIN, 0};
            const int ready = ::poll(&fd, 1, timeoutMs);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return false;
            char buffer[4096];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            out.append(buffer, n);
        }
        return true;
    }
};
