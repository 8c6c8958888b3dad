#include "Chat/ChatFeedParser.h"

#include "Chat/ToolSummarizer.h"
#include "GraphemeText.h"
#include "Agent/Watchers/InternetDateTime.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {
const QLatin1String kAssistant("\"type\":\"assistant\"");
const QLatin1String kUser("\"type\":\"user\"");
const QLatin1String kSidechain("\"isSidechain\":true");
const QLatin1String kMeta("\"isMeta\":true");
const QLatin1String kToolResult("\"tool_result\"");

// Removes each reminder as if the text were searched again from its start after every
// removal (a removal can join the two sides into a new opening tag), but without
// rewriting the rest of the text each time: removing them one by one from the text held
// the window for seconds over a message of many reminders.
QString removingSystemReminders(const QString &text)
{
    const QLatin1String open("<system-reminder>");
    const QLatin1String close("</system-reminder>");
    // `kept` is what stands before `rest` of the text once the removals so far are made;
    // it holds no whole opening tag.
    QString kept;
    qsizetype rest = 0;
    for (;;) {
        // An opening tag may begin in the last characters of `kept` and end in the rest.
        qsizetype keptStart = -1;
        for (qsizetype k = std::max<qsizetype>(0, kept.size() - open.size() + 1); k < kept.size(); ++k) {
            const qsizetype inKept = kept.size() - k;
            if (QStringView(kept).mid(k) == QLatin1String(open.data(), inKept)
                && QStringView(text).mid(rest).startsWith(QLatin1String(open.data() + inKept, open.size() - inKept))) {
                keptStart = k;
                break;
            }
        }
        qsizetype openEnd; // in the text
        qsizetype start = -1;
        if (keptStart >= 0) {
            openEnd = rest + open.size() - (kept.size() - keptStart);
        } else {
            start = text.indexOf(open, rest);
            if (start < 0)
                break;
            openEnd = start + open.size();
        }
        const qsizetype end = text.indexOf(close, openEnd);
        if (end < 0)
            break;
        if (keptStart >= 0)
            kept.truncate(keptStart);
        else
            kept += QStringView(text).mid(rest, start - rest);
        rest = end + close.size();
    }
    if (rest == 0)
        return text;
    kept += QStringView(text).mid(rest);
    return kept;
}

// Claude Code keeps a pasted text in its transcript between tags of its own, an opening
// and a closing tag carrying the same id, and with tabs turned into blanks. The composer
// types every message of more than one line as a paste, so without this the owner saw
// the tags around each such message.
QString unwrappingPastedContent(const QString &text)
{
    const QLatin1String open("<pasted_content");
    const QLatin1String close("</pasted_content");
    // The end of a tag of this name starting at `at`: the name ends in ">" or in a blank
    // that starts its attributes; a tag does not run over a line break. Without an end,
    // `retryFrom` is where another tag of the name may start with one: the attributes
    // ran into a line break or the end, so does every tag starting before them, and
    // reading each of them to there made a line of many unclosed tags cost the square of
    // its length.
    const auto tagEnd = [&text](qsizetype at, qsizetype nameLength, qsizetype &retryFrom) -> qsizetype {
        const qsizetype after = at + nameLength;
        retryFrom = after;
        if (after >= text.size() || (text[after] != u'>' && text[after] != u' '))
            return -1;
        qsizetype i = after;
        for (; i < text.size(); ++i) {
            if (text[i] == u'>')
                return i + 1;
            if (text[i] == u'\n')
                break;
        }
        retryFrom = i;
        return -1;
    };
    // Built piece by piece: replacing each paste in place rewrote the rest of the text
    // every time.
    QString out;
    qsizetype from = 0, copied = 0;
    for (;;) {
        const qsizetype start = text.indexOf(open, from);
        if (start < 0)
            break;
        qsizetype retryFrom = 0;
        const qsizetype bodyStart = tagEnd(start, open.size(), retryFrom);
        if (bodyStart < 0) {
            from = retryFrom;
            continue;
        }
        qsizetype closeStart = text.indexOf(close, bodyStart);
        qsizetype closeEnd = -1;
        while (closeStart >= 0 && (closeEnd = tagEnd(closeStart, close.size(), retryFrom)) < 0)
            closeStart = text.indexOf(close, retryFrom);
        if (closeStart < 0)
            break;
        QString body = text.mid(bodyStart, closeStart - bodyStart);
        // The tags stand on lines of their own.
        if (body.startsWith(u'\n'))
            body.remove(0, 1);
        if (body.endsWith(u'\n'))
            body.chop(1);
        out += QStringView(text).mid(copied, start - copied);
        out += body;
        from = copied = closeEnd;
    }
    if (copied == 0)
        return text;
    out += QStringView(text).mid(copied);
    return out;
}
}

