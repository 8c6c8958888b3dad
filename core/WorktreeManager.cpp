#include "WorktreeManager.h"

#include "ProcessRunner.h"

#include <QStringDecoder>

WorktreeManager &WorktreeManager::shared()
{
    static WorktreeManager instance;
    return instance;
}

std::optional<QString> WorktreeManager::detectDefaultBranch(const QString &folder) const
{
    const ProcessRunner::Result result = ProcessRunner::runAndWait(
        QStringLiteral("/usr/bin/git"),
        {QStringLiteral("-C"), folder, QStringLiteral("branch"), QStringLiteral("--show-current")});
    if (result.exitCode < 0)
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(result.rawStdOut);
    if (decoder.hasError())
        return std::nullopt;
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}
