#pragma once
// Which agent tools the owner can start and which version each reports, filled by the
// version probe in the background and read from any thread. Until a probe answers for an
// agent it counts as installed; the last observed answer is kept in the user defaults so
// that a slow probe at launch still shows what was true last time.

#include "Orchestration/AgentVersionProbe.h"

#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class AgentProvider;

class InstalledAgentsCache
{
public:
    using Agents = AgentVersionProbe::Agents;
    using ProbeAll = std::function<AgentVersionProbe::Outcomes(const Agents &)>;
    using ClearsUnderlyingCache = std::function<void(const AgentProvider &)>;
    using Clock = std::function<QDateTime()>;
    using LoadLastObserved = std::function<std::optional<bool>(const QString &agentID)>;
    using PersistLastObserved = std::function<void(const QString &agentID, bool installed)>;

    static const char *const didChangeNotification; // "QRVNInstalledAgentsDidChange"
    // "Quorvane.installedAgents.lastObserved.<agent id>"
    static QString lastObservedKey(const QString &agentID);

    // Empty functions take the real ones: the version probe, the executable resolver's
    // cache, the system clock and the standard user defaults.
    explicit InstalledAgentsCache(double ttlSeconds = 15, ProbeAll probeAll = {},
                                  ClearsUnderlyingCache clearsUnderlyingCache = {}, Clock now = {},
                                  LoadLastObserved loadLastObserved = {},
                                  PersistLastObserved persistLastObserved = {});
    ~InstalledAgentsCache();
    InstalledAgentsCache(const InstalledAgentsCache &) = delete;
    InstalledAgentsCache &operator=(const InstalledAgentsCache &) = delete;

    static InstalledAgentsCache &shared();

    // Probes in the background and waits at most timeoutSeconds for the answer; after
    // that, agents without an answer take their last observed flag (installed when none).
    // Meant for the main thread at launch: it never waits longer than the time-out.
    void probeBeforeFirstRender(const Agents &agents, double timeoutSeconds);
    // Refreshes when the last probe started ttl or more seconds ago, never started, or
    // started in the future (the clock went back).
    void refreshIfStale(const Agents &agents);
    // Starts a probe and returns; completion runs on the main thread after the
    // announcement.
    void refresh(const Agents &agents, std::function<void()> completion = {});

    bool isInstalled(const AgentProvider &agent) const;
    Agents filter(const Agents &agents) const;
    std::optional<QString> version(const AgentProvider &agent) const;

private:
    struct State;
    std::shared_ptr<State> d; // shared with probes still running in the background
};
