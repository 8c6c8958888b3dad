#include "Orchestration/InstalledAgentsCache.h"

#include "Agent/Providers/AgentBinaryResolver.h"
#include "Agent/Providers/AgentProvider.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"

#include <QHash>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>

#include <mutex>

const char *const InstalledAgentsCache::didChangeNotification = "QRVNInstalledAgentsDidChange";

namespace {
struct Entry
{
    bool installed = true;
    std::optional<QString> version;
    QDateTime checkedAt;
};

void postDidChange(std::function<void()> completion)
{
    MainQueue::async([completion = std::move(completion)] {
        NotificationCenter::defaultCenter().post(
            QString::fromLatin1(InstalledAgentsCache::didChangeNotification));
        if (completion)
            completion();
    });
}
}

struct InstalledAgentsCache::State
{
    double ttl;
    ProbeAll probeAll;
    ClearsUnderlyingCache clearsUnderlyingCache;
    Clock now;
    LoadLastObserved loadLastObserved;
    PersistLastObserved persistLastObserved;

    mutable std::mutex lock; // guards cache and lastRefreshStarted only
    QHash<QString, Entry> cache;
    std::optional<QDateTime> lastRefreshStarted;

    void applyAndPersist(const AgentVersionProbe::Outcomes &outcomes, const QDateTime &at)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            for (auto it = outcomes.cbegin(); it != outcomes.cend(); ++it)
                cache.insert(it.key(), Entry{it.value().installed, it.value().version, at});
        }
        for (auto it = outcomes.cbegin(); it != outcomes.cend(); ++it)
            persistLastObserved(it.key(), it.value().installed);
    }

    void stampStart()
    {
        std::lock_guard<std::mutex> guard(lock);
        lastRefreshStarted = now();
    }
};

QString InstalledAgentsCache::lastObservedKey(const QString &agentID)
{
    return QStringLiteral("Quorvane.installedAgents.lastObserved.") + agentID;
}

InstalledAgentsCache::InstalledAgentsCache(double ttlSeconds, ProbeAll probeAll,
                                           ClearsUnderlyingCache clearsUnderlyingCache, Clock now,
                                           LoadLastObserved loadLastObserved,
                                           PersistLastObserved persistLastObserved)
    : d(std::make_shared<State>())
{
    d->ttl = ttlSeconds;
    d->probeAll = probeAll ? std::move(probeAll)
                           : ProbeAll([](const Agents &agents) { return AgentVersionProbe::probeAll(agents); });
    d->clearsUnderlyingCache =
        clearsUnderlyingCache ? std::move(clearsUnderlyingCache) : ClearsUnderlyingCache([](const AgentProvider &agent) {
            AgentBinaryResolver::invalidateCache(agent.binaryName());
        });
    d->now = now ? std::move(now) : Clock([] { return QDateTime::currentDateTimeUtc(); });
    d->loadLastObserved = loadLastObserved ? std::move(loadLastObserved) : LoadLastObserved([](const QString &id) {
        return UserDefaults::standard().boolValue(lastObservedKey(id));
    });
    d->persistLastObserved =
        persistLastObserved ? std::move(persistLastObserved) : PersistLastObserved([](const QString &id, bool installed) {
            UserDefaults::standard().setValue(lastObservedKey(id), installed);
        });
}

InstalledAgentsCache::~InstalledAgentsCache() = default;

InstalledAgentsCache &InstalledAgentsCache::shared()
{
    static InstalledAgentsCache *cache = new InstalledAgentsCache();
    return *cache;
}

void InstalledAgentsCache::probeBeforeFirstRender(const Agents &agents, double timeoutSeconds)
{
    d->stampStart();
    for (const auto &agent : agents) {
        if (agent)
            d->clearsUnderlyingCache(*agent);
    }
    auto done = std::make_shared<QSemaphore>(0);
    std::shared_ptr<State> state = d;
    QThreadPool::globalInstance()->start([state, agents, done] {
        const AgentVersionProbe::Outcomes outcomes = state->probeAll(agents);
        state->applyAndPersist(outcomes, state->now());
        postDidChange({});
        done->release();
    });
    const int waitMs = int(std::clamp(timeoutSeconds * 1000.0, 0.0, 2147483647.0));
    if (done->tryAcquire(1, waitMs))
        return;

    std::lock_guard<std::mutex> guard(d->lock);
    const QDateTime at = d->now();
    for (const auto &agent : agents) {
        if (!agent || d->cache.contains(agent->id()))
            continue;
        const bool installed = d->loadLastObserved(agent->id()).value_or(true);
        d->cache.insert(agent->id(), Entry{installed, std::nullopt, at});
    }
}

void InstalledAgentsCache::refreshIfStale(const Agents &agents)
{
    std::optional<QDateTime> started;
    {
        std::lock_guard<std::mutex> guard(d->lock);
        started = d->lastRefreshStarted;
    }
    if (started) {
        const qint64 elapsedMs = started->msecsTo(d->now());
        // A start stamp in the future means the clock went back; waiting for it would
        // keep stale answers for as long as the clock was off.
        if (elapsedMs >= 0 && elapsedMs < qint64(d->ttl * 1000.0))
            return;
    }
    refresh(agents);
}

void InstalledAgentsCache::refresh(const Agents &agents, std::function<void()> completion)
{
    d->stampStart();
    std::shared_ptr<State> state = d;
    QThreadPool::globalInstance()->start([state, agents, completion = std::move(completion)] {
        for (const auto &agent : agents) {
            if (agent)
                state->clearsUnderlyingCache(*agent);
        }
        const AgentVersionProbe::Outcomes outcomes = state->probeAll(agents);
        state->applyAndPersist(outcomes, state->now());
        postDidChange(completion);
    });
}

bool InstalledAgentsCache::isInstalled(const AgentProvider &agent) const
{
    std::lock_guard<std::mutex> guard(d->lock);
    const auto it = d->cache.constFind(agent.id());
    return it == d->cache.cend() || it->installed;
}

InstalledAgentsCache::Agents InstalledAgentsCache::filter(const Agents &agents) const
{
    Agents kept;
    for (const auto &agent : agents) {
        if (agent && isInstalled(*agent))
            kept.append(agent);
    }
    return kept;
}

std::optional<QString> InstalledAgentsCache::version(const AgentProvider &agent) const
{
    std::lock_guard<std::mutex> guard(d->lock);
    const auto it = d->cache.constFind(agent.id());
    return it == d->cache.cend() ? std::nullopt : it->version;
}
