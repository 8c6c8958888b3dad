#pragma once
// Reads a Claude Code transcript once, in 1 MiB pieces, and gathers the facts of a
// SessionRecap by plain substring markers, decoding JSON only for assistant lines. Never
// fails on a bad line. Safe off the main thread (it touches only its constants).

#include "SessionRecap.h"

#include <QHash>
#include <QSet>
#include <QStringList>

#include <optional>

namespace SessionRecapBuilder {

// The working record of one scan.
class FactCollector
{
public:
    void consume(const QString &line);
    SessionRecap build() const;

    static std::optional<QDateTime> extractTimestamp(const QString &line);
    static bool isMemoryNotePath(const QString &path);
    static QStringList extractCommitSubjects(const QString &command);
    static std::optional<QString> extractHeredocBody(const QString &text);
    static std::optional<QString> firstLine(const QString &text);
    static QStringList extractRemoteHosts(const QString &command);
    static QStringList extractRemoteHostsFromLine(const QString &line);
    static std::optional<QString> cleanHost(const QString &word);
    static bool isPlausibleHost(const QString &text);
    static bool looksLikeHostname(const QString &text);

private:
    void consumeAssistantLine(const QString &line);
    void consumeUserLine(const QString &line);
    void recordEdit(const QString &path);
    void recordBashFacts(const QString &command, const std::optional<QDateTime> &timestamp);

    QHash<QString, qint64> m_editCounts;
    QStringList m_editOrder;
    QList<SessionRecap::Commit> m_commits;
    QHash<QString, qint64> m_hostCounts;
    QStringList m_hostOrder;
    QList<SessionRecap::MemoryNote> m_memoryNotes;
    QSet<QString> m_seenMemoryPaths;
    std::optional<QDateTime> m_firstTimestamp;
    std::optional<QDateTime> m_lastTimestamp;
    qint64 m_modelRequestCount = 0;
    qint64 m_peakContextTokens = 0;
    qint64 m_compactCount = 0;
    qint64 m_humanMessageCount = 0;
    qint64 m_backgroundNotificationCount = 0;
};

constexpr qsizetype readChunkBytes = 1024 * 1024;

// None when the file cannot be opened for reading.
std::optional<SessionRecap> build(const QString &transcriptPath);
}
