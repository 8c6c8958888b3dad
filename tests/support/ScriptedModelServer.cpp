#include "ScriptedModelServer.h"

#include "Platform/SerialQueue.h"

#include <QDebug>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QMutex>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace {

bool valueMentions(const QJsonValue &value, const QString &text)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString().contains(text);
    case QJsonValue::Array:
        for (const QJsonValue &v : value.toArray()) {
            if (valueMentions(v, text))
                return true;
        }
        return false;
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (valueMentions(it.value(), text))
                return true;
        }
        return false;
    }
    default:
        return false;
    }
}

const char *reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 529: return "Overloaded";
    default: return "Status";
    }
}

// Reads one HTTP/1.1 request from the front of buffer. Returns nullopt while more bytes
// are needed; sets bad when the bytes cannot be a request.
std::optional<RecordedRequest> takeRequest(QByteArray &buffer, bool &bad)
{
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        bad = buffer.size() > 1024 * 1024;
        return std::nullopt;
    }
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() < 3) {
        bad = true;
        return std::nullopt;
    }
    RecordedRequest request;
    request.method = requestLine[0];
    const QString target = QString::fromUtf8(requestLine[1]);
    const qsizetype q = target.indexOf(QLatin1Char('?'));
    request.path = q < 0 ? target : target.left(q);
    request.query = q < 0 ? QString() : target.mid(q + 1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }

    qsizetype consumed = headerEnd + 4;
    if (request.header("transfer-encoding").toLower().contains("chunked")) {
        QByteArray body;
        qsizetype pos = consumed;
        for (;;) {
            const qsizetype lineEnd = buffer.indexOf("\r\n", pos);
            if (lineEnd < 0)
                return std::nullopt;
            bool ok = false;
            const qsizetype size = buffer.mid(pos, lineEnd - pos).split(';').value(0).trimmed().toLongLong(&ok, 16);
            if (!ok || size < 0) {
                bad = true;
                return std::nullopt;
            }
            pos = lineEnd + 2;
            if (size == 0) {
                // Trailers end with an empty line.
                const qsizetype end = buffer.indexOf("\r\n", pos);
                if (end < 0)
                    return std::nullopt;
                pos = end + 2;
                break;
            }
            if (buffer.size() < pos + size + 2)
                return std::nullopt;
            body += buffer.mid(pos, size);
            pos += size + 2;
        }
        request.body = body;
        consumed = pos;
    } else {
        bool ok = true;
        const QByteArray lengthText = request.header("content-length");
        const qsizetype length = lengthText.isEmpty() ? 0 : lengthText.toLongLong(&ok);
        if (!ok || length < 0) {
            bad = true;
            return std::nullopt;
        }
        if (buffer.size() < consumed + length)
            return std::nullopt;
        request.body = buffer.mid(consumed, length);
        consumed += length;
    }
    buffer.remove(0, consumed);
    const QJsonDocument doc = QJsonDocument::fromJson(request.body);
    if (doc.isObject())
        request.json = doc.object();
    return request;
}

} // namespace

bool RecordedRequest::mentions(const QString &text) const
{
    return valueMentions(QJsonValue(json), text);
}

ModelReply ModelReply::say(const QString &text)
{
    ModelReply reply;
    reply.text = text;
    return reply;
}

ModelReply ModelReply::callTool(const QString &name, const QJsonObject &arguments, const QString &textBefore)
{
    ModelReply reply;
    reply.text = textBefore;
    reply.toolCalls.append(ModelToolCall{name, arguments, {}});
    return reply;
}

ModelReply ModelReply::fail(int status, const QString &message)
{
    ModelReply reply;
    reply.errorStatus = status;
    reply.errorMessage = message;
    return reply;
}

ModelReply ModelReply::delayed(int milliseconds) const
{
    ModelReply reply = *this;
    reply.delayMs = milliseconds;
    return reply;
}

struct ScriptedModelServer::Private
{
    explicit Private(ScriptedModelServer *owner)
        : q(owner), queue(QStringLiteral("com.quorvane.test.modelserver"))
    {
    }

