#pragma once
// The pooled link to one host-mode Mac, as the sessions see it: only its state.

#include <QObject>

class HostClient : public QObject
{
    Q_OBJECT
public:
    enum class State { offline, hostUnavailable, versionMismatch, idle, connecting, connected };

    using QObject::QObject;
    State state() const { return m_state; }
    void setState(State state) { m_state = state; }

private:
    State m_state = State::idle;
};
