/*
 * Turns scripted replies into Messages API answers and reads back what an agent sent. The
 * constructor's filter and isModelCall() pick the requests that take a scripted reply; respond()
 * then builds one list of content blocks and either wraps it whole in a JSON message or plays it
 * out as server-sent events. respondOther() answers side endpoints and fallbackReply() the
 * unscripted model calls. The static functions at the end work on the recorded request body alone,
 * so they need no running server.
 */
#include "MessagesApiServer.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

// The error type must fit the status, as a client may look at either. A status without its own
// case, such as 500, becomes "api_error".
QString errorType(int status)
{
    switch (status) {
    case 400: return QStringLiteral("invalid_request_error");
    case 401: return QStringLiteral("authentication_error");
    case 403: return QStringLiteral("permission_error");
    case 404: return QStringLiteral("not_found_error");
    case 413: return QStringLiteral("request_too_large");
    case 429: return QStringLiteral("rate_limit_error");
    case 529: return QStringLiteral("overloaded_error");
    default: return QStringLiteral("api_error");
    }
}

// Only the output count varies; the cache counts stay zero, so the input total a client adds up is
// the fixed one.
QJsonObject usage(int output)
{
    return QJsonObject{{"input_tokens", ScriptedModelServer::inputTokensPerReply}, {"output_tokens", output},
                       {"cache_creation_input_tokens", 0}, {"cache_read_input_tokens", 0}};
}

} // namespace

MessagesApiServer::MessagesApiServer()
{
    setScriptFilter([](const RecordedRequest &request) {
        return !request.json.value(QLatin1String("tools")).toArray().isEmpty();
    });
}

// Stops while this class's overrides still exist: once this destructor has ended, a virtual call
// would no longer reach them.
MessagesApiServer::~MessagesApiServer()
{
    stop();
}

// The path must match in full, so "/v1/messages/count_tokens" is no model call and is left to
// respondOther().
bool MessagesApiServer::isModelCall(const RecordedRequest &request) const
{
    return request.method == "POST" && request.path == QLatin1String("/v1/messages");
}

