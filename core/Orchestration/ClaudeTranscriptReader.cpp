#include "ClaudeTranscriptReader.h"

#include "Agent/Watchers/ClaudeTranscriptLocator.h"
#include "Orchestration/TranscriptText.h"

#include <QDir>

std::optional<QString> ClaudeTranscriptReader::lastAssistantText(
    const QString &workingDirectory, const std::optional<QString> &projectsRoot)
{
    const QString folder = (projectsRoot ? *projectsRoot : ClaudeTranscriptLocator::projectsRoot())
                           + QLatin1Char('/') + ClaudeTranscriptLocator::folderName(workingDirectory);
    QDir dir(folder);
    if (!dir.exists())
        return std::nullopt;
    QStringList transcripts;
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden, QDir::Unsorted)) {
        if (name.endsWith(QLatin1String(".jsonl")))
            transcripts.append(folder + QLatin1Char('/') + name);
    }
    const std::optional<QString> newest = TranscriptText::newestModified(transcripts);
    if (!newest)
        return std::nullopt;
    const std::optional<QString> text = TranscriptText::readFile(*newest);
    if (!text)
        return std::nullopt;
    return lastAssistantTextInTranscript(*text);
}

std::optional<QString> ClaudeTranscriptReader::lastAssistantTextInTranscript(const QString &transcriptText)
{
    return TranscriptText::lastAnswer(transcriptText, [](const QJsonObject &entry) {
        if (entry.value(QStringLiteral("type")) != QJsonValue(QStringLiteral("assistant")))
            return QString();
        return TranscriptText::textParts(
            entry.value(QStringLiteral("message")).toObject().value(QStringLiteral("content")),
            QStringLiteral("text"));
    });
}
