#include "CodexTranscriptReader.h"

#include "Agent/Watchers/CodexRolloutLocator.h"
#include "Orchestration/TranscriptText.h"

#include <QDateTime>

std::optional<QString> CodexTranscriptReader::lastAssistantText(
    const QString &workingDirectory, const std::optional<QString> &sessionsRoot)
{
    const std::optional<QString> rollout = CodexRolloutLocator::findLatestRollout(
        workingDirectory, QDateTime::currentDateTime().addSecs(-604800), sessionsRoot);
    if (!rollout)
        return std::nullopt;
    const std::optional<QString> text = TranscriptText::readFile(*rollout);
    if (!text)
        return std::nullopt;
    return lastAssistantTextInRollout(*text);
}

std::optional<QString> CodexTranscriptReader::lastAssistantTextInRollout(const QString &rolloutText)
{
    return TranscriptText::lastAnswer(rolloutText, [](const QJsonObject &entry) {
        const QJsonObject payload = entry.value(QStringLiteral("payload")).toObject();
        if (payload.value(QStringLiteral("type")) != QJsonValue(QStringLiteral("message"))
            || payload.value(QStringLiteral("role")) != QJsonValue(QStringLiteral("assistant")))
            return QString();
        return TranscriptText::textParts(payload.value(QStringLiteral("content")),
                                         QStringLiteral("output_text"));
    });
}
