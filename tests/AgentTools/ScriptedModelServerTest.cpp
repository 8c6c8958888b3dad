/*
 * Tests the Messages and Responses servers over plain sockets, with no agent tool involved. Each
 * test queues replies, sends a request built by post(), and has readReply() turn the bytes into a
 * status, a body and a list of stream events. A connection is reused for several requests, so an
 * answer must be read to its exact end before the next request goes out. The checks cover the
 * streamed format, which requests use up the script, and what the server records about them.
 */
#include "MessagesApiServer.h"
#include "ResponsesApiServer.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QTcpSocket>
#include <QtTest>

namespace TestFile_ScriptedModelServerTest {
namespace {

// May come back partly filled: after a timeout the status is still 0 if the head never arrived
// whole, and the body holds just the chunks read so far.
struct HttpReply
{
    int status = 0;
    QByteArray body; // de-chunked
    QList<QJsonObject> events; // the data of each SSE event
    QStringList eventNames;
};

// Reads one whole answer from a connection that stays open (keep-alive).
HttpReply readReply(QTcpSocket &socket)
{
    HttpReply reply;
    // Lives for one call, so bytes past the end of the answer would be lost. Callers therefore
    // read each answer before they send the next request.
    QByteArray buffer;
    // Reads until the given condition holds for the buffer. It returns false once 10 seconds pass
    // with no new data, so the limit is on silence and not on the whole answer.
    auto need = [&](auto ready) {
        while (!ready()) {
            if (!socket.waitForReadyRead(10000))
                return false;
            buffer += socket.readAll();
        }
        return true;
    };
    if (!need([&] { return buffer.contains("\r\n\r\n"); }))
        return reply;
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    // Lower case lets the header searches below match whatever case the server uses.
    const QByteArray head = buffer.left(headEnd).toLower();
    // Splitting "http/1.1 200 ok" at the spaces gives "200" as the second part; a missing part
    // would give 0.
    reply.status = head.split(' ').value(1).toInt();
    buffer.remove(0, headEnd + 4);
    if (head.contains("transfer-encoding: chunked")) {
        for (;;) {
            if (!need([&] { return buffer.contains("\r\n"); }))
                return reply;
            const qsizetype lineEnd = buffer.indexOf("\r\n");
            // Chunk sizes are hexadecimal, so a line "1a" announces 26 bytes.
            const qsizetype size = buffer.left(lineEnd).toLongLong(nullptr, 16);
            // Size line, its line end, data and closing line end must all be there. For
            // "5\r\nhello\r\n" lineEnd is 1 and size is 5, so 1 + 2 + 5 + 2 = 10 bytes are needed.
            if (!need([&] { return buffer.size() >= lineEnd + 2 + size + 2; }))
                return reply;
            reply.body += buffer.mid(lineEnd + 2, size);
            buffer.remove(0, lineEnd + 2 + size + 2);
            // The closing chunk of size 0 is removed from the buffer before the loop ends, so its
            // bytes are consumed too.
            if (size == 0)
                break;
        }
    } else {
        const qsizetype at = head.indexOf("content-length:");
        // The header name with its colon is 15 characters long. If it is the last header, no line
        // end follows in head, the count turns negative and mid() takes everything to the end.
        const qsizetype length = head.mid(at + 15, head.indexOf("\r\n", at) - at - 15).trimmed().toLongLong();
        if (!need([&] { return buffer.size() >= length; }))
            return reply;
        reply.body = buffer.left(length);
    }
    // Relies on each event's data being a single line. A plain JSON body has no line with these
    // prefixes, so both lists stay empty for it.
    for (const QByteArray &event : reply.body.split('\n')) {
        if (event.startsWith("event: "))
            reply.eventNames.append(QString::fromUtf8(event.mid(7)));
        else if (event.startsWith("data: "))
            reply.events.append(QJsonDocument::fromJson(event.mid(6)).object());
    }
    return reply;
}

QByteArray post(const QByteArray &path, const QJsonObject &body, bool chunked = false)
{
    const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
    QByteArray out = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    if (!chunked)
        return out + "Content-Length: " + QByteArray::number(json.size()) + "\r\n\r\n" + json;
    // Two chunks, so a body split across chunks must be joined.
    const QByteArray a = json.left(json.size() / 2), b = json.mid(json.size() / 2);
    // Sizes are written in hexadecimal, and the chunk of size 0 with an empty line after it ends
    // the body.
    return out + "Transfer-Encoding: chunked\r\n\r\n" + QByteArray::number(a.size(), 16) + "\r\n" + a + "\r\n"
           + QByteArray::number(b.size(), 16) + "\r\n" + b + "\r\n0\r\n\r\n";
}

// The quotes inside the prompt are escaped in the JSON body, so a search for this text has to work
// on the unescaped form.
const QJsonObject withTools{{"model", "m"}, {"stream", true},
                            {"tools", QJsonArray{QJsonObject{{"name", "Bash"}}}},
                            {"messages", QJsonArray{QJsonObject{{"role", "user"}, {"content", "first \"prompt\""}}}}};

} // namespace

// The scripted servers on their own, through raw HTTP: what the real tools rely on.
class ScriptedModelServerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // One kept-alive connection: a side request (no tools) does not use up the script,
    // a chunked request body is joined, and a tool call streams as the real API does.
    void messagesStreamScriptAndSideRequests()
    {
        MessagesApiServer server;
        QVERIFY(server.start());
        server.addReply(ModelReply::callTool(QStringLiteral("Bash"), QJsonObject{{"command", "ls -la"}},
                                             QStringLiteral("Looking")));
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), server.port());
        QVERIFY(socket.waitForConnected(10000));

        // The side request asks for JSON with a title, and the made-up answer has to fit: its text
        // must parse as an object whose title is a string.
        const QJsonObject titleSchema{{"type", "object"}, {"required", QJsonArray{"title"}},
                                      {"properties", QJsonObject{{"title", QJsonObject{{"type", "string"}}}}}};
        socket.write(post("/v1/messages?beta=true",
                          QJsonObject{{"model", "m"}, {"stream", false},
                                      {"output_config", QJsonObject{{"format", QJsonObject{{"type", "json_schema"},
                                                                                        {"schema", titleSchema}}}}}}));
        HttpReply side = readReply(socket);
        QCOMPARE(side.status, 200);
        const QString sideText = QJsonDocument::fromJson(side.body).object().value("content").toArray()
                                     .first().toObject().value("text").toString();
        QVERIFY2(QJsonDocument::fromJson(sideText.toUtf8()).object().value("title").isString(), qPrintable(sideText));
        // Still 1, so the scripted tool call is left for the next request, which does offer tools.
        QCOMPARE(server.pendingReplies(), 1);

        socket.write(post("/v1/messages?beta=true", withTools, true));
        HttpReply turn = readReply(socket);
        QCOMPARE(turn.status, 200);
        QCOMPARE(turn.eventNames.first(), QStringLiteral("message_start"));
        QCOMPARE(turn.eventNames.last(), QStringLiteral("message_stop"));
        QString text, partialJson, toolName;
        // Text and tool input arrive in pieces and are joined over all events. A missing field
        // reads as an empty string, so events of other types add nothing.
        for (const QJsonObject &e : turn.events) {
            const QJsonObject delta = e.value("delta").toObject();
            text += delta.value("text").toString();
            partialJson += delta.value("partial_json").toString();
            if (e.value("content_block").toObject().value("type") == QLatin1String("tool_use"))
                toolName = e.value("content_block").toObject().value("name").toString();
            if (e.value("type") == QLatin1String("message_delta"))
                QCOMPARE(delta.value("stop_reason").toString(), QStringLiteral("tool_use"));
        }
        QCOMPARE(text, QStringLiteral("Looking"));
        QCOMPARE(toolName, QStringLiteral("Bash"));
        // The pieces of tool input need not be valid JSON one by one, so they are parsed only
        // after joining.
        QCOMPARE(QJsonDocument::fromJson(partialJson.toUtf8()).object().value("command").toString(), QStringLiteral("ls -la"));

        const QList<RecordedRequest> all = server.requests();
        QCOMPARE(all.size(), 2);
        QVERIFY(!all[0].scripted);
        QVERIFY(all[1].scripted);
        QCOMPARE(all[1].query, QStringLiteral("beta=true"));
        QVERIFY(all[1].mentions(QStringLiteral("first \"prompt\"")));
    }

    // Errors, delays, the start-up extras, and paths the API does not have.
    void messagesErrorsAndOtherPaths()
    {
        MessagesApiServer server;
        QVERIFY(server.start());
        // The delay of 200 ms is well inside the 10 seconds that readReply() waits, so the error
        // still arrives as a normal answer.
        server.addReply(ModelReply::fail(529, QStringLiteral("busy")).delayed(200));
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), server.port());
        QVERIFY(socket.waitForConnected(10000));

        socket.write(post("/v1/messages", withTools));
        HttpReply failed = readReply(socket);
        QCOMPARE(failed.status, 529);
        QCOMPARE(QJsonDocument::fromJson(failed.body).object().value("error").toObject().value("type").toString(),
                 QStringLiteral("overloaded_error"));

        socket.write(post("/v1/messages/count_tokens", QJsonObject{{"model", "m"}}));
        QCOMPARE(readReply(socket).status, 200);
        socket.write("GET /v1/nothing-here HTTP/1.1\r\nHost: x\r\n\r\n");
        QCOMPARE(readReply(socket).status, 404);
        // Only the path the API does not have is listed; the token count before it was answered as
        // known.
        QCOMPARE(server.unknownPaths(), QStringList{QStringLiteral("GET /v1/nothing-here")});
        // Past the end of the script the agent still gets an answer.
        socket.write(post("/v1/messages", withTools));
        QCOMPARE(readReply(socket).status, 200);
        // Still 1: the answer given past the end of the script is not counted as a scripted
        // request.
        QCOMPARE(server.scriptedRequests().size(), 1);
    }

    void responsesStreamFunctionCall()
    {
        ResponsesApiServer server;
        QVERIFY(server.start());
        // The quotes in the command check that the arguments survive being JSON text inside JSON.
        server.addReply(ModelReply::callTool(QStringLiteral("exec_command"), QJsonObject{{"cmd", "echo \"x\""}}));
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), server.port());
        QVERIFY(socket.waitForConnected(10000));
        socket.write(post("/v1/responses", QJsonObject{{"model", "m"}, {"stream", true}, {"input", QJsonArray()}}));
        HttpReply reply = readReply(socket);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.eventNames.first(), QStringLiteral("response.created"));
        QCOMPARE(reply.eventNames.last(), QStringLiteral("response.completed"));
        QString arguments;
        QJsonObject done;
        for (const QJsonObject &e : reply.events) {
            if (e.value("type") == QLatin1String("response.function_call_arguments.delta"))
                arguments += e.value("delta").toString();
            if (e.value("type") == QLatin1String("response.output_item.done"))
                done = e.value("item").toObject();
        }
        QCOMPARE(QJsonDocument::fromJson(arguments.toUtf8()).object().value("cmd").toString(), QStringLiteral("echo \"x\""));
        // The finished item must repeat exactly the text that the deltas add up to, so a client
        // may read either.
        QCOMPARE(done.value("arguments").toString(), arguments);
        QVERIFY(!done.value("call_id").toString().isEmpty());
        const QJsonObject usage = reply.events.last().value("response").toObject().value("usage").toObject();
        // The last event is response.completed, as checked above, and its total must be the sum of
        // the fixed input and output counts.
        QCOMPARE(usage.value("total_tokens").toInt(),
                 ScriptedModelServer::inputTokensPerReply + ScriptedModelServer::outputTokensPerReply);
    }
};

QRVN_TEST(ScriptedModelServerTest)
} // namespace TestFile_ScriptedModelServerTest

#include "ScriptedModelServerTest.moc"
