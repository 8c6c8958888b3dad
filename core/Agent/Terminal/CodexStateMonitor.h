#pragma once
// The state monitor of a Codex session. Codex's terminal output plays no part: the
// monitor finds the session's rollout file, follows it, and maps its event records to the
// session's state (a batch reports only where it ended). Works on its own queue.

#include "Agent/Terminal/AgentStateMonitor.h"

#include <QStringView>

#include <memory>
#include <optional>

class CodexStateMonitor final : public AgentStateMonitor
{
public:
    struct Options
    {
        int resolvePeriodMs = 2000;
        std::optional<QString> sessionsRoot; // ~/.codex/sessions when absent
    };

    CodexStateMonitor();
    explicit CodexStateMonitor(const Options &options);
    ~CodexStateMonitor() override;
    CodexStateMonitor(const CodexStateMonitor &) = delete;
    CodexStateMonitor &operator=(const CodexStateMonitor &) = delete;

    StateHandler onStateChange() const override;
    void setOnStateChange(StateHandler handler) override;
    void feed(const QByteArray &) override {}
    // Only rollouts written from this moment on are taken.
    void start(const QString &workingDirectory) override;
    void stop() override;

    // The state one rollout record sets, or nothing.
    static std::optional<SessionState> mappedState(QStringView line);

private:
    struct State;
    std::shared_ptr<State> d;
};
