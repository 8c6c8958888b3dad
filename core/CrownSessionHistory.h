#pragma once
// A project's past crown conversations, newest first, read from the agent's own
// transcripts: those the crown journal names for the folder, and those whose beginning
// mentions the crown's tools. Stateless; runs on any thread (the crowning flow runs it on
// the global thread pool).

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

class AgentProvider;
class CrownSessionJournal;

struct CrownSessionEntry
{
    QString sessionID;
    QString transcriptPath;
    QDateTime lastActivity;
    qint64 transcriptBytes = 0;
    QString title;
    qint64 messageCount = 0;
    bool messageCountIsPartial = false;
    bool operator==(const CrownSessionEntry &) const = default;
};

namespace CrownSessionHistoryBuilder {
constexpr qint64 defaultPrefixBytes = 262144;
constexpr int defaultMaxCandidates = 300;
constexpr qsizetype titleLimit = 96;

// None when the agent cannot build a chat feed; an empty list when its folder cannot be listed.
std::optional<QList<CrownSessionEntry>> build(const AgentProvider &agent, const QString &projectDir,
                                              const CrownSessionJournal &journal, const QString &projectsRoot,
                                              qint64 prefixBytes = defaultPrefixBytes,
                                              int maxCandidates = defaultMaxCandidates);
// The owner's first message as a title: line breaks as spaces, controls and direction
// overrides dropped, trimmed, cut at 96 characters.
QString title(const QString &ownerText);
}