bool ChatFeedParser::couldBeConversation(const QString &line)
{
    const bool assistant = line.contains(kAssistant);
    if (!assistant && !line.contains(kUser))
        return false;
    if (line.contains(kSidechain) || line.contains(kMeta))
        return false;
    return assistant || !line.contains(kToolResult);
}

std::optional<QDateTime> ChatFeedParser::toolResultTimestamp(const QString &line)
{
    if (!line.contains(kToolResult) || !line.contains(kUser) || line.contains(kAssistant) || line.contains(kSidechain))
        return std::nullopt;
    const QLatin1String key("\"timestamp\":\"");
    const qsizetype at = line.indexOf(key);
    if (at < 0)
        return std::nullopt;
    const qsizetype start = at + key.size();
    const qsizetype end = line.indexOf(QLatin1Char('"'), start);
    if (end < 0)
        return std::nullopt;
    return InternetDateTime::readWithFraction(QStringView(line).mid(start, end - start));
}

std::optional<QDateTime> ChatFeedParser::timestamp(const QJsonObject &line)
{
    const QJsonValue value = line.value(QStringLiteral("timestamp"));
    if (!value.isString())
        return std::nullopt;
    return InternetDateTime::readWithFraction(value.toString());
}

std::optional<QString> ChatFeedParser::userText(const QJsonObject &message)
{
    const QJsonValue content = message.value(QStringLiteral("content"));
    if (content.isString())
        return content.toString();
    if (!content.isArray())
        return std::nullopt;
    QStringList parts;
    for (const QJsonValue &part : content.toArray()) {
        if (!part.isObject())
            return std::nullopt;
        const QJsonObject object = part.toObject();
        if (object.value(QStringLiteral("type")).toString() == QLatin1String("text")
            && object.value(QStringLiteral("text")).isString())
            parts << object.value(QStringLiteral("text")).toString();
    }
    const QString joined = parts.join(QLatin1Char('\n'));
    if (joined.isEmpty())
        return std::nullopt;
    return joined;
}

std::optional<QString> ChatFeedParser::tagContent(const QString &name, const QString &text)
{
    const QString open = QLatin1Char('<') + name + QLatin1Char('>');
    const QString close = QStringLiteral("</") + name + QLatin1Char('>');
    const qsizetype start = text.indexOf(open);
    if (start < 0)
        return std::nullopt;
    const qsizetype contentStart = start + open.size();
    const qsizetype end = text.indexOf(close, contentStart);
    if (end < 0)
        return std::nullopt;
    return text.mid(contentStart, end - contentStart);
}

std::optional<ChatMessage> ChatFeedParser::ownerRow(const QString &id, const QString &text,
                                                    const std::optional<QDateTime> &timestamp)
{
    using Kind = ChatMessage::Kind;
    if (text.contains(QLatin1String("<local-command-stdout>")))
        return std::nullopt;
    if (const auto command = tagContent(QStringLiteral("command-name"), text)) {
        QStringList parts;
        if (!command->isEmpty())
            parts << *command;
        if (const auto args = tagContent(QStringLiteral("command-args"), text)) {
            const QString trimmed = args->trimmed();
            if (!trimmed.isEmpty())
                parts << trimmed;
        }
        return ChatMessage::make(id, Kind::owner, parts.join(QLatin1Char(' ')), timestamp);
    }
    if (text.contains(QLatin1String("<task-notification>"))) {
        if (const auto content = tagContent(QStringLiteral("task-notification"), text)) {
            const QString trimmed = content->trimmed();
            if (!trimmed.isEmpty())
                return ChatMessage::make(id, Kind::notice, trimmed, timestamp);
        }
        const QString whole = removingSystemReminders(text).trimmed();
        if (whole.isEmpty())
            return std::nullopt;
        return ChatMessage::make(id, Kind::notice, whole, timestamp);
    }
    const QString cleaned = unwrappingPastedContent(removingSystemReminders(text)).trimmed();
    if (cleaned.isEmpty() || cleaned.startsWith(QLatin1String("Caveat: The messages below were generated")))
        return std::nullopt;
    return ChatMessage::make(id, Kind::owner, cleaned, timestamp);
}

