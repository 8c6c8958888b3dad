/*
 * Turns one line of JSON-RPC into at most one immediate reply, or into a tool call that is
 * answered later. handle() checks the message in steps and picks the method; replies go through
 * respond() or respondError() to write(), the one place that takes the lock and calls the output.
 * Lines too long to hold come through feedOversized() instead.
 */
#include "Orchestration/MCPMessageHandler.h"

#include <QJsonDocument>
#include <QJsonParseError>

MCPMessageHandler::MCPMessageHandler(QJsonArray tools, Output output, ToolCall toolCall)
    : m_tools(std::move(tools)), m_output(std::move(output)), m_toolCall(std::move(toolCall))
{
}

// The frame is encoded before the lock is taken, so other replies wait only for the output itself.
// The mutex is not recursive: an output that called respond() or took outLock() would deadlock.
void MCPMessageHandler::write(const QJsonObject &frame)
{
    const QByteArray bytes = QJsonDocument(frame).toJson(QJsonDocument::Compact);
    if (bytes.isEmpty())
        return;
    std::lock_guard lock(m_outLock);
    m_output(bytes);
}

void MCPMessageHandler::respond(const QJsonValue &id, const QJsonObject &result)
{
    write({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
           {QStringLiteral("id"), id.isUndefined() ? QJsonValue(QJsonValue::Null) : id},
           {QStringLiteral("result"), result}});
}

void MCPMessageHandler::respondError(const QJsonValue &id, int code, const QString &message)
{
    write({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
           {QStringLiteral("id"), id.isUndefined() ? QJsonValue(QJsonValue::Null) : id},
           {QStringLiteral("error"), QJsonObject{{QStringLiteral("code"), code}, {QStringLiteral("message"), message}}}});
}

// The order of the checks matters: unreadable input is refused first, responses are dropped next,
// and only then is the id judged, so a response with an odd id gets no answer.
void MCPMessageHandler::handle(const QByteArray &line)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        respondError(QJsonValue::Null, -32700, QStringLiteral("Parse error"));
        return;
    }
    const QJsonObject message = doc.object();
    const QJsonValue methodValue = message.value(QStringLiteral("method"));
    // A response from the client (to nothing we asked) is never answered: answering it
    // would be a response to a response.
    if (!message.contains(QStringLiteral("method"))
        && (message.contains(QStringLiteral("result")) || message.contains(QStringLiteral("error"))))
        return;
    const QString method = methodValue.isString() ? methodValue.toString() : QString();
    // Absence of the member decides, not its value: "id":null is a request and gets an answer.
    const bool isNotification = !message.contains(QStringLiteral("id"));
    const QJsonValue id = isNotification ? QJsonValue(QJsonValue::Null) : message.value(QStringLiteral("id"));
    // An id is a string, a number or null; a structured one is not echoed back.
    if (id.isObject() || id.isArray()) {
        respondError(QJsonValue::Null, -32600, QStringLiteral("Invalid Request"));
        return;
    }
    const QJsonValue paramsValue = message.value(QStringLiteral("params"));
    const QJsonObject params = paramsValue.isObject() ? paramsValue.toObject() : QJsonObject();

    if (method == QLatin1String("initialize")) {
        const QJsonValue version = params.value(QStringLiteral("protocolVersion"));
        // The client's protocol version is echoed as it stands; the fixed one serves only when
        // none was sent as a string.
        respond(id, {{QStringLiteral("protocolVersion"), version.isString() ? version.toString() : QStringLiteral("2024-11-05")},
                     {QStringLiteral("capabilities"), QJsonObject{{QStringLiteral("tools"), QJsonObject()}}},
                     {QStringLiteral("serverInfo"), QJsonObject{{QStringLiteral("name"), QStringLiteral("quorvane-orchestrator")},
                                                                {QStringLiteral("version"), QStringLiteral("0.1.0")}}}});
    } else if (method == QLatin1String("ping")) {
        respond(id, {});
    } else if (method == QLatin1String("tools/list")) {
        respond(id, {{QStringLiteral("tools"), m_tools}});
    } else if (method == QLatin1String("tools/call")) {
        // No reply is written here; the receiver answers later through respond(), possibly from
        // another thread.
        m_toolCall(id, params);
    } else if (!isNotification) {
        // An unknown notification, such as "notifications/initialized", falls through without an
        // answer, as JSON-RPC demands.
        respondError(id, -32601, QStringLiteral("Method not found: ") + method);
    }
}

// Pieces only feed the id scanner until the line ends, so one overlong line gives one error
// however many pieces it came in. The reset lets the next such line start without the old id.
void MCPMessageHandler::feedOversized(const char *data, qsizetype size, bool lineEnds)
{
    m_oversized.feed(data, size);
    if (!lineEnds)
        return;
    respondError(m_oversized.id().value_or(QJsonValue(QJsonValue::Null)), -32700,
                 QStringLiteral("Parse error: message longer than 4 MiB"));
    m_oversized.reset();
}
