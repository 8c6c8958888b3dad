#pragma once
// A plain blocking client of the control socket, as a bridge is: connect, write bytes as
// given (split or batched), read reply lines with a generous time-out.

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <cerrno>
#include <cstring>
#include <optional>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

class ControlClient
{
public:
    explicit ControlClient(const QString &path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray p = QFile::encodeName(path);
        std::memcpy(address.sun_path, p.constData(), size_t(qMin<qsizetype>(p.size(), sizeof address.sun_path - 1)));
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~ControlClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ControlClient(const ControlClient &) = delete;
    ControlClient &operator=(const ControlClient &) = delete;

    bool connected() const { return m_fd >= 0; }
    bool send(const QByteArray &bytes)
    {
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }
    void finishWriting() { ::shutdown(m_fd, SHUT_WR); }
    // Sends `unit` again and again, never reading, until the socket takes no more (the
    // server stopped reading too) or `limit` bytes went; the bytes sent.
    qsizetype fill(const QByteArray &unit, qsizetype limit = qsizetype(64) << 20)
    {
        qsizetype sent = 0;
        while (sent < limit) {
            const ssize_t n = ::send(m_fd, unit.constData(), size_t(unit.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            sent += n;
        }
        return sent;
    }

    // The next reply line; none at end of stream or after the time-out.
    std::optional<QByteArray> readLine(int timeoutMs = 60000)
    {
        for (;;) {
            const qsizetype lf = m_buffer.indexOf('\n');
            if (lf >= 0) {
                const QByteArray line = m_buffer.left(lf);
                m_buffer.remove(0, lf + 1);
                return line;
            }
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0)
                return std::nullopt;
            char chunk[65536];
            const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
            if (n <= 0)
                return std::nullopt;
            m_buffer.append(chunk, n);
        }
    }
    std::optional<QJsonObject> readReply(int timeoutMs = 60000)
    {
        const auto line = readLine(timeoutMs);
        if (!line)
            return std::nullopt;
        return QJsonDocument::fromJson(*line).object();
    }
    // True when the server closed the connection within the time-out: end of stream, or a
    // reset when it closed with bytes of ours still unread.
    bool closedByServer(int timeoutMs = 60000)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return false;
        char c;
        const ssize_t n = ::read(m_fd, &c, 1);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    static QByteArray request(const QString &token, const QString &session, const QString &tool,
                              const QJsonObject &args = {}, const QJsonValue &id = QJsonValue::Undefined)
    {
        QJsonObject r{{"token", token}, {"session", session}, {"tool", tool}, {"args", args}};
        if (!id.isUndefined())
            r.insert("id", id);
        return QJsonDocument(r).toJson(QJsonDocument::Compact) + '\n';
    }

private:
    int m_fd = -1;
    QByteArray m_buffer;
};