QList<ChatMessage> ChatFeedParser::consume(const QString &line)
{
    if (!couldBeConversation(line))
        return {};
    const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8());
    if (!doc.isObject())
        return {};
    const QJsonObject object = doc.object();
    if (object.value(QStringLiteral("isSidechain")) == QJsonValue(true)
        || object.value(QStringLiteral("isMeta")) == QJsonValue(true))
        return {};
    const std::optional<QDateTime> time = timestamp(object);
    QString lineID;
    if (const QJsonValue uuid = object.value(QStringLiteral("uuid")); uuid.isString()) {
        lineID = uuid.toString();
    } else {
        // The number is used up even when the line yields nothing.
        ++m_anonymousCounter;
        lineID = QStringLiteral("anon-") + QString::number(m_anonymousCounter);
    }

    const QString type = object.value(QStringLiteral("type")).toString();
    const QJsonValue messageValue = object.value(QStringLiteral("message"));
    if (!messageValue.isObject())
        return {};
    const QJsonObject message = messageValue.toObject();
    if (type == QLatin1String("user")) {
        const std::optional<QString> text = userText(message);
        if (!text)
            return {};
        const std::optional<ChatMessage> row = ownerRow(lineID, *text, time);
        return row ? emitOnce({*row}) : QList<ChatMessage>{};
    }
    if (type != QLatin1String("assistant"))
        return {};
    const QJsonValue content = message.value(QStringLiteral("content"));
    if (!content.isArray())
        return {};
    const QJsonArray parts = content.toArray();
    for (const QJsonValue &part : parts) {
        if (!part.isObject())
            return {};
    }
    QList<ChatMessage> messages;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QJsonObject part = parts.at(i).toObject();
        const QString partID = lineID + QLatin1Char('#') + QString::number(i);
        const QString partType = part.value(QStringLiteral("type")).toString();
        if (partType == QLatin1String("text")) {
            const QString text = part.value(QStringLiteral("text")).toString().trimmed();
            if (!text.isEmpty())
                messages << ChatMessage::make(partID, ChatMessage::Kind::crown, text, time);
        } else if (partType == QLatin1String("tool_use")) {
            const QJsonValue name = part.value(QStringLiteral("name"));
            if (!name.isString())
                continue;
            const QJsonObject input = part.value(QStringLiteral("input")).toObject();
            ToolCall call;
            call.name = name.toString();
            call.displayName = ToolSummarizer::displayName(call.name);
            call.summary = ToolSummarizer::summary(call.name, input);
            if (GraphemeText::count(call.summary) > summaryLimit)
                call.summary = GraphemeText::left(call.summary, summaryLimit) + QStringLiteral("\u2026");
            call.detail = ToolSummarizer::detail(input);
            messages << ChatMessage::tool(partID, call, time);
        }
    }
    return emitOnce(messages);
}

QList<ChatFeedEvent> ChatFeedParser::consumeEvents(const QString &line)
{
    if (const auto at = toolResultTimestamp(line))
        return {ChatFeedEvent::toolResult(*at)};
    QList<ChatFeedEvent> events;
    for (const ChatMessage &message : consume(line))
        events << ChatFeedEvent::fromMessage(message);
    return events;
}

QList<ChatMessage> ChatFeedParser::emitOnce(const QList<ChatMessage> &messages)
{
    QList<ChatMessage> fresh;
    for (const ChatMessage &message : messages) {
        if (m_seenIDs.contains(message.id))
            continue;
        m_seenIDs.insert(message.id);
        m_seenOrder.push_back(message.id);
        fresh << message;
    }
    while (qsizetype(m_seenOrder.size()) > rememberedIDs) {
        m_seenIDs.remove(m_seenOrder.front());
        m_seenOrder.pop_front();
    }
    return fresh;
}
