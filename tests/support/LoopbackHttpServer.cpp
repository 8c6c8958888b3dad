#include "LoopbackHttpServer.h"

#include <QTcpSocket>
#include <QTimer>

QByteArray LoopbackHttpServer::Request::header(const QByteArray &name) const
{
    for (const QByteArray &line : headerLines) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

bool LoopbackHttpServer::Request::hasHeader(const QByteArray &name) const
{
    for (const QByteArray &line : headerLines) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
            return true;
    }
    return false;
}

LoopbackHttpServer::LoopbackHttpServer()
{
    m_server.listen(QHostAddress::LocalHost);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            socket->setParent(this);
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { onReadyRead(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                m_buffer.remove(socket);
                socket->deleteLater();
            });
        }
    });
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    // The sockets go first: closing one emits disconnected(), whose handler needs the
    // buffers that the member destructors would already have removed.
    for (QTcpSocket *socket : findChildren<QTcpSocket *>()) {
        QObject::disconnect(socket, nullptr, nullptr, nullptr);
        delete socket;
    }
}

QUrl LoopbackHttpServer::url(const QString &path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
}

void LoopbackHttpServer::onReadyRead(QTcpSocket *socket)
{
    QByteArray &buffer = m_buffer[socket];
    buffer += socket->readAll();
    const int headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return;
    const QByteArray head = buffer.left(headEnd);
    QList<QByteArray> lines = head.split('\n');
    for (QByteArray &line : lines)
        line = line.trimmed();
    Request request;
    request.raw = head + "\r\n\r\n";
    const QList<QByteArray> first = lines.value(0).split(' ');
    request.method = first.value(0);
    request.path = first.value(1);
    request.headerLines = lines.mid(1);
    const qsizetype length = request.header("Content-Length").toLongLong();
    if (buffer.size() < headEnd + 4 + length)
        return;
    request.body = buffer.mid(headEnd + 4, length);
    // One request per connection: every answer closes it. Answering may emit
    // disconnected() at once, so the buffer is dropped before that.
    m_buffer.remove(socket);
    requests.append(request);
    const Answer next = script.isEmpty() ? fallback : script.takeFirst();
    if (next.delayMs > 0)
        QTimer::singleShot(next.delayMs, socket, [this, socket, next] { answer(socket, next); });
    else
        answer(socket, next);
}

void LoopbackHttpServer::answer(QTcpSocket *socket, const Answer &answer)
{
    if (answer.stall)
        return;
    if (answer.drop) {
        socket->abort();
        return;
    }
    QByteArray reply = "HTTP/1.1 " + QByteArray::number(answer.status) + " X\r\n";
    reply += "Content-Type: application/json\r\nConnection: close\r\n";
    if (!answer.location.isEmpty())
        reply += "Location: " + answer.location + "\r\n";
    reply += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n\r\n";
    if (answer.trickleMs > 0) {
        socket->write(reply);
        trickle(socket, answer.body, answer.trickleMs);
        return;
    }
    reply += answer.body;
    socket->write(reply);
    socket->disconnectFromHost();
}

// Never silent for a whole interval, so a time-out that only ends a silent transfer
// does not end this one.
void LoopbackHttpServer::trickle(QTcpSocket *socket, QByteArray rest, int intervalMs)
{
    if (rest.isEmpty()) {
        socket->disconnectFromHost();
        return;
    }
    socket->write(rest.left(1));
    QTimer::singleShot(intervalMs, socket, [this, socket, rest = rest.mid(1), intervalMs] {
        if (socket->state() == QAbstractSocket::ConnectedState)
            trickle(socket, rest, intervalMs);
    });
}
