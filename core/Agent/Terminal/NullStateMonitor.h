#pragma once
// The state monitor of a plain shell tab: nothing is watched, the state stays idle, so a
// shell never counts as busy or waiting. Only its process ending changes the tab.

#include "Agent/Terminal/AgentStateMonitor.h"

class NullStateMonitor final : public AgentStateMonitor
{
public:
    NullStateMonitor() = default;

    SessionState state() const { return m_state; }

    StateHandler onStateChange() const override { return m_onStateChange; }
    void setOnStateChange(StateHandler handler) override { m_onStateChange = std::move(handler); }
    void feed(const QByteArray &) override {}
    void start(const QString &) override {}
    void stop() override {}

private:
    StateHandler m_onStateChange;
    SessionState m_state = SessionState::idle;
};
