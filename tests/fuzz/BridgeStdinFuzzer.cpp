// The bridge's standard input without the process: chunks of the input go through the
// line reader to the JSON-RPC handler, frames are kept in memory, and tool calls answer
// at once. Every frame must be one JSON object with "jsonrpc" and "id".

#include "Orchestration/LineFramer.h"
#include "Orchestration/MCPMessageHandler.h"
#include "Orchestration/MCPToolDefinitions.h"

#include <QJsonDocument>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QJsonArray tools = MCPToolDefinitions::annotatedToolDefinitions({QStringLiteral("claude")});
    QList<QByteArray> frames;
    MCPMessageHandler *self = nullptr;
    MCPMessageHandler handler(
        tools, [&](const QByteArray &frame) { frames << frame; },
        [&](const QJsonValue &id, const QJsonObject &) { self->respond(id, {{QStringLiteral("isError"), false}}); });
    self = &handler;
    // A small cap, so that inputs of fuzzing size reach the overflow path too.
    LineFramer framer(256, [&](const char *bytes, qsizetype n, bool lineEnds) { handler.feedOversized(bytes, n, lineEnds); });
    const size_t step = size ? size_t(data[0] % 37) + 1 : 1;
    for (size_t pos = 0; pos < size; pos += step) {
        const size_t n = std::min(step, size - pos);
        for (const LineFramer::Piece &piece : framer.feed(reinterpret_cast<const char *>(data + pos), qsizetype(n)))
            handler.handle(piece.line);
    }
    for (const QByteArray &frame : frames) {
        if (frame.contains('\n'))
            std::abort();
        const QJsonDocument doc = QJsonDocument::fromJson(frame);
        if (!doc.isObject() || !doc.object().contains(QStringLiteral("id"))
            || doc.object().value(QStringLiteral("jsonrpc")) != QJsonValue(QStringLiteral("2.0")))
            std::abort();
    }
    return 0;
}
