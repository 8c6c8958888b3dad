#pragma once
// Whether a downloaded update may replace the running application now: a pure decision
// over a snapshot of what an install would interrupt. It reads no clock, settings or
// files; the caller supplies every value, `now` included.

#include "SessionState.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// Thresholds in seconds.
struct UpdateGatePolicy
{
    double busyCooldown = 90;
    double ptyQuietPeriod = 120;
    double userQuietPeriod = 60;
    double maxDeferral = 259200;
    double relaxedUserQuietPeriod = 300;
    bool operator==(const UpdateGatePolicy &other) const = default;
};

// One live agent session as the gate sees it.
struct AgentActivity
{
    QString name;
    SessionState state = SessionState::idle;
    bool isAuthStalled = false;
    std::optional<QDateTime> lastOutputAt;
    std::optional<QDateTime> lastBusyAt;
    bool hasQueuedInput = false;
    bool operator==(const AgentActivity &other) const = default;
};

struct UpdateGateInput
{
    QList<AgentActivity> agents; // the order decides which agent a hold names
    qint64 criticalOperations = 0;
    double userIdle = 0; // seconds since the owner's last input
    QDateTime pendingSince;
    QDateTime now;
    UpdateGatePolicy policy;
    bool hostModeRunning = false;
};

struct UpdateHoldReason
{
    enum class Kind {
        agentBusy,
        agentQueued,
        agentWaitingMidTurn,
        agentRecentlyBusy,
        terminalActive,
        criticalOperation,
        userActive,
        hostModeRunning
    };
    Kind kind = Kind::userActive;
    QString agentName; // the payload of the five agent cases, empty otherwise

    // The phrase the menu status line and the restart alerts embed in a sentence.
    QString summary() const;
    bool operator==(const UpdateHoldReason &other) const = default;
};

// install, or hold with a reason.
struct UpdateGateDecision
{
    std::optional<UpdateHoldReason> hold;
    bool isInstall() const { return !hold.has_value(); }
    bool operator==(const UpdateGateDecision &other) const = default;
};

namespace UpdateIdleGate {
UpdateGateDecision decide(const UpdateGateInput &input);
}
