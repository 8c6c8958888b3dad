/*
 * Answers HTTP requests for a single in-memory page from a pair of loopback listeners. start()
 * opens both on the serial queue and reports the port to the main thread; from then on
 * onConnection() collects each request head and passes it to answer(), which decides on the reply
 * without touching a socket. The listeners, the sockets and the connection count belong to the
 * queue's thread, so they need no lock. Each connection carries one reply and is then closed.
 */
#include "Player/QRVNLocalServer.h"

#include "Platform/SerialQueue.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

Q_LOGGING_CATEGORY(lcPlayerServer, "quorvane.player.httpd", QtWarningMsg)

namespace {
// The longest request head kept in memory for one connection, in bytes.
constexpr qsizetype maxHead = 65536;

QByteArray response(const QByteArray &status, const QByteArray &type, const QByteArray &body, bool withBody)
{
    QByteArray out = "HTTP/1.1 " + status + "\r\n";
    out += "Content-Type: " + type + "\r\n";
    // The length is that of the body even when the body is left out, since a HEAD answer carries
    // the headers a GET would get.
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (withBody)
        out += body;
    return out;
}
}

QRVNLocalServer::QRVNLocalServer(const QString &html)
    : m_html(html.toUtf8())
    , m_queue(std::make_unique<SerialQueue>(QStringLiteral("quorvane.player.httpd")))
{
}

QRVNLocalServer::~QRVNLocalServer()
{
    QTcpServer *listener = m_listener;
    QTcpServer *listener6 = m_listener6;
    // The listeners are deleted on their own thread while this object waits. Accepted sockets are
    // their children and go with them, so m_open still exists when their destroyed handlers count
    // it down.
    m_queue->sync([listener, listener6] {
        delete listener;
        delete listener6;
    });
    m_queue.reset();
}

// For port 5000, "GET / HTTP/1.1" with "Host: LOCALHOST:5000" gets the page, while "Host:
// localhost" without the port gets 403. The host is checked before method and path, so a foreign
// host learns nothing about which paths exist. An empty head names no host and gets 403 as well.
QByteArray QRVNLocalServer::answer(const QByteArray &head, quint16 port, const QByteArray &html)
{
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    const QByteArray method = requestLine.value(0);
    const QByteArray target = requestLine.value(1);
    QByteArray host;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().compare("host", Qt::CaseInsensitive) == 0) {
            host = line.mid(colon + 1).trimmed().toLower();
            break;
        }
    }
    const QByteArray portText = ":" + QByteArray::number(port);
    const bool ourHost = host == "localhost" + portText || host == "127.0.0.1" + portText;
    const bool head_ = method == "HEAD";
    if (!ourHost)
        return response("403 Forbidden", "text/plain; charset=utf-8", "Forbidden\n", !head_);
    if ((method != "GET" && !head_) || target != "/")
        return response("404 Not Found", "text/plain; charset=utf-8", "Not Found\n", !head_);
    return response("200 OK", "text/html; charset=utf-8", html, !head_);
}

void QRVNLocalServer::start(std::function<void(quint16)> onReady)
{
    m_onReady = std::make_shared<std::function<void(quint16)>>(std::move(onReady));
    // The queued call holds only a weak reference: if the server is gone by the time the main
    // thread runs it, nothing is called.
    std::weak_ptr<std::function<void(quint16)>> weakReady = m_onReady;
    m_queue->sync([this, weakReady] {
        if (m_listener)
            return;
        const auto makeListener = [this] {
            auto *listener = new QTcpServer;
            QObject::connect(listener, &QTcpServer::newConnection, listener, [this, listener] {
                while (QTcpSocket *socket = listener->nextPendingConnection())
                    onConnection(socket);
            });
            return listener;
        };
        // The web view asks for "localhost", which it tries on ::1 first: the same port
        // there must be ours as well, or anyone on this computer who binds it serves the
        // player's page in our view. A port whose ::1 side is taken is given up for another.
        QTcpServer *listener = nullptr;
        QTcpServer *listener6 = nullptr;
        for (int attempt = 0; attempt < 16 && !listener; ++attempt) {
            listener = makeListener();
            if (!listener->listen(QHostAddress::LocalHost, 0)) {
                qCWarning(lcPlayerServer).noquote() << "[Player] local server start error:" << listener->errorString();
                delete listener;
                return;
            }
            listener6 = makeListener();
            // Success leaves `listener` set, which ends the loop; a taken port clears it, and the
            // next attempt asks the system for another.
            if (listener6->listen(QHostAddress::LocalHostIPv6, listener->serverPort()))
                continue;
            const bool taken = listener6->serverError() == QAbstractSocket::AddressInUseError;
            delete listener6;
            listener6 = nullptr;
            if (taken) {
                delete listener;
                listener = nullptr;
            }
            // Otherwise this system has no ::1, and the web view cannot go there either.
        }
        if (!listener) {
            qCWarning(lcPlayerServer).noquote() << "[Player] local server start error: no port free on both loopbacks";
            return;
        }
        // Set within this job, before the queue's thread can deliver newConnection, because
        // onConnection() reads the port from m_listener for both listeners.
        m_listener = listener;
        m_listener6 = listener6;
        const quint16 port = listener->serverPort();
        QMetaObject::invokeMethod(
            qApp,
            [weakReady, port] {
                if (auto ready = weakReady.lock(); ready && *ready)
                    (*ready)(port);
            },
            Qt::QueuedConnection);
    });
}

void QRVNLocalServer::onConnection(QTcpSocket *socket)
{
    if (m_open >= maxConnections) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    ++m_open;
    // Counting down on destruction covers each way a socket ends: after its answer, by the idle
    // timer, or together with its listener.
    QObject::connect(socket, &QObject::destroyed, [this] { --m_open; });
    const quint16 port = m_listener->serverPort();
    const QByteArray html = m_html;
    // Shared by the reader and the idle timer: the request is answered once, and an answered
    // socket is left to finish sending and close.
    auto answered = std::make_shared<bool>(false);
    auto reply = [socket, port, html, answered](const QByteArray &head) {
        if (*answered)
            return;
        *answered = true;
        socket->write(answer(head, port, html));
        socket->disconnectFromHost();
    };
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, reply, buffer] {
        *buffer += socket->read(maxHead - buffer->size() + 1);
        const qsizetype end = buffer->indexOf("\r\n\r\n");
        if (end >= 0)
            reply(buffer->left(end));
        else if (buffer->size() > maxHead)
            reply(QByteArray()); // a head this long is no request of ours: refused
    });
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // The time runs from the accept, not from the last byte, so a client that sends its head too
    // slowly is dropped like a silent one. With the socket as context, the timer does nothing once
    // the socket is gone.
    QTimer::singleShot(m_idleTimeoutMs, socket, [socket, answered] {
        if (*answered)
            return;
        socket->abort();
        socket->deleteLater();
    });
}
