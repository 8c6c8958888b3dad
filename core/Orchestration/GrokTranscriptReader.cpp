#include "GrokTranscriptReader.h"

#include "Agent/Providers/GrokHome.h"
#include "Agent/Providers/GrokSessionStore.h"
#include "Orchestration/TranscriptText.h"

#include <QDir>
#include <QJsonArray>

namespace {
QString flatten(const QJsonValue &content)
{
    if (content.isString())
        return content.toString();
    if (!content.isArray())
        return {};
    const QJsonArray parts = content.toArray();
    for (const QJsonValue &part : parts) {
        if (!part.isObject())
            return {};
    }
    return TranscriptText::textParts(content, QStringLiteral("text"));
}
}

std::optional<QString> GrokTranscriptReader::lastAssistantText(
    const QString &workingDirectory, const std::optional<QString> &sessionsRoot)
{
    const QString root =
        sessionsRoot ? *sessionsRoot : GrokHome::ownerHome() + QStringLiteral("/sessions");
    const QString folder = root + QLatin1Char('/') + GrokSessionStore::projectFolderName(workingDirectory);
    QDir dir(folder);
    if (!dir.exists())
        return std::nullopt;
    QStringList histories;
    for (const QString &name : dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                                             QDir::Unsorted))
        histories.append(folder + QLatin1Char('/') + name + QStringLiteral("/chat_history.jsonl"));
    const std::optional<QString> newest = TranscriptText::newestModified(histories);
    if (!newest)
        return std::nullopt;
    const std::optional<QString> text = TranscriptText::readFile(*newest);
    if (!text)
        return std::nullopt;
    return lastAssistantTextInChatHistory(*text);
}

std::optional<QString> GrokTranscriptReader::lastAssistantTextInChatHistory(const QString &historyText)
{
    return TranscriptText::lastAnswer(historyText, [](const QJsonObject &entry) {
        if (entry.value(QStringLiteral("type")) != QJsonValue(QStringLiteral("assistant")))
            return QString();
        return flatten(entry.value(QStringLiteral("content")));
    });
}
