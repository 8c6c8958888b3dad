#pragma once
// A loopback HTTP server for the model manifest tests: answers every request with one
// status and body, or never answers at all (a stalled service). Records request heads.

#include <QByteArray>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

class ManifestServer : public QObject
{
public:
    int status = 200;
    QByteArray body;
    bool stall = false;
    QList<QByteArray> requests;

    ManifestServer()
    {
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    m_buffer[socket] += socket->readAll();
                    if (!m_buffer[socket].contains("\r\n\r\n"))
                        return;
                    requests.append(m_buffer[socket]);
                    if (stall)
                        return;
                    QByteArray reply = "HTTP/1.1 " + QByteArray::number(status) + " X\r\n";
                    reply += "Content-Type: application/json\r\nConnection: close\r\n";
                    reply += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
                    reply += body;
                    socket->write(reply);
                    socket->disconnectFromHost();
                });
            }
        });
    }
    QUrl url(const QString &path = QStringLiteral("/api/agents/models.json")) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
    }

private:
    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_buffer;
};
