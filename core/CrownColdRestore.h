#pragma once
// Reviving a crown that died while its workers lived: which saved crown to bring back
// cold, and the first message of the new crown. Pure apart from the transcript test.

#include "RestartCrown.h"
#include "SessionPersistence.h"

#include <functional>
#include <optional>

namespace CrownColdRestore {

struct Plan
{
    std::optional<QString> tabID;
    qint64 index = 0;
    QString transcriptPath;
    bool operator==(const Plan &) const = default;
};

using TranscriptExists = std::function<bool(const QString &path)>;
// Whether a file exists at the path.
bool fileExists(const QString &path);

std::optional<Plan> plan(const QList<SessionPersistence::SavedSession> &records,
                         const TranscriptExists &transcriptExists = fileExists);
QString prompt(const std::optional<QString> &recapMarkdown, const QList<RestartCrown::InheritedWorker> &liveWorkers,
               bool hasDutyWatcher);
}
