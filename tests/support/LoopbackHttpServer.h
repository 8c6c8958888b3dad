#pragma once
// A loopback HTTP/1.1 server for tests of our HTTP clients. Each request takes the next
// scripted answer (then the fallback): a status and body, a delay, a stall (never
// answers), a dropped connection, a redirect, or a body sent one byte at a time. Every request is recorded with its
// method, path and header lines in the order they came. Lives on the thread that made it.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QUrl>

class QTcpSocket;

class LoopbackHttpServer : public QObject
{
public:
    struct Answer
    {
        int status = 200;
        QByteArray body;
        int delayMs = 0;
        bool stall = false;       // read the request, never answer
        bool drop = false;        // close the connection without a word
        QByteArray location;      // sent as "Location" when not empty
        int trickleMs = 0;        // when set, the body goes out one byte per interval
    };
    struct Request
    {
        QByteArray method;
        QByteArray path;              // with the query
        QList<QByteArray> headerLines; // "Name: value", in order
        QByteArray body;
        QByteArray raw;                // the head as received
        // The value of the first header of that name (case-insensitive), or empty.
        QByteArray header(const QByteArray &name) const;
        bool hasHeader(const QByteArray &name) const;
    };

    Answer fallback;
    QList<Answer> script; // taken from the front, one per request
    QList<Request> requests;

    LoopbackHttpServer();
    ~LoopbackHttpServer() override;
    quint16 port() const { return m_server.serverPort(); }
    QUrl url(const QString &path = QStringLiteral("/")) const;
    QUrl origin() const { return url(QString()); }

private:
    void onReadyRead(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const Answer &answer);
    void trickle(QTcpSocket *socket, QByteArray rest, int intervalMs);

    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_buffer;
};
