#pragma once
// The Codex account's last fetched five-hour and weekly windows in "codex_limits.json",
// so that a new process shows them (marked stale) before its first fetch. Only the Codex
// limits service writes it, after each decoded answer; every failure is silent.

#include "Agent/Limits/AgentLimits.h"
#include "Agent/Limits/LimitsClock.h"

#include <QByteArray>
#include <QString>

#include <optional>

class CodexLimitsCache
{
public:
    struct Entry
    {
        AgentLimits limits; // always stale
        LimitsTime fetchedAt;
    };

    explicit CodexLimitsCache(const QString &filePath) : m_filePath(filePath) {}
    // "codex_limits.json" in the configuration folder of this build.
    static CodexLimitsCache standard();

    QString filePath() const { return m_filePath; }
    // Limits without any window are not written: the file keeps its previous content.
    void save(const AgentLimits &limits, LimitsTime fetchedAt) const;
    std::optional<Entry> load() const;

    static std::optional<QByteArray> encode(const AgentLimits &limits, LimitsTime fetchedAt);
    // Absent for anything undecodable or holding no window.
    static std::optional<Entry> decode(const QByteArray &data);

private:
    QString m_filePath;
};
