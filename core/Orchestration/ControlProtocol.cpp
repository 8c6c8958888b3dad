#include "ControlProtocol.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace {
const QString kControlId = QStringLiteral("id");
}

bool ControlProtocol::tokenMatches(const QString &expected, const std::optional<QString> &provided)
{
    if (!provided)
        return false;
    const QByteArray a = expected.toUtf8();
    const QByteArray b = provided->toUtf8();
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    return diff == 0;
}

QJsonObject ControlProtocol::malformed()
{
    return {{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("malformed JSON request")}};
}

QJsonObject ControlProtocol::tooLarge()
{
    return {{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("request too large")}};
}

ControlProtocol::Reply ControlProtocol::response(const QByteArray &line, const QString &token,
                                                 const Handler &handler)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return {malformed(), false};
    const QJsonObject request = doc.object();
    const QJsonValue tokenValue = request.value(QStringLiteral("token"));
    const std::optional<QString> provided = tokenValue.isString() ? std::optional(tokenValue.toString()) : std::nullopt;
    if (!tokenMatches(token, provided)) {
        QJsonObject reply{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("unauthorized")}};
        if (request.contains(kControlId))
            reply.insert(kControlId, request.value(kControlId));
        return {reply, true};
    }
    const QJsonValue session = request.value(QStringLiteral("session"));
    const QJsonValue tool = request.value(QStringLiteral("tool"));
    const QJsonValue args = request.value(QStringLiteral("args"));
    QJsonObject reply = handler(session.isString() ? session.toString() : QStringLiteral("current"),
                                tool.isString() ? tool.toString() : QString(),
                                args.isObject() ? args.toObject() : QJsonObject());
    if (request.contains(kControlId))
        reply.insert(kControlId, request.value(kControlId));
    return {reply, false};
}

QByteArray ControlProtocol::encode(const QJsonObject &reply)
{
    QByteArray bytes = QJsonDocument(reply).toJson(QJsonDocument::Compact);
    bytes.append('\n');
    return bytes;
}
