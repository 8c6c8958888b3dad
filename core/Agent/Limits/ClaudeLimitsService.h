#pragma once
// The limits of the account Claude Code is signed in with. Asks the Claude account usage
// endpoint with the agent's own token, but only while the status-line registry finds no
// status line working; when the endpoint cannot be used it falls back on the agent's
// usage screen. Every Claude limits source (status line, seeds) meets in this service.

#include "Agent/Limits/AgentLimitsService.h"

#include <QUrl>

#include <memory>
#include <mutex>

class ClaudeCredentialsReading;
class ClaudeStatusLineRegistry;
class ClaudeUsageCLIProbe;

class ClaudeLimitsService : public AgentLimitsService
{
public:
    static std::shared_ptr<ClaudeLimitsService> shared();
    // cliProbe null: no usage-screen fallback. Only a test run may give a plain-http
    // loopback origin.
    static std::shared_ptr<ClaudeLimitsService> create(std::shared_ptr<ClaudeCredentialsReading> credentialsReader,
                                                       std::shared_ptr<LimitsHttpSession> session,
                                                       std::shared_ptr<ClaudeUsageCLIProbe> cliProbe,
                                                       std::shared_ptr<ClaudeStatusLineRegistry> statusLineRegistry,
                                                       LimitsClock::Now now = {},
                                                       const QUrl &origin = defaultOrigin());
    static QUrl defaultOrigin();
    // Absent when the body is not the endpoint's answer.
    static std::optional<AgentLimits> decodeUsage(const QByteArray &body);

    ClaudeLimitsService(std::shared_ptr<ClaudeCredentialsReading> credentialsReader,
                        std::shared_ptr<LimitsHttpSession> session, std::shared_ptr<ClaudeUsageCLIProbe> cliProbe,
                        std::shared_ptr<ClaudeStatusLineRegistry> statusLineRegistry, LimitsClock::Now now,
                        const QUrl &origin);

    void refreshNow() override;

protected:
    LimitsFetchPlan buildRequest() override;
    std::optional<AgentLimits> decodeLimits(const QByteArray &body) override;
    bool mayFetch() override;
    void authorizationRejected(bool willRetry) override;
    void httpFetchFailed() override;

private:
    void startCLIFallback();

    const std::shared_ptr<ClaudeCredentialsReading> m_credentialsReader;
    const std::shared_ptr<ClaudeUsageCLIProbe> m_cliProbe;
    const std::shared_ptr<ClaudeStatusLineRegistry> m_statusLineRegistry;
    const QUrl m_usageURL;
    std::mutex m_probeLock;
    bool m_probeRunning = false;
};
