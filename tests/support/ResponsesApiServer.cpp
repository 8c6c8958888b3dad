/*
 * Turns a scripted reply into what a Responses API client expects, and reads recorded requests
 * back for the test's checks. A reply first becomes a list of finished output items; these are
 * then sent either whole in one JSON body or as the series of events that builds them up. The ids
 * tie the two directions together: the call id sent with a function call is the key under which
 * its output is found in a later request. The request readers are static and take all they need
 * from the request's JSON.
 */
#include "ResponsesApiServer.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

QJsonObject usage()
{
    // The counts are the same for every reply, whatever its length, so a test can work out its
    // totals from the number of replies.
    const int in = ScriptedModelServer::inputTokensPerReply;
    const int out = ScriptedModelServer::outputTokensPerReply;
    return QJsonObject{{"input_tokens", in}, {"input_tokens_details", QJsonObject{{"cached_tokens", 0}}},
                       {"output_tokens", out}, {"output_tokens_details", QJsonObject{{"reasoning_tokens", 0}}},
                       {"total_tokens", in + out}};
}

QString textOf(const QJsonValue &content)
{
    // Content comes either as a plain string or as a list of parts. The parts' texts are joined
    // without a separator, and a part without text, such as an image, adds nothing.
    if (content.isString())
        return content.toString();
    QString text;
    for (const QJsonValue &part : content.toArray())
        text += part.toObject().value(QLatin1String("text")).toString();
    return text;
}

} // namespace

// Beside a first turn Codex asks the model for a title of the task, whenever its other
// work lets it: answered from the script, that side request took the turn's reply.
ResponsesApiServer::ResponsesApiServer()
{
    // Only the last user text is looked at, and a request without user texts stays with the
    // script.
    setScriptFilter([](const RecordedRequest &request) {
        const QStringList texts = userTexts(request);
        return texts.isEmpty() || !texts.last().startsWith(QLatin1String("Generate a concise, single-line task title"));
    });
}

ResponsesApiServer::~ResponsesApiServer()
{
    // Called here because virtual calls still reach this class's overrides; in the base's
    // destructor they no longer would.
    stop();
}

bool ResponsesApiServer::isModelCall(const RecordedRequest &request) const
{
    // Matching the end of the path lets the client use any base address: "/v1/responses" and
    // "/responses" both count.
    return request.method == "POST" && request.path.endsWith(QLatin1String("/responses"));
}

ScriptedModelServer::Answer ResponsesApiServer::respond(const RecordedRequest &request, const ModelReply &reply)
{
    // An error status wins over text and tool calls, and is answered as plain JSON even when the
    // client asked for a stream. The scripted delay still applies.
    if (reply.errorStatus != 0) {
        Answer answer = jsonAnswer(reply.errorStatus,
                                   QJsonObject{{"error", QJsonObject{{"message", reply.errorMessage},
                                                                     {"type", "server_error"},
                                                                     {"code", QJsonValue::Null}}}});
        answer.delayMs = reply.delayMs;
        return answer;
    }

    const QString model = request.json.value(QLatin1String("model")).toString(QStringLiteral("test-model"));
    // This object serves as the opening state and is filled in at the end, so the first and last
    // events carry the same response id.
    QJsonObject response{{"id", nextId(QStringLiteral("resp_qrvn_"))}, {"object", "response"},
                         {"created_at", QDateTime::currentSecsSinceEpoch()}, {"status", "in_progress"},
                         {"model", model}, {"output", QJsonArray()}};

    // The finished items, then the events that build them.
    QJsonArray output;
    // Empty text makes no message item. Text comes before the calls, so text with two calls takes
    // the output indices 0, 1 and 2.
    if (!reply.text.isEmpty()) {
        output.append(QJsonObject{{"type", "message"}, {"id", nextId(QStringLiteral("msg_qrvn_"))},
                                  {"role", "assistant"}, {"status", "completed"},
                                  {"content", QJsonArray{QJsonObject{{"type", "output_text"}, {"text", reply.text},
                                                                     {"annotations", QJsonArray()}}}}});
    }
    for (const ModelToolCall &call : reply.toolCalls) {
        // "id" names the item within this response, while "call_id" is what the agent repeats with
        // the function's output; a test that wants to look that output up should script its own.
        // The arguments travel as a string of JSON, not as an object.
        QJsonObject item{{"type", "function_call"}, {"id", nextId(QStringLiteral("fc_qrvn_"))},
                         {"call_id", call.id.isEmpty() ? nextId(QStringLiteral("call_qrvn_")) : call.id},
                         {"name", call.name}, {"status", "completed"},
                         {"arguments", QString::fromUtf8(QJsonDocument(call.arguments).toJson(QJsonDocument::Compact))}};
        // "namespace::tool" calls a function of a namespace tool (how Codex offers MCP servers).
        if (const qsizetype sep = call.name.indexOf(QLatin1String("::")); sep > 0) {
            // "files::read" becomes namespace "files" and name "read". Only the first "::" splits,
            // and a name that begins with it stays whole.
            item.insert("namespace", call.name.left(sep));
            item.insert("name", call.name.mid(sep + 2));
        }
        output.append(item);
    }

    Answer answer;
    answer.delayMs = reply.delayMs;
    // A request without "stream" counts as not streamed and gets the finished response as a single
    // body.
    if (!request.json.value(QLatin1String("stream")).toBool()) {
        response[QStringLiteral("status")] = QStringLiteral("completed");
        response[QStringLiteral("output")] = output;
        response[QStringLiteral("usage")] = usage();
        answer.parts = {QJsonDocument(response).toJson(QJsonDocument::Compact)};
        return answer;
    }
    answer.streamed = true;
    answer.contentType = "text/event-stream";
    // The event takes the response as it stands now, in progress and with no output; the changes
    // after the loop don't reach it.
    answer.parts.append(sseEvent("response.created", QJsonObject{{"type", "response.created"}, {"response", response}}));
    for (int index = 0; index < output.size(); ++index) {
        const QJsonObject item = output[index].toObject();
        const QString itemId = item.value(QLatin1String("id")).toString();
        const bool isText = item.value(QLatin1String("type")).toString() == QLatin1String("message");
        // Works on a copy with its text or arguments emptied, because the client adds the deltas
        // to what the item starts with. The full item is kept for the closing event.
        QJsonObject started = item;
        started[QStringLiteral("status")] = QStringLiteral("in_progress");
        if (isText)
            started[QStringLiteral("content")] = QJsonArray();
        else
            started[QStringLiteral("arguments")] = QString();
        answer.parts.append(sseEvent("response.output_item.added",
            QJsonObject{{"type", "response.output_item.added"}, {"output_index", index}, {"item", started}}));
        if (isText) {
            // reply.text can be used directly since at most one message item exists, and its
            // single part is content index 0.
            for (const QString &piece : halves(reply.text)) {
                answer.parts.append(sseEvent("response.output_text.delta",
                    QJsonObject{{"type", "response.output_text.delta"}, {"item_id", itemId},
                                {"output_index", index}, {"content_index", 0}, {"delta", piece}}));
            }
        } else {
            const QString arguments = item.value(QLatin1String("arguments")).toString();
            for (const QString &piece : halves(arguments)) {
                answer.parts.append(sseEvent("response.function_call_arguments.delta",
                    QJsonObject{{"type", "response.function_call_arguments.delta"}, {"item_id", itemId},
                                {"output_index", index}, {"delta", piece}}));
            }
            // Repeats the whole string after its pieces, so a client may take the arguments from
            // here instead of joining the deltas.
            answer.parts.append(sseEvent("response.function_call_arguments.done",
                QJsonObject{{"type", "response.function_call_arguments.done"}, {"item_id", itemId},
                            {"output_index", index}, {"arguments", arguments}}));
        }
        answer.parts.append(sseEvent("response.output_item.done",
            QJsonObject{{"type", "response.output_item.done"}, {"output_index", index}, {"item", item}}));
    }
    // The closing event carries every item again together with the token usage, which no earlier
    // event reports.
    response[QStringLiteral("status")] = QStringLiteral("completed");
    response[QStringLiteral("output")] = output;
    response[QStringLiteral("usage")] = usage();
    answer.parts.append(sseEvent("response.completed", QJsonObject{{"type", "response.completed"}, {"response", response}}));
    return answer;
}

