#pragma once
// A stand-in for the application's control socket: listens at a path and answers each
// connection's first line with scripted bytes (or closes without a word), recording the
// request lines it got. And a listener that accepts nothing.

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

class FakeControlServer
{
public:
    // reply: the bytes written after the request line; closeOnly: close at once instead.
    FakeControlServer(const QString &path, QByteArray reply) : m_path(path), m_reply(std::move(reply))
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray p = QFile::encodeName(path);
        std::memcpy(address.sun_path, p.constData(), size_t(p.size()));
        ::unlink(p.constData());
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(m_fd, 8) != 0) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        m_thread = std::thread([this] { run(); });
    }
    ~FakeControlServer() { stop(); }

    bool listening() const { return m_fd >= 0; }
    // Stops listening; the socket file stays, as after a crash.
    void stop()
    {
        m_stopping = true;
        if (m_fd >= 0)
            ::shutdown(m_fd, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    QList<QByteArray> requests()
    {
        std::lock_guard lock(m_lock);
        return m_requests;
    }

private:
    void run()
    {
        while (!m_stopping) {
            const int client = ::accept(m_fd, nullptr, nullptr);
            if (client < 0)
                return;
            QByteArray line;
            char c;
            pollfd p{client, POLLIN, 0};
            // A probe connects and closes without a word: nothing to record.
            while (::poll(&p, 1, 30000) == 1 && ::read(client, &c, 1) == 1 && c != '\n')
                line.append(c);
            if (!line.isEmpty()) {
                {
                    std::lock_guard lock(m_lock);
                    m_requests << line;
                }
                qsizetype done = 0;
                while (done < m_reply.size()) {
                    const ssize_t n = ::send(client, m_reply.constData() + done, size_t(m_reply.size() - done), MSG_NOSIGNAL);
                    if (n <= 0)
                        break;
                    done += n;
                }
            }
            ::close(client);
        }
    }

    QString m_path;
    QByteArray m_reply;
    int m_fd = -1;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
    std::mutex m_lock;
    QList<QByteArray> m_requests;
};

// A listener that accepts nothing, as the socket of an application that is stopped or
// wedged: its backlog is filled at once, so a blocking connect to it waits for a place.
class StuckListener
{
public:
    explicit StuckListener(const QString &path) : m_path(QFile::encodeName(path))
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = addressOf(m_path);
        ::unlink(m_path.constData());
        if (::bind(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 || ::listen(m_fd, 0) != 0)
            return;
        // Connections that are queued and never taken, until one more would not fit.
        for (int i = 0; i < 64; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
                m_full = errno == EAGAIN;
                ::close(fd);
                break;
            }
            m_queued.push_back(fd);
        }
    }
    ~StuckListener()
    {
        for (const int fd : m_queued)
            ::close(fd);
        if (m_fd >= 0)
            ::close(m_fd); // wakes a connect still waiting for a place
        ::unlink(m_path.constData());
    }
    StuckListener(const StuckListener &) = delete;
    StuckListener &operator=(const StuckListener &) = delete;

    // Listening, and a further connect would have to wait.
    bool full() const { return m_full; }

private:
    static sockaddr_un addressOf(const QByteArray &path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), size_t(qMin<qsizetype>(path.size(), sizeof address.sun_path - 1)));
        return address;
    }

    QByteArray m_path;
    int m_fd = -1;
    bool m_full = false;
    std::vector<int> m_queued;
};
