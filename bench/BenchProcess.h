#pragma once
// What the benches that watch another process share: starting a program without a shell,
// running one to its end, the pid a tmux server gives for itself, and the figures the
// kernel keeps about a process (its status and smaps_rollup lines, its threads' context
// switches, its live children).

#include <QDir>
#include <QFile>
#include <QMap>
#include <QString>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

// Starts `words` (looked up on PATH) with its output and errors thrown away, standard
// input from `stdinFd` when one is given, in `environment` (none: this process's).
inline pid_t spawnQuiet(const std::vector<std::string> &words, int stdinFd = -1,
                        const std::vector<std::string> &environment = {})
{
    std::vector<char *> argv;
    for (const std::string &word : words)
        argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const std::string &entry : environment)
        envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environment.empty() ? environ : envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Runs `words` to its end; its exit status, or -1.
inline int runQuiet(const std::vector<std::string> &words, const std::vector<std::string> &environment = {})
{
    const pid_t pid = spawnQuiet(words, -1, environment);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The pid a tmux server on `socket` reports for itself.
inline pid_t tmuxServerPid(const std::string &socket)
{
    int out[2];
    if (::pipe(out) != 0)
        return -1;
    std::vector<char *> argv{const_cast<char *>("tmux"), const_cast<char *>("-S"), const_cast<char *>(socket.c_str()),
                             const_cast<char *>("display-message"), const_cast<char *>("-p"),
                             const_cast<char *>("#{pid}"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    posix_spawnp(&pid, "tmux", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char buffer[64] = {};
    const ssize_t n = ::read(out[0], buffer, sizeof buffer - 1);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return n > 0 ? pid_t(std::atol(buffer)) : -1;
}

// The number after `key` in a /proc file of "Key:   value unit" lines (status,
// smaps_rollup), or -1 when the file or the line is missing.
inline qint64 procValue(const QString &file, const QByteArray &key)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

inline qint64 statusValue(pid_t pid, const QByteArray &key)
{
    return procValue(QStringLiteral("/proc/%1/status").arg(pid), key);
}

// Voluntary (and, unless told otherwise, involuntary) context switches of each thread of
// `pid`, by thread id: each is a time a thread stopped running.
inline QMap<QString, qint64> contextSwitches(pid_t pid, bool involuntaryToo = true)
{
    QMap<QString, qint64> switches;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString status = tasks + QLatin1Char('/') + task + QStringLiteral("/status");
        switches[task] = std::max<qint64>(0, procValue(status, "voluntary_ctxt_switches:"))
                       + (involuntaryToo ? std::max<qint64>(0, procValue(status, "nonvoluntary_ctxt_switches:")) : 0);
    }
    return switches;
}

// The wake-ups between two readings: each thread's growth, a thread that started between
// them counted whole (one that ended between them is lost with its figures).
inline qint64 wakeUpsBetween(const QMap<QString, qint64> &before, const QMap<QString, qint64> &after)
{
    qint64 sum = 0;
    for (auto it = after.cbegin(); it != after.cend(); ++it)
        sum += it.value() - before.value(it.key(), 0);
    return sum;
}

// The children of `pid` that still run (not zombies) and whose command name is `name`
// (any, when it is empty).
inline int liveChildren(pid_t pid, const QByteArray &name)
{
    int count = 0;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        entry.toInt(&number);
        if (!number)
            continue;
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (comm) state ppid ...": the name may hold spaces, so read after its last ')'.
        const QByteArray line = stat.readAll();
        const qsizetype open = line.indexOf('(');
        const qsizetype close = line.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        const QList<QByteArray> rest = line.mid(close + 2).split(' ');
        if (rest.size() > 1 && rest.at(0) != "Z" && rest.at(1).toLongLong() == pid
            && (name.isEmpty() || line.mid(open + 1, close - open - 1) == name))
            ++count;
    }
    return count;
}
