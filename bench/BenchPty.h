#pragma once
// The plain references of the benches that carry a shell's output and echo: a program on
// a pseudo-terminal of this process's own (a shell, or ssh to a shell), read straight
// from the master; and the payload those benches have a shell print, with the count of
// what arrived between its marks.

#include "BenchHostClient.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QStringList>
#include <QFile>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// What the shell prints: `bytes` zero bytes in base64 (76-character lines of "A", as
// bytes is a multiple of three) between a begin and an end mark, written as arithmetic so
// that the typed command's echo never shows them; the count the shell itself printed goes
// to `countFile`.
struct BenchPayload
{
    qint64 bytes = 0;

    static constexpr const char *kBegin = "BEGIN-41";
    static constexpr const char *kEnd = "END-42";

    QByteArray command(const QString &countFile) const
    {
        return "echo BEGIN-$((40+1)); head -c " + QByteArray::number(bytes) + " /dev/zero | base64 | tee /dev/tty | wc -c > '"
               + QFile::encodeName(countFile) + "'; echo END-$((40+2))";
    }
    // The bytes base64 prints for it, line feeds included.
    qint64 printed() const
    {
        const qint64 encoded = 4 * ((bytes + 2) / 3);
        return encoded + (encoded + 75) / 76;
    }
};

// Counts what arrives between the marks as a terminal shows a plain program's output:
// "A"s and line ends, each line feed made CR LF. Anything else there is a fault.
struct PayloadCounter
{
    enum class State { before, inside, done } state = State::before;
    QByteArray pending;
    qint64 letters = 0;
    qint64 lineFeeds = 0;
    qint64 others = 0;
    qint64 arrived = 0; // every byte, marks and redraws included

    void add(const QByteArray &chunk)
    {
        arrived += chunk.size();
        if (state == State::done)
            return;
        pending += chunk;
        if (state == State::before) {
            const qsizetype begin = pending.indexOf(BenchPayload::kBegin);
            if (begin < 0) {
                pending = pending.right(16);
                return;
            }
            // The mark's own line end is not the payload's.
            pending = pending.mid(begin + qsizetype(qstrlen(BenchPayload::kBegin)));
            if (pending.startsWith("\r\n"))
                pending.remove(0, 2);
            state = State::inside;
        }
        const qsizetype end = pending.indexOf(BenchPayload::kEnd);
        const qsizetype upTo = end >= 0 ? end : std::max<qsizetype>(0, pending.size() - 16);
        for (qsizetype i = 0; i < upTo; ++i) {
            const char c = pending.at(i);
            if (c == 'A')
                ++letters;
            else if (c == '\n')
                ++lineFeeds;
            else if (c != '\r')
                ++others;
        }
        pending.remove(0, upTo);
        if (end >= 0)
            state = State::done;
    }
    // What the program printed, as this side saw it (CRs added by the terminal dropped).
    qint64 payload() const { return letters + lineFeeds; }
    bool matches(const BenchPayload &sent) const
    {
        return state == State::done && others == 0 && payload() == sent.printed();
    }
};

// The number the shell wrote to `countFile`, or -1.
inline qint64 printedCount(const QString &countFile)
{
    QFile file(countFile);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    const qint64 count = file.readAll().trimmed().toLongLong(&ok);
    return ok ? count : -1;
}

// A program on a pseudo-terminal of this process, `columns` x `rows`.
class BenchPty
{
public:
    bool start(const QStringList &command, int columns = 200, int rows = 50)
    {
        std::vector<QByteArray> words;
        for (const QString &word : command)
            words.push_back(QFile::encodeName(word));
        winsize size{};
        size.ws_col = static_cast<unsigned short>(columns);
        size.ws_row = static_cast<unsigned short>(rows);
        m_pid = ::forkpty(&m_master, nullptr, nullptr, &size);
        if (m_pid < 0)
            return false;
        if (m_pid == 0) {
            std::vector<char *> argv;
            for (QByteArray &word : words)
                argv.push_back(word.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        return true;
    }
    ~BenchPty()
    {
        if (m_master >= 0)
            ::close(m_master);
        if (m_pid > 0) {
            ::kill(m_pid, SIGHUP);
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    bool write(const QByteArray &bytes) { return writeAll(m_master, bytes); }
    // Reads for up to `timeoutMs` until `enough` says so; false on a time-out or the end.
    template<typename Enough>
    bool readUntil(Enough enough, int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        char buffer[65536];
        while (timer.elapsed() < timeoutMs) {
            pollfd fd{m_master, POLLIN, 0};
            if (::poll(&fd, 1, 50) <= 0)
                continue;
            const ssize_t n = ::read(m_master, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            if (enough(QByteArray::fromRawData(buffer, n)))
                return true;
        }
        return false;
    }
    // Reads until `text` has arrived (across reads).
    bool readUntilText(const QByteArray &text, int timeoutMs)
    {
        QByteArray seen;
        return readUntil([&](const QByteArray &chunk) {
            seen += chunk;
            const bool found = seen.contains(text);
            seen = seen.right(text.size());
            return found;
        }, timeoutMs);
    }

private:
    pid_t m_pid = -1;
    int m_master = -1;
};

// Key-to-echo round trips on a shell behind `pty`: one letter at a time, each waited for,
// the line cleared every 60 keys; milliseconds each, sorted.
inline std::optional<QList<double>> keyEchoes(BenchPty &pty, int keys)
{
    QList<double> latencies;
    int onLine = 0;
    for (int i = 0; i < keys; ++i) {
        const char key = char('a' + i % 26);
        QElapsedTimer timer;
        timer.start();
        if (!pty.write(QByteArray(1, key)) || !pty.readUntilText(QByteArray(1, key), 5000))
            return std::nullopt;
        latencies << double(timer.nsecsElapsed()) / 1e6;
        if (++onLine == 60) {
            pty.write("\x15");
            pty.readUntil([](const QByteArray &) { return false; }, 50);
            onLine = 0;
        }
    }
    std::sort(latencies.begin(), latencies.end());
    return latencies;
}
