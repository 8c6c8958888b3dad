#pragma once
// The usage watcher of one Codex session: finds its rollout, follows it, and reports the
// tokens, model, context share and conversation as UsageSnapshots on the main thread. It
// hands the account's rate limits read there to the limits service, reports the login
// stalls the auth log names for its own conversation (once per episode), and the agent
// answering again. Works on its own queue; following starts at construction.

#include "Agent/Limits/AgentLimits.h"
#include "Agent/Watchers/StallReporting.h"
#include "Agent/Watchers/UsageWatching.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

class AgentLimitsService;
class CodexAuthLogWatcher;
struct UsageSnapshot;

class CodexUsageWatcher final : public UsageWatching, public StallReporting
{
public:
    using UpdateHandler = std::function<void(const UsageSnapshot &)>;

    struct Options
    {
        int resolvePeriodMs = 2000;
        std::optional<QString> sessionsRoot; // CodexRolloutLocator::sessionsRoot() when absent
        std::optional<QString> resumedConversation; // the Codex conversation the launch resumes
        // Whom the rollout is held for: the session's id, so that its state monitor knows
        // the rollout as its own; a fresh id when absent.
        std::optional<QUuid> claimOwner;
    };

    // limitsService and authLog may be null (no subscription); both must outlive the
    // watcher. now: the start of the session, before which stalls and signs of life are
    // history.
    CodexUsageWatcher(const QString &workingDirectory, AgentLimitsService *limitsService, CodexAuthLogWatcher *authLog,
                      const QDateTime &now, UpdateHandler onUpdate, const Options &options);
    CodexUsageWatcher(const QString &workingDirectory, AgentLimitsService *limitsService, CodexAuthLogWatcher *authLog,
                      const QDateTime &now, UpdateHandler onUpdate);
    ~CodexUsageWatcher() override;
    CodexUsageWatcher(const CodexUsageWatcher &) = delete;
    CodexUsageWatcher &operator=(const CodexUsageWatcher &) = delete;

    void stop() override;
    StallHandler onStall() const override;
    void setOnStall(StallHandler handler) override;
    AliveHandler onAlive() const override;
    void setOnAlive(AliveHandler handler) override;
    void rearmStallGate() override;

    // The rate limits of one token_count payload. A window's "resets_in_seconds" counts
    // from recordedAt (the record's time) when there is one, else from now.
    static std::optional<AgentLimits> parseRolloutRateLimits(const QJsonObject &payload,
                                                             const std::optional<QDateTime> &recordedAt,
                                                             const QDateTime &now);
    // Tokens in use against the context window, in percent (not capped at 100).
    static std::optional<double> parseContextPercent(const QJsonObject &info);
    // turn_context's model as shown: lower case, trimmed, without a vendor prefix.
    static QString displayModel(const QString &model);

private:
    struct State;
    std::shared_ptr<State> d;
};
