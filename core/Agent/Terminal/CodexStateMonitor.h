#pragma once
// The state monitor of a Codex session. It finds the session's rollout file, follows it,
// and maps its event records to the session's state (a batch reports only where it
// ended); that work runs on its own queue. Until the rollout appears (Codex writes it at
// the first prompt) the screen is read instead, for the questions Codex asks before its
// prompt: its sign-in menu, its folder trust question. Afterwards the screen still tells
// when Codex asks the owner within a turn (to approve a command), which it does not
// record in the rollout.

#include "Agent/Terminal/AgentStateMonitor.h"

#include <QStringView>
#include <QUuid>

#include <memory>
#include <optional>

class CodexStateMonitor final : public AgentStateMonitor
{
public:
    struct Options
    {
        int resolvePeriodMs = 2000;
        std::optional<QString> sessionsRoot; // CodexRolloutLocator::sessionsRoot() when absent
        // The session's id, under which its usage watcher holds its rollout: a rollout
        // that another session's watcher holds is that tab's conversation, never this one's.
        std::optional<QUuid> claimOwner;
    };

    CodexStateMonitor();
    explicit CodexStateMonitor(const Options &options);
    ~CodexStateMonitor() override;
    CodexStateMonitor(const CodexStateMonitor &) = delete;
    CodexStateMonitor &operator=(const CodexStateMonitor &) = delete;

    StateHandler onStateChange() const override;
    void setOnStateChange(StateHandler handler) override;
    // Reads the screen shortly after a burst of output.
    void feed(const QByteArray &) override;
    void setScreenProvider(std::function<QString()> provider) override;
    bool attentionIsStartupQuestion() const override;
    void setResumedConversation(const QString &conversationID) override;
    // Only rollouts written from this moment on are taken.
    void start(const QString &workingDirectory) override;
    void stop() override;

    // The state one rollout record sets, or nothing.
    static std::optional<SessionState> mappedState(QStringView line);

    // What a screen shown before the first prompt asks for: a question only the owner can
    // answer, Codex's input prompt, or neither (still drawing, a banner).
    enum class StartupScreen { question, prompt, unknown };
    static StartupScreen readStartupScreen(const QString &screen);
    // Whether Codex, within a turn, shows its own approval question ("Would you like to run
    // the following command?" above its Enter footer); text a command or the model prints
    // is not one.
    static bool showsApprovalQuestion(const QString &screen);
    // After a burst of output ends, before the screen is read.
    static constexpr int screenSettleMs = 50;

private:
    struct State;
    std::shared_ptr<State> d;
};
