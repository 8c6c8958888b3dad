/*
 * Passes on stalls and replies according to an armed flag and the last reported uuid. observe()
 * sorts a transcript line and hands a stall to admit(), which can also be called directly.
 */
#include "Agent/Watchers/AgentStallGate.h"

std::optional<AgentStallGate::Signal> AgentStallGate::observe(QStringView line)
{
    if (AgentStallDetector::isAlive(line)) {
        m_isArmed = true;
        return Signal::alive();
    }
    if (const std::optional<AgentStallDetector::Stall> stall = AgentStallDetector::parse(line))
        return admit(*stall);
    return std::nullopt;
}

std::optional<AgentStallGate::Signal> AgentStallGate::admit(const AgentStallDetector::Stall &stall)
{
    // History read when a transcript is first followed is never news.
    if (stall.timestamp < m_notBefore)
        return std::nullopt;
    if (m_lastReportedUUID == stall.uuid || !m_isArmed)
        return std::nullopt;
    // Only an admitted stall disarms the gate; a rejected one changes nothing.
    m_isArmed = false;
    m_lastReportedUUID = stall.uuid;
    return Signal::stalled(stall);
}