ScriptedModelServer::Answer MessagesApiServer::respond(const RecordedRequest &request, const ModelReply &reply)
{
    // A non-zero errorStatus wins over text and tool calls in the same reply. The error goes out
    // as one JSON body even when the request asked for a stream.
    if (reply.errorStatus != 0) {
        Answer answer = jsonAnswer(reply.errorStatus,
                                   QJsonObject{{"type", "error"},
                                               {"error", QJsonObject{{"type", errorType(reply.errorStatus)},
                                                                     {"message", reply.errorMessage}}}});
        answer.delayMs = reply.delayMs;
        return answer;
    }

    const QString model = request.json.value(QLatin1String("model")).toString(QStringLiteral("claude-test"));
    const QString messageId = nextId(QStringLiteral("msg_qrvn_"));
    // Both answer forms below are made from this one list, so they carry the same content. Text
    // comes before tool calls; a reply with neither leaves the list empty.
    QJsonArray blocks;
    if (!reply.text.isEmpty())
        blocks.append(QJsonObject{{"type", "text"}, {"text", reply.text}});
    for (const ModelToolCall &call : reply.toolCalls) {
        // A scripted id is kept, so a test can look up the agent's answer under it in
        // toolResults(); an empty one is replaced by a generated id.
        blocks.append(QJsonObject{{"type", "tool_use"},
                                  {"id", call.id.isEmpty() ? nextId(QStringLiteral("toolu_qrvn_")) : call.id},
                                  {"name", call.name},
                                  {"input", call.arguments}});
    }
    // One tool call is enough for "tool_use", even beside text: this stop reason tells the agent
    // to run the tools and send their results back.
    const QString stopReason = reply.toolCalls.isEmpty() ? QStringLiteral("end_turn") : QStringLiteral("tool_use");
    const int outputTokens = outputTokensPerReply;

    // A missing "stream" reads as false and gives the single JSON message.
    if (!request.json.value(QLatin1String("stream")).toBool()) {
        Answer answer = jsonAnswer(200, QJsonObject{{"id", messageId}, {"type", "message"}, {"role", "assistant"},
                                                    {"model", model}, {"content", blocks},
                                                    {"stop_reason", stopReason}, {"stop_sequence", QJsonValue::Null},
                                                    {"usage", usage(outputTokens)}});
        answer.delayMs = reply.delayMs;
        return answer;
    }

    Answer answer;
    answer.streamed = true;
    answer.contentType = "text/event-stream";
    answer.delayMs = reply.delayMs;
    // The opening event describes a message that has no content yet: the blocks follow one by one,
    // and the stop reason stays null until message_delta.
    answer.parts.append(sseEvent("message_start",
        QJsonObject{{"type", "message_start"},
                    {"message", QJsonObject{{"id", messageId}, {"type", "message"}, {"role", "assistant"},
                                            {"model", model}, {"content", QJsonArray()},
                                            {"stop_reason", QJsonValue::Null}, {"stop_sequence", QJsonValue::Null},
                                            {"usage", usage(1)}}}}));
    for (int index = 0; index < blocks.size(); ++index) {
        // The array position is the index that ties a block's start, deltas and stop together.
        // With text and one tool call, the text is block 0 and the tool call block 1.
        const QJsonObject block = blocks[index].toObject();
        const bool isText = block.value(QLatin1String("type")).toString() == QLatin1String("text");
        // The start event keeps the block's type, and a tool call's id and name, but empties its
        // text or input. A client builds those from the deltas, so leaving them filled here would
        // give the content twice.
        QJsonObject start = block;
        if (isText)
            start[QStringLiteral("text")] = QString();
        else
            start[QStringLiteral("input")] = QJsonObject();
        answer.parts.append(sseEvent("content_block_start",
            QJsonObject{{"type", "content_block_start"}, {"index", index}, {"content_block", start}}));
        // A tool's input travels as pieces of its compact JSON text. One piece need not be valid
        // JSON by itself; the client joins them before parsing.
        const QStringList pieces = isText
            ? halves(block.value(QLatin1String("text")).toString())
            : halves(QString::fromUtf8(QJsonDocument(block.value(QLatin1String("input")).toObject())
                                           .toJson(QJsonDocument::Compact)));
        for (const QString &piece : pieces) {
            const QJsonObject delta = isText ? QJsonObject{{"type", "text_delta"}, {"text", piece}}
                                             : QJsonObject{{"type", "input_json_delta"}, {"partial_json", piece}};
            answer.parts.append(sseEvent("content_block_delta",
                QJsonObject{{"type", "content_block_delta"}, {"index", index}, {"delta", delta}}));
        }
        answer.parts.append(sseEvent("content_block_stop", QJsonObject{{"type", "content_block_stop"}, {"index", index}}));
    }
    // Comes after the last block has stopped, as it carries the final stop reason and the output
    // count that replaces the 1 given in message_start.
    answer.parts.append(sseEvent("message_delta",
        QJsonObject{{"type", "message_delta"},
                    {"delta", QJsonObject{{"stop_reason", stopReason}, {"stop_sequence", QJsonValue::Null}}},
                    {"usage", QJsonObject{{"output_tokens", outputTokens}}}}));
    answer.parts.append(sseEvent("message_stop", QJsonObject{{"type", "message_stop"}}));
    return answer;
}

std::optional<ScriptedModelServer::Answer> MessagesApiServer::respondOther(const RecordedRequest &request)
{
    // Fixed answers in the shape a client expects, a token count and an empty model list with no
    // further page. nullopt says that this class has no answer for the request.
    if (request.method == "POST" && request.path == QLatin1String("/v1/messages/count_tokens"))
        return jsonAnswer(200, QJsonObject{{"input_tokens", 10}});
    if (request.method == "GET" && request.path == QLatin1String("/v1/models"))
        return jsonAnswer(200, QJsonObject{{"data", QJsonArray()}, {"has_more", false},
                                           {"first_id", QJsonValue::Null}, {"last_id", QJsonValue::Null}});
    return std::nullopt;
}

