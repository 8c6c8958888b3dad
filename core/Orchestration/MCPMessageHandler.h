#pragma once
// The bridge's JSON-RPC side: one message per line in, one reply frame per answer out.
// It answers "initialize", "ping" and "tools/list" itself and hands "tools/call" on. No
// I/O and no threads of its own, so the fuzz target drives it as the bridge does.
// QtCore only.

#include "Orchestration/JsonRpcIdScanner.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

#include <functional>
#include <mutex>

class MCPMessageHandler
{
public:
    // One frame, without its line feed.
    using Output = std::function<void(const QByteArray &frame)>;
    using ToolCall = std::function<void(const QJsonValue &id, const QJsonObject &params)>;

    // A stdin line longer than this gets one parse error and is dropped.
    static constexpr qsizetype maxLineBytes = qsizetype(4) << 20;

    MCPMessageHandler(QJsonArray tools, Output output, ToolCall toolCall);

    void handle(const QByteArray &line);
    // The bytes of a line over maxLineBytes, as they arrive instead of being held; at its
    // end the parse error goes out under the message's own id when one can be found.
    void feedOversized(const char *data, qsizetype size, bool lineEnds);
    // Frames are written under the lock, so replies of concurrent calls never interleave.
    void respond(const QJsonValue &id, const QJsonObject &result);
    void respondError(const QJsonValue &id, int code, const QString &message);
    // The lock every frame is written under; the exchange also guards its counters with it.
    std::mutex &outLock() { return m_outLock; }

private:
    void write(const QJsonObject &frame);

    QJsonArray m_tools;
    Output m_output;
    ToolCall m_toolCall;
    std::mutex m_outLock;
    JsonRpcIdScanner m_oversized;
};
