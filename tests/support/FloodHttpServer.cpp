#include "FloodHttpServer.h"

#include <QTcpSocket>
#include <QTest>

#include <algorithm>

FloodHttpServer::FloodHttpServer(bool announce, qint64 total)
    : m_total(total)
    , m_announce(announce)
{
    connect(this, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                QByteArray head = socket->property("head").toByteArray() + socket->readAll();
                socket->setProperty("head", head);
                if (!head.contains("\r\n\r\n") || socket->property("answering").toBool())
                    return;
                socket->setProperty("answering", true);
                QByteArray reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n";
                if (m_announce)
                    reply += "Content-Length: " + QByteArray::number(m_total) + "\r\n";
                socket->write(reply + "\r\n");
                pump(socket);
            });
            connect(socket, &QTcpSocket::bytesWritten, socket, [this, socket] {
                if (socket->property("answering").toBool())
                    pump(socket);
            });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    listen(QHostAddress::LocalHost);
}

QUrl FloodHttpServer::url(const QString &path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(serverPort()).arg(path));
}

void FloodHttpServer::pump(QTcpSocket *socket)
{
    static const QByteArray chunk(1 << 20, ' ');
    while (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < chunk.size()
           && m_sent < m_total) {
        const qint64 n = std::min<qint64>(chunk.size(), m_total - m_sent);
        socket->write(chunk.constData(), n);
        m_sent += n;
    }
    if (m_sent >= m_total && socket->bytesToWrite() == 0)
        socket->disconnectFromHost();
}

void FloodHttpServer::addRows()
{
    QTest::addColumn<bool>("announce");
    QTest::newRow("announced length") << true;
    QTest::newRow("no length, until closed") << false;
}