// A side request that asks for JSON (the session title does, with a schema) gets a JSON
// text that fills the schema's required string fields; anything else gets plain text.
ModelReply MessagesApiServer::fallbackReply(const RecordedRequest &request) const
{
    // A missing key yields an empty object at each step, so a request without "output_config" ends
    // at the type check below and gets the base class's reply.
    const QJsonObject format = request.json.value(QLatin1String("output_config")).toObject()
                                   .value(QLatin1String("format")).toObject();
    if (format.value(QLatin1String("type")).toString() != QLatin1String("json_schema"))
        return ScriptedModelServer::fallbackReply(request);
    const QJsonObject schema = format.value(QLatin1String("schema")).toObject();
    const QJsonObject properties = schema.value(QLatin1String("properties")).toObject();
    QJsonObject filled;
    // Only required properties are filled, each with a value of its declared type. With "title"
    // required as a string the reply is {"title":"Test session"}; a type not handled here, or a
    // name absent from "properties", gets an empty object.
    for (const QJsonValue &name : schema.value(QLatin1String("required")).toArray()) {
        const QString type = properties.value(name.toString()).toObject().value(QLatin1String("type")).toString();
        if (type == QLatin1String("string"))
            filled[name.toString()] = QStringLiteral("Test session");
        else if (type == QLatin1String("boolean"))
            filled[name.toString()] = false;
        else if (type == QLatin1String("number") || type == QLatin1String("integer"))
            filled[name.toString()] = 0;
        else if (type == QLatin1String("array"))
            filled[name.toString()] = QJsonArray();
        else
            filled[name.toString()] = QJsonObject();
    }
    return ModelReply::say(QString::fromUtf8(QJsonDocument(filled).toJson(QJsonDocument::Compact)));
}

QString MessagesApiServer::lastUserText(const RecordedRequest &request)
{
    const QJsonArray messages = request.json.value(QStringLiteral("messages")).toArray();
    // Searches from the end and stops at the first user turn found, whatever it holds. A last turn
    // of tool results only therefore gives an empty string, not the text of an earlier turn.
    for (qsizetype i = messages.size() - 1; i >= 0; --i) {
        const QJsonObject message = messages.at(i).toObject();
        if (message.value(QStringLiteral("role")).toString() != QLatin1String("user"))
            continue;
        const QJsonValue content = message.value(QStringLiteral("content"));
        // The API allows content as a plain string or as an array of typed parts; both forms are
        // read.
        if (content.isString())
            return content.toString();
        QStringList parts;
        for (const QJsonValue &part : content.toArray()) {
            if (part.toObject().value(QStringLiteral("type")).toString() == QLatin1String("text"))
                parts << part.toObject().value(QStringLiteral("text")).toString();
        }
        return parts.join(QLatin1Char('\n'));
    }
    return {};
}

// Keeps the request's order; a request without "tools" gives an empty list.
QStringList MessagesApiServer::toolNames(const RecordedRequest &request)
{
    QStringList names;
    for (const QJsonValue &tool : request.json.value(QLatin1String("tools")).toArray())
        names.append(tool.toObject().value(QLatin1String("name")).toString());
    return names;
}

// Goes through the whole conversation in the request, not just its last turn, so earlier results
// appear too. If an id occurs twice, the later result replaces the earlier one.
QHash<QString, QString> MessagesApiServer::toolResults(const RecordedRequest &request)
{
    QHash<QString, QString> results;
    for (const QJsonValue &message : request.json.value(QLatin1String("messages")).toArray()) {
        for (const QJsonValue &block : message.toObject().value(QLatin1String("content")).toArray()) {
            const QJsonObject b = block.toObject();
            if (b.value(QLatin1String("type")).toString() != QLatin1String("tool_result"))
                continue;
            const QJsonValue content = b.value(QLatin1String("content"));
            QString text;
            // A result is a string or a list of parts. Parts are joined with nothing between them,
            // unlike in lastUserText(), and a part without text adds nothing.
            if (content.isString()) {
                text = content.toString();
            } else {
                for (const QJsonValue &part : content.toArray())
                    text += part.toObject().value(QLatin1String("text")).toString();
            }
            results.insert(b.value(QLatin1String("tool_use_id")).toString(), text);
        }
    }
    return results;
}

// Looks at the block type only, not at the role. A message whose content is a plain string has no
// blocks and is passed over.
QStringList MessagesApiServer::toolUseIds(const RecordedRequest &request)
{
    QStringList ids;
    for (const QJsonValue &message : request.json.value(QLatin1String("messages")).toArray()) {
        for (const QJsonValue &block : message.toObject().value(QLatin1String("content")).toArray()) {
            const QJsonObject b = block.toObject();
            if (b.value(QLatin1String("type")).toString() == QLatin1String("tool_use"))
                ids.append(b.value(QLatin1String("id")).toString());
        }
    }
    return ids;
}