    ScriptedModelServer *q;
    SerialQueue queue;
    QTcpServer *server = nullptr; // lives on the queue's thread
    quint16 port = 0;

    mutable QMutex mutex; // guards everything below
    QList<ModelReply> script;
    std::function<bool(const RecordedRequest &)> filter;
    QList<RecordedRequest> requests;
    QStringList unknownPaths;
    int idCounter = 0;

    void accept();
    void serve(QTcpSocket *socket, QByteArray *buffer, bool *busy);
    void answer(QTcpSocket *socket, const RecordedRequest &request, std::function<void()> done);
    void send(QPointer<QTcpSocket> socket, const Answer &answer, bool close, std::function<void()> done);
};

void ScriptedModelServer::Private::accept()
{
    while (QTcpSocket *socket = server->nextPendingConnection()) {
        // The buffer and the busy flag belong to the connection and die with it.
        auto *buffer = new QByteArray;
        auto *busy = new bool(false);
        QObject::connect(socket, &QObject::destroyed, [buffer, busy] {
            delete buffer;
            delete busy;
        });
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer, busy] {
            buffer->append(socket->readAll());
            serve(socket, buffer, busy);
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

// Answers the requests in the buffer one at a time; a delayed answer holds the next one
// back, as HTTP/1.1 answers must keep the order of their requests.
void ScriptedModelServer::Private::serve(QTcpSocket *socket, QByteArray *buffer, bool *busy)
{
    if (*busy)
        return;
    bool bad = false;
    std::optional<RecordedRequest> request = takeRequest(*buffer, bad);
    if (bad) {
        qWarning() << "ScriptedModelServer: malformed request, closing the connection";
        socket->abort();
        return;
    }
    if (!request)
        return;
    *busy = true;
    QPointer<QTcpSocket> guard(socket);
    answer(socket, *request, [this, guard, buffer, busy] {
        if (!guard)
            return;
        *busy = false;
        serve(guard, buffer, busy);
    });
}

void ScriptedModelServer::Private::answer(QTcpSocket *socket, const RecordedRequest &incoming,
                                          std::function<void()> done)
{
    RecordedRequest request = incoming;
    const bool close = request.header("connection").toLower() == "close";
    Answer out;
    if (q->isModelCall(request)) {
        ModelReply reply;
        bool fromScript = false;
        {
            QMutexLocker lock(&mutex);
            if ((!filter || filter(request)) && !script.isEmpty()) {
                reply = script.takeFirst();
                fromScript = true;
            }
        }
        if (!fromScript)
            reply = q->fallbackReply(request);
        request.scripted = fromScript;
        out = q->respond(request, reply);
    } else if (std::optional<Answer> other = q->respondOther(request)) {
        out = *other;
    } else if ((request.method == "GET" || request.method == "HEAD") && request.path == QLatin1String("/")) {
        out = jsonAnswer(200, QJsonObject()); // a reachability check
    } else {
        const QString what = QString::fromUtf8(request.method) + QLatin1Char(' ') + request.path;
        qWarning().noquote() << "ScriptedModelServer: unknown path" << what;
        {
            QMutexLocker lock(&mutex);
            unknownPaths.append(what);
        }
        out = jsonAnswer(404, QJsonObject{{"error", QJsonObject{{"type", "not_found_error"},
                                                                 {"message", QString("no such path: " + what)}}}});
    }
    {
        QMutexLocker lock(&mutex);
        requests.append(request);
    }
    send(socket, out, close, std::move(done));
}

void ScriptedModelServer::Private::send(QPointer<QTcpSocket> socket, const Answer &answer, bool close,
                                        std::function<void()> done)
{
    if (!socket)
        return;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reasonPhrase(answer.status)
                      + "\r\nContent-Type: " + answer.contentType + "\r\n";
    head += close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    // What goes out at once, and what waits for the answer's delay: a plain answer
    // waits whole; a stream sends its head and first event, then pauses.
    QByteArray now;
    QByteArray later;
    if (answer.streamed) {
        head += "Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n";
        now = head;
        for (qsizetype i = 0; i < answer.parts.size(); ++i) {
            const QByteArray &part = answer.parts[i];
            (i == 0 ? now : later) += QByteArray::number(part.size(), 16) + "\r\n" + part + "\r\n";
        }
        later += "0\r\n\r\n";
    } else {
        const QByteArray body = answer.parts.join();
        later = head + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }
    if (!now.isEmpty()) {
        socket->write(now);
        socket->flush();
    }
    auto finish = [socket, later, close, done] {
        if (!socket)
            return;
        socket->write(later);
        if (close)
            socket->disconnectFromHost();
        done();
    };
    if (answer.delayMs > 0)
        QTimer::singleShot(answer.delayMs, socket, finish);
    else
        finish();
}

ScriptedModelServer::ScriptedModelServer()
    : d(std::make_unique<Private>(this))
{
}

ScriptedModelServer::~ScriptedModelServer()
{
    stop();
}

void ScriptedModelServer::stop()
{
    // The server and its sockets (its children) belong to the queue's thread: end them
    // there, so no request reaches a half-destroyed subclass.
    d->queue.sync([this] {
        delete d->server;
        d->server = nullptr;
    });
}

bool ScriptedModelServer::start()
{
    bool ok = false;
    d->queue.sync([this, &ok] {
        if (d->server) {
            ok = true;
            return;
        }
        d->server = new QTcpServer(d->queue.context());
        QObject::connect(d->server, &QTcpServer::newConnection, d->server, [this] { d->accept(); });
        ok = d->server->listen(QHostAddress::LocalHost, 0);
        d->port = ok ? d->server->serverPort() : 0;
    });
    return ok;
}

quint16 ScriptedModelServer::port() const
{
    return d->port;
}

QString ScriptedModelServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(d->port);
}

void ScriptedModelServer::addReply(const ModelReply &reply)
{
    QMutexLocker lock(&d->mutex);
    d->script.append(reply);
}

int ScriptedModelServer::pendingReplies() const
{
    QMutexLocker lock(&d->mutex);
    return int(d->script.size());
}

void ScriptedModelServer::setScriptFilter(std::function<bool(const RecordedRequest &)> filter)
{
    QMutexLocker lock(&d->mutex);
    d->filter = std::move(filter);
}

QList<RecordedRequest> ScriptedModelServer::requests() const
{
    QMutexLocker lock(&d->mutex);
    return d->requests;
}

QList<RecordedRequest> ScriptedModelServer::scriptedRequests() const
{
    QMutexLocker lock(&d->mutex);
    QList<RecordedRequest> out;
    for (const RecordedRequest &r : d->requests) {
        if (r.scripted)
            out.append(r);
    }
    return out;
}

QStringList ScriptedModelServer::unknownPaths() const
{
    QMutexLocker lock(&d->mutex);
    return d->unknownPaths;
}

ModelReply ScriptedModelServer::fallbackReply(const RecordedRequest &) const
{
    return ModelReply::say(QStringLiteral("OK"));
}

QString ScriptedModelServer::nextId(const QString &prefix)
{
    QMutexLocker lock(&d->mutex);
    return prefix + QString::number(++d->idCounter);
}

ScriptedModelServer::Answer ScriptedModelServer::jsonAnswer(int status, const QJsonObject &body)
{
    Answer answer;
    answer.status = status;
    answer.parts = {QJsonDocument(body).toJson(QJsonDocument::Compact)};
    return answer;
}

QStringList ScriptedModelServer::halves(const QString &text)
{
    if (text.size() < 2)
        return {text};
    return {text.left(text.size() / 2), text.mid(text.size() / 2)};
}

QByteArray ScriptedModelServer::sseEvent(const QByteArray &name, const QJsonObject &data)
{
    return "event: " + name + "\ndata: " + QJsonDocument(data).toJson(QJsonDocument::Compact) + "\n\n";
}
