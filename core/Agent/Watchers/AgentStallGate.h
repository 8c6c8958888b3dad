#pragma once
// The per-session gate between an agent's stall lines and the owner: at most one stall
// per failure episode, never one recorded before notBefore, never the last reported one
// again; a normal reply (or the owner) arms it again. A plain value: its owner keeps it
// on one queue.

#include "Agent/Watchers/AgentStallDetector.h"

#include <QDateTime>
#include <QString>
#include <QStringView>

#include <optional>

class AgentStallGate
{
public:
    struct Signal
    {
        enum class Kind { stalled, alive };
        Kind kind = Kind::alive;
        std::optional<AgentStallDetector::Stall> stall; // present exactly for stalled

        static Signal stalled(const AgentStallDetector::Stall &stall) { return {Kind::stalled, stall}; }
        static Signal alive() { return {Kind::alive, std::nullopt}; }
        bool operator==(const Signal &other) const = default;
    };

    explicit AgentStallGate(const QDateTime &notBefore) : m_notBefore(notBefore) {}

    QDateTime notBefore() const { return m_notBefore; }
    bool isArmed() const { return m_isArmed; }
    void setArmed(bool armed) { m_isArmed = armed; }
    std::optional<QString> lastReportedUUID() const { return m_lastReportedUUID; }

    // One Claude Code transcript line: alive re-arms, a failed login may be admitted.
    std::optional<Signal> observe(QStringView line);
    // One already parsed stall.
    std::optional<Signal> admit(const AgentStallDetector::Stall &stall);

private:
    QDateTime m_notBefore;
    bool m_isArmed = true;
    std::optional<QString> m_lastReportedUUID;
};
