#pragma once
// Serves the player page to the hidden web view: one page, over HTTP/1.1, from a TCP
// listener on loopback (127.0.0.1, and ::1 on the same port) at a port the system picks,
// run on the serial queue "quorvane.player.httpd". Only "GET /" (or HEAD) addressed to
// this very loopback port gets the page; other paths get 404 and other hosts 403, so
// neither the network nor a page that renamed itself to a loopback address can use it.

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QTcpServer;
class QTcpSocket;
class SerialQueue;

class QRVNLocalServer
{
public:
    explicit QRVNLocalServer(const QString &html);
    ~QRVNLocalServer(); // stops listening; connections under way are closed with the queue

    // Starts listening (once); `onReady` gets the port on the main thread. A listener
    // that cannot start is logged and never reports a port.
    void start(std::function<void(quint16 port)> onReady);
    QByteArray html() const { return m_html; }

    // The whole answer for one request head (request line and header lines).
    static QByteArray answer(const QByteArray &head, quint16 port, const QByteArray &html);

    // Any program on the computer can connect, and each connection held is a descriptor of
    // the application's: one that asks nothing is let go, and past a few dozen at once new
    // ones are refused, as the web view never needs more than a handful.
    static constexpr int maxConnections = 64;
    static constexpr int defaultIdleTimeoutMs = 20000;
    void setIdleTimeoutForTesting(int milliseconds) { m_idleTimeoutMs = milliseconds; }

private:
    void onConnection(QTcpSocket *socket);

    QByteArray m_html;
    std::unique_ptr<SerialQueue> m_queue;
    QTcpServer *m_listener = nullptr; // lives on the queue's thread
    QTcpServer *m_listener6 = nullptr; // the same port on ::1, when this system has one
    std::shared_ptr<std::function<void(quint16)>> m_onReady;
    int m_idleTimeoutMs = defaultIdleTimeoutMs;
    int m_open = 0; // connections held, counted on the queue's thread
};
