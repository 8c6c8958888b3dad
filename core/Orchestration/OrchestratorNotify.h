#pragma once
// Every text that tells a crown, or failing that the owner, what happened to a worker:
// the line typed into the crown, the owner's notification when no crown can hear it, and
// the notice of a crown's death. Pure functions; delivering them is the session manager's.

#include "Agent/Watchers/AgentStallDetector.h"
#include "Agent/Watchers/StallAgent.h"

#include <QString>
#include <QtGlobal>

#include <optional>

namespace OrchestratorNotify {
struct Event
{
    // waitingForOwner: the worker stopped at a confirmation of its agent's own before its
    // first prompt, so its task waits for the owner's answer.
    enum class Kind { exited, stalled, turnFinished, waitingForOwner };
    Kind kind = Kind::turnFinished;
    std::optional<qint32> exitCode;            // exited
    AgentStallDetector::Reason reason{};       // stalled

    static Event exited(std::optional<qint32> code) { return {Kind::exited, code, {}}; }
    static Event stalled(AgentStallDetector::Reason reason) { return {Kind::stalled, std::nullopt, reason}; }
    static Event turnFinished() { return {Kind::turnFinished, std::nullopt, {}}; }
    static Event waitingForOwner() { return {Kind::waitingForOwner, std::nullopt, {}}; }
    bool operator==(const Event &other) const = default;
};

// Why a worker's event cannot reach its crown, tested in this order.
enum class CrownGap { gone, notCrowned, exited };

struct OwnerNotice
{
    QString title;
    QString body;
    bool operator==(const OwnerNotice &other) const = default;
};

// What to post to the owner: a notice, or nothing at all (silent).
struct OwnerDelivery
{
    std::optional<OwnerNotice> notice;
    bool isSilent() const { return !notice.has_value(); }
    bool operator==(const OwnerDelivery &other) const = default;
};

// The line typed into the crown; none exactly when the worker has no parent crown.
// agent is read for stalls only.
std::optional<QString> message(const Event &event, bool hasParent, const QString &name, const QString &sessionID,
                               std::optional<StallAgent> agent);
// sessionID is accepted for the callers' symmetry; no text uses it.
OwnerDelivery ownerDelivery(const Event &event, CrownGap gap, const QString &name, const QString &sessionID);
// What the owner hears of a worker waiting at its agent's start-up question while its
// crown, which cannot answer it, hears the crown text.
OwnerNotice waitingForOwnerNotice(const QString &name);
OwnerNotice crownDeathNotice(const QString &crownName, std::optional<qint32> exitCode, qint64 orphanCount);
}
