#pragma once
// The digest of what an agent session did (files, commits, hosts, memory notes, metrics),
// built from its transcript, and its short Russian Markdown for a new crown. Facts only:
// none of the agent's prose goes in.

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

struct SessionRecap
{
    struct EditedFile
    {
        QString path;
        qint64 editCount = 1;
        bool isScratch = false;
        bool operator==(const EditedFile &) const = default;
    };
    struct Commit
    {
        QString subject;
        std::optional<QDateTime> timestamp;
        bool operator==(const Commit &) const = default;
    };
    struct RemoteHost
    {
        QString host;
        qint64 touchCount = 0;
        bool operator==(const RemoteHost &) const = default;
    };
    struct MemoryNote
    {
        QString path;
        QString slug;
        bool operator==(const MemoryNote &) const = default;
    };
    struct Metrics
    {
        std::optional<QDateTime> firstTimestamp;
        std::optional<QDateTime> lastTimestamp;
        qint64 modelRequestCount = 0;
        qint64 peakContextTokens = 0;
        qint64 compactCount = 0;
        qint64 humanMessageCount = 0;
        qint64 backgroundNotificationCount = 0;
        bool operator==(const Metrics &) const = default;
    };

    QList<EditedFile> editedFiles;
    QList<Commit> commits;
    QList<RemoteHost> remoteHosts;
    QList<MemoryNote> memoryNotes;
    Metrics metrics;
    bool operator==(const SessionRecap &) const = default;

    // The limits every caller renders with.
    static constexpr int standardMaxFiles = 12;
    static constexpr int standardMaxHosts = 8;
    static constexpr int standardMaxCommits = 15;

    QString renderMarkdown(int maxFiles, int maxHosts, int maxCommits) const;
    QString renderMetricsLine() const;
    QString renderFilesSection(const QList<EditedFile> &shown, qsizetype scratchCount, int cap) const;
    QString renderCommitsSection(int cap) const;
    QString renderHostsSection(int cap) const;
    QString renderMemoryNotesSection() const;
    static QString formatDuration(double seconds);
};
