#include "Agent/Watchers/CodexStallDetector.h"

#include "Agent/Watchers/InternetDateTime.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

const QLatin1String kTurnErrorMarker("codex_core::session::turn: Turn error: ");
const QLatin1String kTurnTarget("codex_core::session::turn");
const QLatin1String kTurnError("Turn error: ");
// A login whose token could not be refreshed, and a request the service refused for
// its key (what a key-based login meets).
const QLatin1String kAuthPhrases[] = {QLatin1String("access token could not be refreshed"),
                                      QLatin1String("401 Unauthorized")};

bool namesFailedLogin(QStringView message)
{
    for (const QLatin1String phrase : kAuthPhrases) {
        if (message.contains(phrase))
            return true;
    }
    return false;
}

// The value after the first `key`, up to a space, "}" or ",", or the end of the line;
// a quoted value up to its closing quote, without the quotes.
QStringView valueAfter(QStringView line, QLatin1String key)
{
    const qsizetype at = line.indexOf(key);
    if (at < 0)
        return {};
    const qsizetype from = at + key.size();
    if (from < line.size() && line[from] == QLatin1Char('"')) {
        const qsizetype close = line.indexOf(QLatin1Char('"'), from + 1);
        return close < 0 ? QStringView() : line.mid(from + 1, close - from - 1);
    }
    qsizetype end = from;
    while (end < line.size()) {
        const QChar c = line[end];
        if (c == QLatin1Char(' ') || c == QLatin1Char('}') || c == QLatin1Char(','))
            break;
        ++end;
    }
    return line.mid(from, end - from);
}

}

std::optional<QDateTime> CodexStallDetector::parseTimestamp(QStringView line)
{
    const qsizetype space = line.indexOf(QLatin1Char(' '));
    if (space < 0)
        return std::nullopt;
    QString text = line.left(space).toString();
    // Codex writes microseconds; milliseconds are what the times are compared at.
    const qsizetype dot = text.indexOf(QLatin1Char('.'));
    if (dot >= 0 && text.endsWith(QLatin1Char('Z'))) {
        const qsizetype digits = std::min<qsizetype>(3, text.size() - 1 - (dot + 1));
        text = text.left(dot + 1) + text.mid(dot + 1, digits) + QLatin1Char('Z');
    }
    return InternetDateTime::read(text);
}

std::optional<CodexStallDetector::Hit> CodexStallDetector::hitInLogLine(QStringView line)
{
    const qsizetype marker = line.indexOf(kTurnErrorMarker);
    if (marker < 0)
        return std::nullopt;
    const QStringView message = line.mid(marker + kTurnErrorMarker.size()).trimmed();
    if (!namesFailedLogin(message))
        return std::nullopt;
    const std::optional<QDateTime> at = parseTimestamp(line);
    if (!at)
        return std::nullopt;
    return hitIn(line, {}, *at, message);
}

std::optional<CodexStallDetector::Hit> CodexStallDetector::hitInLogRecord(const LogRecord &record)
{
    if (record.target != kTurnTarget)
        return std::nullopt;
    // The body is the spans, ": " and the message; a record outside any span is the
    // message alone.
    const QStringView body(record.body);
    qsizetype marker = body.startsWith(kTurnError) ? 0 : body.indexOf(QLatin1String(": Turn error: "));
    if (marker < 0)
        return std::nullopt;
    if (marker > 0)
        marker += 2;
    const QStringView message = body.mid(marker + kTurnError.size()).trimmed();
    if (!namesFailedLogin(message) || !record.time.isValid())
        return std::nullopt;
    return hitIn(body, record.threadID, record.time, message);
}

std::optional<CodexStallDetector::Hit> CodexStallDetector::hitIn(QStringView text, const QString &knownThread,
                                                                 const QDateTime &at, QStringView message)
{
    QStringView thread = knownThread;
    if (thread.isEmpty())
        thread = valueAfter(text, QLatin1String("thread_id="));
    if (thread.isEmpty())
        thread = valueAfter(text, QLatin1String("thread.id="));
    const QStringView turn = valueAfter(text, QLatin1String("turn.id="));
    if (thread.isEmpty() || turn.isEmpty())
        return std::nullopt;
    return Hit{thread.toString(),
               AgentStallDetector::Stall{AgentStallDetector::Reason::auth, turn.toString(), at, message.toString()}};
}

bool CodexStallDetector::isAlive(QStringView rolloutLine)
{
    // Earlier releases record a reply as an "agent_message" event; later ones only as a
    // completed item of the kind "AgentMessage". A failed turn writes neither.
    if (!rolloutLine.contains(QLatin1String("\"agent_message\""))
        && !rolloutLine.contains(QLatin1String("\"AgentMessage\"")))
        return false;
    const QJsonDocument document = QJsonDocument::fromJson(rolloutLine.toUtf8());
    const QJsonObject object = document.object();
    if (!document.isObject() || object.value(QLatin1String("type")) != QJsonValue(QLatin1String("event_msg")))
        return false;
    const QJsonValue payloadValue = object.value(QLatin1String("payload"));
    if (!payloadValue.isObject())
        return false;
    const QJsonObject payload = payloadValue.toObject();
    const QJsonValue type = payload.value(QLatin1String("type"));
    if (type == QJsonValue(QLatin1String("agent_message")))
        return true;
    return type == QJsonValue(QLatin1String("item_completed"))
           && payload.value(QLatin1String("item")).toObject().value(QLatin1String("type"))
                  == QJsonValue(QLatin1String("AgentMessage"));
}
