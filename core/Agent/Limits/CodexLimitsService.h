#pragma once
// The limits of the account Codex is signed in with: read with the agent's own token from
// its auth.json, asked of the Codex account usage endpoint, kept in codex_limits.json so a
// new process starts from the last known numbers (marked stale).

#include "Agent/Limits/AgentLimitsService.h"
#include "Agent/Limits/CodexCredentialsReader.h"
#include "Agent/Limits/CodexLimitsCache.h"

#include <QUrl>

struct CodexUsageResponse;

class CodexLimitsService : public AgentLimitsService
{
public:
    // The process's one instance, seeded from its cache on first use.
    static std::shared_ptr<CodexLimitsService> shared();
    // A new service, already seeded from the cache. `origin` is scheme and host of the
    // endpoint; only a test run may give a plain-http loopback origin.
    static std::shared_ptr<CodexLimitsService> create(const CodexCredentialsReader &credentialsReader,
                                                      std::shared_ptr<LimitsHttpSession> session,
                                                      const CodexLimitsCache &cache,
                                                      LimitsClock::Now now = {},
                                                      const QUrl &origin = defaultOrigin());
    static QUrl defaultOrigin();
    static AgentLimits mapToAgentLimits(const CodexUsageResponse &response, LimitsTime now);
    // "quorvane/" and the application version.
    static QByteArray userAgent();

    CodexLimitsService(const CodexCredentialsReader &credentialsReader,
                       std::shared_ptr<LimitsHttpSession> session, const CodexLimitsCache &cache,
                       LimitsClock::Now now, const QUrl &origin);

protected:
    LimitsFetchPlan buildRequest() override;
    std::optional<AgentLimits> decodeLimits(const QByteArray &body) override;

private:
    void seedFromCache();

    const CodexCredentialsReader m_credentialsReader;
    const CodexLimitsCache m_cache;
    const QUrl m_usageURL;
};
