#pragma once
// What to do with a stalled session once a new login is seen, the text typed into it, and
// the owner's notice of a burst of stalls. Plain functions.

#include "Agent/Watchers/StallAgent.h"
#include "SessionState.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <set>

struct RevivalDelivery
{
    // deliver: type the revival now; hold: judge again at the next evaluation; drop: give up.
    enum class Kind { deliver, hold, drop };
    Kind kind = Kind::hold;
    QString reason; // empty for deliver

    static RevivalDelivery deliver() { return {Kind::deliver, {}}; }
    static RevivalDelivery hold(const QString &reason) { return {Kind::hold, reason}; }
    static RevivalDelivery drop(const QString &reason) { return {Kind::drop, reason}; }
    bool operator==(const RevivalDelivery &other) const = default;
};

namespace AuthRevivalDelivery {
// state: none when the session no longer exists.
RevivalDelivery plan(std::optional<SessionState> state, bool isSpawnedWorker, bool autoReviveEnabled);
}

namespace AuthRevivalMessage {
QString text(StallAgent agent);
}

namespace StallNotice {
// The owner's notice for the stalled sessions' names (in order) and their agents. Every
// one a sub-agent (a worker of a crown): they are told so, and that a login in the crown
// serves them. Otherwise an owner's own tab is among them: it is no sub-agent, and it is
// where the owner signs in again.
QString title(bool subAgents);
QString body(const QStringList &names, const std::set<StallAgent> &agents, bool subAgents = true);
// The agent as the owner knows it, and what signs it in again.
QString agentName(StallAgent agent);
QString signInStep(StallAgent agent);
}
