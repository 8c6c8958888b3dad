/*
 * Records when each session first got a model reply and when its status document last arrived, and
 * judges from both which usage source applies. A first reply starts a timer; if the account
 * endpoint may be asked when it fires, the owner's callback is run. A recorded arrival, or a
 * document found on disk at start, holds that fetch back for the whole process and not just for
 * its own session. The tables and the flag are guarded by one lock, which is not held while
 * callbacks run.
 */
#include "Agent/Limits/ClaudeStatusLineRegistry.h"

#include "Platform/MainQueue.h"
#include "Platform/SystemLog.h"

#include <QSet>

namespace {
// Kept on the heap and never freed, so it can still be read while static objects are destroyed at
// exit.
std::shared_ptr<ClaudeStatusLineRegistry> &installedRegistry()
{
    static auto *installed = new std::shared_ptr<ClaudeStatusLineRegistry>;
    return *installed;
}
}

std::shared_ptr<ClaudeStatusLineRegistry> ClaudeStatusLineRegistry::shared()
{
    if (const std::shared_ptr<ClaudeStatusLineRegistry> &installed = installedRegistry())
        return installed;
    // Never released, like the services that hold it.
    static const auto *registry = new std::shared_ptr<ClaudeStatusLineRegistry>(std::make_shared<ClaudeStatusLineRegistry>(LimitsClock::Now(), 60));
    return *registry;
}

void ClaudeStatusLineRegistry::install(std::shared_ptr<ClaudeStatusLineRegistry> registry)
{
    installedRegistry() = std::move(registry);
}

ClaudeStatusLineRegistry::ClaudeStatusLineRegistry(LimitsClock::Now now, double grace, Scheduler scheduler)
    : m_now(now ? std::move(now) : LimitsClock::Now(&LimitsClock::systemNow))
    , m_grace(grace)
    , m_scheduler(scheduler ? std::move(scheduler) : Scheduler([](double seconds, std::function<void()> work) {
        MainQueue::asyncAfter(int(seconds * 1000), std::move(work));
    }))
{
}

// Later replies return before the scheduler, so a session has one timer until it is forgotten. The
// lock is released first because the timer's work takes it again, and a scheduler may run that
// work at once.
void ClaudeStatusLineRegistry::noteModelReply(const QUuid &sessionID)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_firstReplyAt.contains(sessionID))
            return;
        m_firstReplyAt.insert(sessionID, m_now());
    }
    std::weak_ptr<ClaudeStatusLineRegistry> weak = weak_from_this();
    // The extra second puts the check clear of the boundary: with a grace of 60 it runs after 61
    // seconds. It asks about the whole process, so a status line of another session also stops it.
    m_scheduler(m_grace + 1, [weak, sessionID] {
        const std::shared_ptr<ClaudeStatusLineRegistry> self = weak.lock();
        if (!self || !self->legacyFetchAllowed())
            return;
        SystemLog::write(SystemLog::Level::Info, QStringLiteral("ClaudeStatusLine"),
                         QStringLiteral("no status line for %1 after the grace \u2014 legacy limits fetch allowed")
                             .arg(sessionID.toString(QUuid::WithoutBraces).toUpper()));
        if (self->onLegacyFetchNeeded)
            self->onLegacyFetchNeeded();
    });
}

// The newest call wins even when its time is older than the recorded one.
void ClaudeStatusLineRegistry::noteStatusLine(const QUuid &sessionID, std::optional<LimitsTime> at)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_receivedAt.insert(sessionID, at ? *at : m_now());
}

void ClaudeStatusLineRegistry::noteEvidenceOnDisk()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_evidenceOnDisk = true;
}

ClaudeUsageSourceVerdict ClaudeStatusLineRegistry::verdict(const QUuid &sessionID)
{
    std::lock_guard<std::mutex> lock(m_lock);
    const auto received = m_receivedAt.constFind(sessionID);
    const auto replied = m_firstReplyAt.constFind(sessionID);
    return ClaudeUsageSourceArbiter::decide(
        received == m_receivedAt.constEnd() ? std::nullopt : std::optional<LimitsTime>(*received),
        replied == m_firstReplyAt.constEnd() ? std::nullopt : std::optional<LimitsTime>(*replied), m_now(),
        m_grace);
}

bool ClaudeStatusLineRegistry::legacyFetchAllowed()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return legacyFetchAllowedLocked(m_now());
}

// The caller must hold m_lock. Past the first test no arrival is recorded, so the loop can pass an
// absent arrival for each session, and a single reply past the grace is enough.
bool ClaudeStatusLineRegistry::legacyFetchAllowedLocked(LimitsTime now) const
{
    // Any status document, now or found at start, means the status line works.
    if (m_evidenceOnDisk || !m_receivedAt.isEmpty() || m_firstReplyAt.isEmpty())
        return false;
    for (auto it = m_firstReplyAt.constBegin(); it != m_firstReplyAt.constEnd(); ++it) {
        if (ClaudeUsageSourceArbiter::decide(std::nullopt, it.value(), now, m_grace).source
            == ClaudeUsageSource::legacyService)
            return true;
    }
    return false;
}

// The on-disk flag stays set. Without it, dropping the last recorded arrival can open the fetch
// again for the sessions that remain.
void ClaudeStatusLineRegistry::forget(const QUuid &sessionID)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_receivedAt.remove(sessionID);
    m_firstReplyAt.remove(sessionID);
}
