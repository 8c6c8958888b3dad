/*
 * Turns a snapshot of agent, terminal and owner activity into a decision to install or to hold
 * with one reason. The checks run in a fixed order and the first that matches ends the decision,
 * so summary() words a single cause even when several apply. Waiting past the policy's maximum
 * lifts the two recency checks, while host mode, critical operations and unfinished agent turns
 * still hold.
 */
#include "Updates/UpdateIdleGate.h"

#include <functional>

QString UpdateHoldReason::summary() const
{
    switch (kind) {
    case Kind::agentBusy:
        return agentName + QStringLiteral(" is mid-turn");
    case Kind::agentQueued:
        return agentName + QStringLiteral(" has a queued message");
    case Kind::agentWaitingMidTurn:
        return agentName + QStringLiteral(" is waiting on you mid-turn");
    case Kind::agentRecentlyBusy:
        return agentName + QStringLiteral(" was working moments ago");
    case Kind::terminalActive:
        return agentName + QStringLiteral("'s terminal is still printing");
    case Kind::criticalOperation:
        return QStringLiteral("a merge or review is in progress");
    case Kind::userActive:
        return QStringLiteral("you are still working");
    case Kind::hostModeRunning:
        return QStringLiteral("Quorvane host mode runs on this computer (update it with Install / Update Host)");
    }
    return {};
}

namespace {
UpdateGateDecision holdFor(UpdateHoldReason::Kind kind, const QString &name = QString())
{
    return UpdateGateDecision{UpdateHoldReason{kind, name}};
}

// A stamp later than now counts as recent, whatever the threshold.
bool within(const std::optional<QDateTime> &stamp, const QDateTime &now, double seconds)
{
    if (!stamp || !stamp->isValid())
        return false;
    // With a threshold of 90, an age of 89.9 s is recent and 90 s is not; a stamp 5 s ahead gives
    // -5, which is below it too.
    const double age = stamp->msecsTo(now) / 1000.0;
    return age < seconds;
}
}

UpdateGateDecision UpdateIdleGate::decide(const UpdateGateInput &input)
{
    // Exited sessions drop out here, so their old stamps or queued flags cannot hold an install.
    QList<AgentActivity> live;
    for (const AgentActivity &agent : input.agents) {
        if (agent.state != SessionState::exited)
            live << agent;
    }
    // The pointer leads into `live`, so that list must not change while a result is in use.
    const auto first = [&](const std::function<bool(const AgentActivity &)> &matches) -> const AgentActivity * {
        for (const AgentActivity &agent : live) {
            if (matches(agent))
                return &agent;
        }
        return nullptr;
    };

    using Kind = UpdateHoldReason::Kind;
    if (input.hostModeRunning)
        return holdFor(Kind::hostModeRunning);
    if (input.criticalOperations >= 1)
        return holdFor(Kind::criticalOperation);
    if (const auto *agent = first([](const AgentActivity &a) { return sessionStateIsBusy(a.state); }))
        return holdFor(Kind::agentBusy, agent->name);
    if (const auto *agent = first([](const AgentActivity &a) { return a.hasQueuedInput; }))
        return holdFor(Kind::agentQueued, agent->name);
    if (const auto *agent = first(
            [](const AgentActivity &a) { return a.state == SessionState::needsAttention || a.isAuthStalled; }))
        return holdFor(Kind::agentWaitingMidTurn, agent->name);

    const UpdateGatePolicy &policy = input.policy;
    // The default limit of 259200 s is three days. An invalid pendingSince yields 0, which does
    // not reach a positive limit.
    const double elapsed = input.pendingSince.msecsTo(input.now) / 1000.0;
    const bool deferralReached = elapsed >= policy.maxDeferral;
    if (!deferralReached && !live.isEmpty()) {
        if (const auto *agent =
                first([&](const AgentActivity &a) { return within(a.lastBusyAt, input.now, policy.busyCooldown); }))
            return holdFor(Kind::agentRecentlyBusy, agent->name);
        if (const auto *agent = first(
                [&](const AgentActivity &a) { return within(a.lastOutputAt, input.now, policy.ptyQuietPeriod); }))
            return holdFor(Kind::terminalActive, agent->name);
    }
    // Past the limit a longer idle time is asked, as the recency checks are gone: with the
    // defaults, 100 s idle passes the 60 needed before the limit but not the 300 needed after it.
    const double requiredIdle = deferralReached ? policy.relaxedUserQuietPeriod : policy.userQuietPeriod;
    if (input.userIdle < requiredIdle)
        return holdFor(Kind::userActive);
    return {};
}
