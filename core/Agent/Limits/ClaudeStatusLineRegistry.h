#pragma once
// The process-wide record of each Claude Code session's status-line arrivals and first
// model reply: per session, which usage source is authoritative, and for the process,
// whether the Claude account usage endpoint may be asked at all (only when no status
// line has shown any sign of working and some session's reply is past the grace).

#include "Agent/Limits/ClaudeUsageSource.h"
#include "Agent/Limits/LimitsClock.h"

#include <QHash>
#include <QUuid>

#include <functional>
#include <memory>
#include <mutex>

class ClaudeStatusLineRegistry : public std::enable_shared_from_this<ClaudeStatusLineRegistry>
{
public:
    // Runs work on the main thread after the delay.
    using Scheduler = std::function<void(double seconds, std::function<void()> work)>;

    static std::shared_ptr<ClaudeStatusLineRegistry> shared();
    // Replaces the shared registry (null: back to the process's own). For tests: set it
    // before sessions start; the registry is thread-safe, the switch is not.
    static void install(std::shared_ptr<ClaudeStatusLineRegistry> registry);
    // now null: the system clock; scheduler null: the main queue.
    ClaudeStatusLineRegistry(LimitsClock::Now now, double grace, Scheduler scheduler = {});
    virtual ~ClaudeStatusLineRegistry() = default;

    virtual void noteModelReply(const QUuid &sessionID);
    void noteStatusLine(const QUuid &sessionID, std::optional<LimitsTime> at = std::nullopt);
    void noteEvidenceOnDisk();
    virtual ClaudeUsageSourceVerdict verdict(const QUuid &sessionID);
    bool legacyFetchAllowed();
    void forget(const QUuid &sessionID);

    // Set once by their owners at start-up, read without the lock.
    std::function<void()> onLegacyFetchNeeded;
    std::function<void()> onRescanRequested;

private:
    bool legacyFetchAllowedLocked(LimitsTime now) const;

    const LimitsClock::Now m_now;
    const double m_grace;
    const Scheduler m_scheduler;
    std::mutex m_lock;
    QHash<QUuid, LimitsTime> m_receivedAt;
    QHash<QUuid, LimitsTime> m_firstReplyAt;
    bool m_evidenceOnDisk = false;
};
