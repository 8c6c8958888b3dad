/*
 * Builds and reads the JSON messages of the host protocol, and checks values taken from peers
 * before they are used. Received bytes go through LineSplitter::append, each complete line through
 * decode, and the object's members through typed readers that never convert a value of the wrong
 * type. Outgoing messages are built as objects and become bytes in encode. Only LineSplitter keeps
 * state between calls.
 */
#include "Host/HostProtocol.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>

namespace {
const QString kId = QStringLiteral("id");
}

QJsonObject HostProtocol::event(const QString &name, const QJsonObject &fields)
{
    QJsonObject message = fields;
    message.insert(QStringLiteral("event"), name);
    return message;
}

QJsonObject HostProtocol::response(const std::optional<QJsonValue> &id, const QJsonObject &result)
{
    QJsonObject message{{QStringLiteral("ok"), true}, {QStringLiteral("result"), result}};
    if (id)
        message.insert(kId, *id);
    return message;
}

QJsonObject HostProtocol::failure(const std::optional<QJsonValue> &id, const QString &error)
{
    QJsonObject message{{QStringLiteral("ok"), false}, {QStringLiteral("error"), error}};
    if (id)
        message.insert(kId, *id);
    return message;
}

QJsonObject HostProtocol::errorEvent(const QString &error, const std::optional<QString> &code)
{
    QJsonObject fields{{QStringLiteral("error"), error}};
    if (code)
        fields.insert(QStringLiteral("code"), *code);
    return event(QStringLiteral("error"), fields);
}

std::optional<QJsonValue> HostProtocol::requestId(const QJsonObject &request)
{
    const auto it = request.constFind(kId);
    if (it == request.constEnd())
        return std::nullopt;
    return it.value();
}

std::optional<qint64> HostProtocol::integer(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    constexpr double limit = 9007199254740992.0; // 2^53: every integer below is exact
    // The range test must come before the cast, since converting a double outside qint64's range
    // is undefined. 3.0 gives 3, 3.5 fails because its floor is 3, and 2^53 itself still passes.
    if (!std::isfinite(number) || std::floor(number) != number || std::fabs(number) > limit)
        return std::nullopt;
    return qint64(number);
}

std::optional<QString> HostProtocol::optionalText(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
}

QString HostProtocol::text(const QJsonObject &object, const char *key, const QString &fallback)
{
    return optionalText(object, key).value_or(fallback);
}

std::optional<double> HostProtocol::seconds(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // Times 1000 this is 2^53, so an accepted value still fits when turned into whole
    // milliseconds. Negative values pass too.
    constexpr double limit = 9007199254740.992; // 2^53 milliseconds
    if (!std::isfinite(number) || std::fabs(number) > limit)
        return std::nullopt;
    return number;
}

std::optional<QString> HostProtocol::helloError(const QJsonObject &hello)
{
    // A missing member reads as undefined, which integer() refuses just like a text or 1.5. With
    // both bounds at 1, protocol 2 gets "protocol 2 not supported (host speaks 1...1)".
    const std::optional<qint64> protocol = integer(hello.value(QStringLiteral("protocol")));
    if (!protocol)
        return QStringLiteral("hello must carry an integer 'protocol'");
    if (*protocol >= minVersion && *protocol <= version)
        return std::nullopt;
    return QStringLiteral("protocol %1 not supported (host speaks %2...%3)").arg(*protocol).arg(minVersion).arg(version);
}

QByteArray HostProtocol::encode(const QJsonObject &message)
{
    // QJsonObject keeps its keys sorted, so the compact form is already in key order.
    QByteArray bytes = QJsonDocument(message).toJson(QJsonDocument::Compact);
    // JSON escapes a line feed inside a text, so this is the only raw one and the reader's
    // splitter keeps the message whole.
    bytes.append('\n');
    return bytes;
}

std::optional<QJsonObject> HostProtocol::decode(const QByteArray &line)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

QList<QByteArray> HostProtocol::LineSplitter::append(const char *data, qsizetype size)
{
    QList<QByteArray> lines;
    if (m_overflowed)
        return lines;
    // Only the new bytes are searched: a long line arriving in many chunks costs its
    // length once, not once per chunk.
    qsizetype scanFrom = m_buffer.size();
    m_buffer.append(data, size);
    qsizetype start = 0;
    for (;;) {
        // With chunks "ab" and "c\nd", the second call searches from 2, finds the line feed at 3,
        // returns "abc" and keeps "d".
        const qsizetype lf = m_buffer.indexOf('\n', scanFrom);
        if (lf < 0)
            break;
        if (lf > start)
            lines << m_buffer.mid(start, lf - start);
        start = lf + 1;
        scanFrom = start;
    }
    if (start > 0)
        m_buffer.remove(0, start);
    // Checked after complete lines are removed, so the limit measures only the unfinished rest; a
    // rest of exactly m_max bytes is kept.
    if (m_buffer.size() > m_max) {
        m_overflowed = true;
        m_buffer.clear();
        m_buffer.squeeze();
    }
    return lines;
}
