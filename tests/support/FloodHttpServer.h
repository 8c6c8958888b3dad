#pragma once
// A loopback HTTP/1.1 server that answers every request with status 200 and a body of
// blanks, as long as it announces in Content-Length (or, unannounced, until it has sent
// it all), written as fast as the client takes it. Counts what it handed to the client:
// a client that stops reading early leaves that count far below the body's length.
// Lives on the thread that made it.

#include <QTcpServer>
#include <QUrl>

class QTcpSocket;

class FloodHttpServer : public QTcpServer
{
public:
    explicit FloodHttpServer(bool announce, qint64 total = qint64(1) << 30);
    QUrl url(const QString &path) const;
    // The rows every flood test runs: the column "announce", with and without a length.
    static void addRows();
    qint64 sent() const { return m_sent; }
    // Whether the client hung up long before the end (kernel buffers hold a few MiB).
    bool wasCutOffEarly() const { return m_sent < (qint64(64) << 20); }

private:
    void pump(QTcpSocket *socket);

    qint64 m_total;
    bool m_announce;
    qint64 m_sent = 0;
};
