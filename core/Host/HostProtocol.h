#pragma once
// The host protocol's frame: one compact JSON object per line each way, the three
// envelopes a host sends (response, failure, event), the check of a client's hello, and
// the line cutter every reader of the protocol uses. Shared by the host's server, its two
// small commands and the client side; knows nothing of sockets. QtCore only.

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>

namespace HostProtocol {
// The protocol the host speaks, and the oldest it accepts.
constexpr int version = 1;
constexpr int minVersion = 1;
// Every reader of the protocol keeps at most this much of an unfinished line.
constexpr qsizetype maxLineBytes = 8388608;

// The fields with "event" set to the name (a field of that name is overwritten).
QJsonObject event(const QString &name, const QJsonObject &fields = {});
// {"ok": true, "result": ..., "id": ...}; "id" only when present (a JSON null counts).
QJsonObject response(const std::optional<QJsonValue> &id, const QJsonObject &result);
// {"ok": false, "error": ..., "id": ...}; "id" as for a response.
QJsonObject failure(const std::optional<QJsonValue> &id, const QString &error);
// The error event {"event": "error", "error": ..., "code": ...}; "code" only when given.
QJsonObject errorEvent(const QString &error, const std::optional<QString> &code = std::nullopt);
// A request's "id": absent when the key is missing, else its value (null included).
std::optional<QJsonValue> requestId(const QJsonObject &request);
// An integral JSON number that fits a 53-bit integer; a bool or a text is none.
// Every number a peer or a stored file gives is read through this or seconds(), so no
// value is cast before its range is known.
std::optional<qint64> integer(const QJsonValue &value);
// A finite JSON number of seconds (fraction kept) within 2^53 milliseconds of 1970.
std::optional<double> seconds(const QJsonValue &value);
// A member that is a text, else none; a number or a null is never read as text.
std::optional<QString> optionalText(const QJsonObject &object, const char *key);
// The same with a stand-in for a member that is missing or not a text.
QString text(const QJsonObject &object, const char *key, const QString &fallback = QString());
// None when the hello may go on, else the failure text to send.
std::optional<QString> helloError(const QJsonObject &hello);
// Compact JSON, keys in sorted order, and one line feed.
QByteArray encode(const QJsonObject &message);
// The request line as an object; none when it is not JSON or not an object.
std::optional<QJsonObject> decode(const QByteArray &line);

// Cuts received bytes into lines. Blank lines are skipped; no byte but the line feed is
// special. A complete line is returned whatever its length; an unfinished line longer
// than the limit after a chunk kills the splitter, which ignores everything after it.
class LineSplitter
{
public:
    explicit LineSplitter(qsizetype maxLineBytes = HostProtocol::maxLineBytes) : m_max(maxLineBytes) {}
    // The lines this chunk completed, in order; the lines found before an overflow still
    // come back from the call that overflowed.
    QList<QByteArray> append(const char *data, qsizetype size);
    QList<QByteArray> append(const QByteArray &chunk) { return append(chunk.constData(), chunk.size()); }
    bool overflowed() const { return m_overflowed; }
    qsizetype pendingBytes() const { return m_buffer.size(); }

private:
    qsizetype m_max;
    QByteArray m_buffer;
    bool m_overflowed = false;
};
}
