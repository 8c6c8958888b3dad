#include "Agent/Watchers/AgentStallDetector.h"

#include "Agent/Watchers/InternetDateTime.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUuid>

namespace {

std::optional<QJsonObject> objectOf(QStringView line)
{
    const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8());
    if (!document.isObject())
        return std::nullopt;
    return document.object();
}

QString contentText(const QJsonObject &line)
{
    const QJsonValue message = line.value(QLatin1String("message"));
    if (!message.isObject())
        return {};
    const QJsonValue content = message.toObject().value(QLatin1String("content"));
    if (!content.isArray())
        return {};
    QStringList texts;
    for (const QJsonValue &item : content.toArray()) {
        const QJsonObject part = item.toObject();
        const QJsonValue text = part.value(QLatin1String("text"));
        if (part.value(QLatin1String("type")) == QJsonValue(QLatin1String("text")) && text.isString())
            texts << text.toString();
    }
    return texts.join(QLatin1Char(' ')).trimmed();
}

// A system line of a request the service refused for its login (HTTP 401): the error's
// short text, or nothing for any other line.
std::optional<QString> refusedLoginText(const QJsonObject &line)
{
    if (line.value(QLatin1String("type")) != QJsonValue(QLatin1String("system"))
        || line.value(QLatin1String("subtype")) != QJsonValue(QLatin1String("api_error")))
        return std::nullopt;
    const QJsonObject error = line.value(QLatin1String("error")).toObject();
    if (error.value(QLatin1String("status")) != QJsonValue(401))
        return std::nullopt;
    for (const QLatin1String key : {QLatin1String("formatted"), QLatin1String("message")}) {
        const QJsonValue text = error.value(key);
        if (text.isString())
            return text.toString().trimmed();
    }
    return QString();
}

}

QString AgentStallDetector::reasonWord(Reason reason)
{
    return reason == Reason::sessionStart ? QStringLiteral("sessionStart") : QStringLiteral("auth");
}

std::optional<AgentStallDetector::Stall> AgentStallDetector::parse(QStringView line)
{
    // Ordinary lines cost one or two searches.
    const bool failedReply = line.contains(QLatin1String("\"isApiErrorMessage\""));
    if (!failedReply && !line.contains(QLatin1String("\"api_error\"")))
        return std::nullopt;
    const std::optional<QJsonObject> object = objectOf(line);
    if (!object || object->value(QLatin1String("isSidechain")) == QJsonValue(true))
        return std::nullopt;
    QString text;
    if (object->value(QLatin1String("isApiErrorMessage")) == QJsonValue(true)) {
        if (object->value(QLatin1String("error")) != QJsonValue(QLatin1String("authentication_failed")))
            return std::nullopt;
        text = contentText(*object);
    } else {
        // Newer releases record every refused request they will retry as a system line
        // and write the failed reply only once the retries run out, minutes later.
        const std::optional<QString> refused = refusedLoginText(*object);
        if (!refused)
            return std::nullopt;
        text = *refused;
    }
    const QString uuid = object->value(QLatin1String("uuid")).toString();
    if (uuid.isEmpty())
        return std::nullopt;
    const QJsonValue timestamp = object->value(QLatin1String("timestamp"));
    if (!timestamp.isString())
        return std::nullopt;
    const std::optional<QDateTime> at = InternetDateTime::read(timestamp.toString());
    if (!at)
        return std::nullopt;
    return Stall{Reason::auth, uuid, *at, text};
}

std::optional<AgentStallDetector::Stall> AgentStallDetector::parseScreen(QStringView screen, const QDateTime &at)
{
    if (!screen.contains(QLatin1String("retrying in")))
        return std::nullopt;
    // The tool draws its retries on its status line, from the first column: the status
    // code after the spinner's glyph, or alone. The agent's reply, a command's output and
    // their indented lines may quote that text; what a worker writes or prints must not
    // pass for a refused login and send the owner to sign in.
    static const QRegularExpression retry(QStringLiteral(
        "^(?:[\\x{00B7}\\x{2722}\\x{2733}\\x{2736}\\x{273B}\\x{273D}*] +)?401\\b.*\\x{00B7}\\s*retrying in \\d+\\s*s"
        "\\s*\\x{00B7}\\s*attempt \\d+\\s*/\\s*\\d+"));
    for (QStringView line : screen.split(QLatin1Char('\n'))) {
        if (!line.contains(QLatin1String("401")))
            continue;
        if (!retry.match(line).hasMatch())
            continue;
        const QString text = line.trimmed().toString();
        // No record names the refusal: each sighting is its own; the gate lets only the
        // first of an episode through.
        return Stall{Reason::auth, QStringLiteral("screen-") + QUuid::createUuid().toString(QUuid::WithoutBraces), at,
                     text};
    }
    return std::nullopt;
}

bool AgentStallDetector::isAlive(QStringView line)
{
    if (!line.contains(QLatin1String("\"assistant\"")))
        return false;
    const std::optional<QJsonObject> object = objectOf(line);
    if (!object || object->value(QLatin1String("type")) != QJsonValue(QLatin1String("assistant")))
        return false;
    if (object->value(QLatin1String("isApiErrorMessage")) == QJsonValue(true))
        return false;
    const QJsonValue message = object->value(QLatin1String("message"));
    const QJsonValue model = message.toObject().value(QLatin1String("model"));
    if (!message.isObject() || !model.isString())
        return false;
    return model.toString() != QLatin1String("<synthetic>");
}
