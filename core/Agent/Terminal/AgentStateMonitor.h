#pragma once
// The protocol of every state monitor: it turns one session's terminal output or side
// files into SessionState changes. Providers make one per session; the session drives it.

#include "SessionState.h"

#include <QByteArray>
#include <QString>

#include <functional>

class AgentStateMonitor
{
public:
    using StateHandler = std::function<void(SessionState)>;

    virtual ~AgentStateMonitor() = default;

    // Called on the main thread, once per change and in the order of the changes.
    virtual StateHandler onStateChange() const = 0;
    virtual void setOnStateChange(StateHandler handler) = 0;
    // True while the current needsAttention comes from a confirm menu that Enter accepts.
    virtual bool attentionIsConfirmMenu() const { return false; }
    // True when the state changes reliably tell that the prompt is ready after start-up.
    virtual bool reportsPromptReadiness() const { return false; }
    // True while the current needsAttention is a question the agent asks before its first
    // prompt (a sign-in menu, a folder trust question). A monitor that reports prompt
    // readiness has the session wait from the start and need not say so.
    virtual bool attentionIsStartupQuestion() const { return false; }
    // The text the agent's terminal shows now, for monitors that read the screen.
    virtual void setScreenProvider(std::function<QString()>) {}
    // Called with the screen each time such a monitor reads it.
    virtual void setOnScreenRead(std::function<void(const QString &screen)>) {}
    // One chunk of the agent's terminal output, on the main thread in arrival order.
    virtual void feed(const QByteArray &ptyBytes) = 0;
    // The agent's own conversation this launch resumes; told before start.
    virtual void setResumedConversation(const QString &) {}
    virtual void start(const QString &workingDirectory) = 0;
    virtual void stop() = 0;
    virtual void reset() {}
};
