#pragma once
// A state monitor whose agent state the test reports: the session hears each report as
// its agent's state change.

#include "Agent/Terminal/AgentStateMonitor.h"

class ScriptedStateMonitor final : public AgentStateMonitor
{
public:
    StateHandler onStateChange() const override { return m_handler; }
    void setOnStateChange(StateHandler handler) override { m_handler = std::move(handler); }
    void feed(const QByteArray &) override {}
    void start(const QString &) override {}
    void stop() override {}
    void report(SessionState state)
    {
        if (m_handler)
            m_handler(state);
    }

private:
    StateHandler m_handler;
};