std::optional<ScriptedModelServer::Answer> ResponsesApiServer::respondOther(const RecordedRequest &request)
{
    // The empty list is given under both "data" and "models", so a client that reads either key
    // finds a valid answer. Anything else is left to the base class.
    if (request.method == "GET" && request.path.endsWith(QLatin1String("/models")))
        return jsonAnswer(200, QJsonObject{{"object", "list"}, {"data", QJsonArray()}, {"models", QJsonArray()}});
    return std::nullopt;
}

QStringList ResponsesApiServer::toolNames(const RecordedRequest &request)
{
    QStringList names;
    for (const QJsonValue &tool : request.json.value(QLatin1String("tools")).toArray()) {
        const QJsonObject t = tool.toObject();
        // A tool with neither name nor type still adds an empty string, so the length of the list
        // equals the number of tools offered.
        names.append(t.contains(QLatin1String("name")) ? t.value(QLatin1String("name")).toString()
                                                       : t.value(QLatin1String("type")).toString());
    }
    return names;
}

QHash<QString, QString> ResponsesApiServer::functionOutputs(const RecordedRequest &request)
{
    QHash<QString, QString> outputs;
    for (const QJsonValue &value : request.json.value(QLatin1String("input")).toArray()) {
        const QJsonObject item = value.toObject();
        // If a call id occurs twice, the later output replaces the earlier one. An input that is a
        // plain string rather than a list yields no outputs.
        if (item.value(QLatin1String("type")).toString() == QLatin1String("function_call_output"))
            outputs.insert(item.value(QLatin1String("call_id")).toString(), textOf(item.value(QLatin1String("output"))));
    }
    return outputs;
}

QString ResponsesApiServer::summary() const
{
    QStringList lines;
    for (const RecordedRequest &request : requests()) {
        const QStringList texts = userTexts(request);
        // A line reads like "POST /v1/responses scripted 12 tools | Fix the test", with the user
        // text cut to 80 characters.
        lines << QString::fromLatin1(request.method) + QLatin1Char(' ') + request.path
                + (request.scripted ? QStringLiteral(" scripted ") : QStringLiteral(" unscripted "))
                + QString::number(toolNames(request).size()) + QStringLiteral(" tools | ")
                + (texts.isEmpty() ? QString() : texts.last().left(80));
    }
    return QStringLiteral("requests:\n") + lines.join(QLatin1Char('\n'));
}

QStringList ResponsesApiServer::userTexts(const RecordedRequest &request)
{
    QStringList texts;
    for (const QJsonValue &value : request.json.value(QLatin1String("input")).toArray()) {
        const QJsonObject item = value.toObject();
        // Both checks are needed: function calls and their outputs share this list, and messages
        // of other roles do too.
        if (item.value(QLatin1String("type")).toString() == QLatin1String("message")
            && item.value(QLatin1String("role")).toString() == QLatin1String("user"))
            texts.append(textOf(item.value(QLatin1String("content"))));
    }
    return texts;
}
