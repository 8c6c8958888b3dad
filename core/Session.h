#pragma once
// One tab of a project window: one agent tool (or a plain shell) in one terminal view, a
// remote tmux terminal, or the mirror of a host-mode session. It keeps the tab's identity,
// the state its monitor reports, what the agent reported of model, usage and limits, its
// place in orchestration and the queue of text being typed into it, and announces every
// change on the notification centre. Main thread only, except the activity stamps.

#include "Agent/Limits/AgentLimits.h"
#include "Agent/Terminal/AgentStateMonitor.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Diagnostics/Diag.h"
#include "Remote/HostProjectLink.h"
#include "Remote/RemoteLinkState.h"
#include "Remote/RemoteSessionSpec.h"
#include "SessionRole.h"
#include "SessionSendQueue.h"
#include "SessionState.h"

#include <QDateTime>
#include <QLatin1String>
#include <QObject>
#include <QPointer>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

class AgentStartupFailureDetector;
struct ClaudeStatusLineSnapshot;
struct UsageSnapshot;
class EchoVerifiedSubmit;
class AgentTerminalView;
class SessionOwner;
class UsageWatching;

class Session : public QObject
{
    Q_OBJECT
public:
    // Posted on the default centre with the manager as object.
    static constexpr QLatin1String sessionsDidChange{"QRVNSessionsDidChange"};
    static constexpr QLatin1String activeSessionDidChange{"QRVNActiveSessionDidChange"};
    static constexpr QLatin1String sessionListDidChange{"QRVNSessionListDidChange"};
    static constexpr QLatin1String sessionStateDidChange{"QRVNSessionStateDidChange"};
    static constexpr QLatin1String sessionUsageDidChange{"QRVNSessionUsageDidChange"};
    static constexpr QLatin1String sessionSendQueueDidChange{"QRVNSessionSendQueueDidChange"};
    static constexpr QLatin1String sessionSendDidFail{"QRVNSessionSendDidFail"};
    static constexpr QLatin1String orchestratorNoticeDidFire{"QRVNOrchestratorNoticeDidFire"};
    static constexpr QLatin1String sessionIDKey{"sessionID"};
    static constexpr QLatin1String ticketKey{"ticket"};

    struct SendReceipt
    {
        qint64 ticket = 0;
        bool held = false;
        bool operator==(const SendReceipt &other) const = default;
    };

    using Clock = std::function<QDateTime()>;

    // stateMonitor: the provider's monitor for this id when absent.
    Session(const QString &name, const std::optional<QString> &worktreePath, AgentRegistry::ProviderRef agent,
            const std::optional<QUuid> &id = std::nullopt,
            std::unique_ptr<AgentStateMonitor> stateMonitor = nullptr, QObject *parent = nullptr);
    ~Session() override;

    // A name as it may be shown in a tab or typed into another agent's terminal: line
    // breaks become blanks; other control, DEL, C1 and bidi-override characters go.
    static QString cleanName(const QString &name);

    QUuid id() const { return m_id; }
    QString name() const { return m_name; }
    void setName(const QString &name) { m_name = cleanName(name); }
    SessionState state() const { return m_state; }
    void setState(SessionState state) { m_state = state; }
    QString model() const { return m_model; }
    // Traces a change, except for host-bound tabs (their model comes from the host).
    void setModel(const QString &model);
    std::optional<QString> effort() const { return m_effort; }
    void setEffort(const std::optional<QString> &effort) { m_effort = effort; }
    qint64 tokensIn() const { return m_tokensIn; }
    void setTokensIn(qint64 tokens) { m_tokensIn = tokens; }
    qint64 tokensOut() const { return m_tokensOut; }
    void setTokensOut(qint64 tokens) { m_tokensOut = tokens; }
    std::optional<AgentLimits> limits() const { return m_limits; }
    void setLimits(const std::optional<AgentLimits> &limits) { m_limits = limits; }
    std::optional<double> contextPercent() const { return m_contextPercent; }
    void setContextPercent(std::optional<double> percent) { m_contextPercent = percent; }
    std::optional<qint64> contextTokens() const { return m_contextTokens; }
    void setContextTokens(std::optional<qint64> tokens) { m_contextTokens = tokens; }
    std::optional<qint64> contextWindowSize() const { return m_contextWindowSize; }
    void setContextWindowSize(std::optional<qint64> size) { m_contextWindowSize = size; }
    std::optional<double> costUSD() const { return m_costUSD; }
    void setCostUSD(std::optional<double> cost) { m_costUSD = cost; }
    std::optional<QString> worktreePath() const { return m_worktreePath; }
    void setWorktreePath(const std::optional<QString> &path) { m_worktreePath = path; }
    std::optional<RemoteSessionSpec> remote() const { return m_remote; }
    void setRemote(const std::optional<RemoteSessionSpec> &spec) { m_remote = spec; }
    std::optional<HostSessionBinding> hostBinding() const { return m_hostBinding; }
    void setHostBinding(const std::optional<HostSessionBinding> &binding) { m_hostBinding = binding; }
    RemoteLinkState remoteLink() const { return m_remoteLink; }
    void setRemoteLink(const RemoteLinkState &link) { m_remoteLink = link; }
    std::function<void()> reconnectRemote() const { return m_reconnectRemote; }
    void setReconnectRemote(std::function<void()> reconnect) { m_reconnectRemote = std::move(reconnect); }
    std::optional<QString> branch() const { return m_branch; }
    void setBranch(const std::optional<QString> &branch) { m_branch = branch; }
    std::optional<qint32> exitCode() const { return m_exitCode; }
    void setExitCode(std::optional<qint32> code) { m_exitCode = code; }
    std::optional<QString> agentSessionID() const { return m_agentSessionID; }
    void setAgentSessionID(const std::optional<QString> &id) { m_agentSessionID = id; }
    std::optional<QString> agentTranscriptPath() const { return m_agentTranscriptPath; }
    void setAgentTranscriptPath(const std::optional<QString> &path) { m_agentTranscriptPath = path; }
    SessionRole role() const { return m_role; }
    void setRole(SessionRole role) { m_role = role; }
    std::optional<QUuid> parentOrchestratorId() const { return m_parentOrchestratorId; }
    void setParentOrchestratorId(const std::optional<QUuid> &id) { m_parentOrchestratorId = id; }
    std::optional<QString> spawnModel() const { return m_spawnModel; }
    void setSpawnModel(const std::optional<QString> &model) { m_spawnModel = model; }
    std::optional<QString> spawnReasoningEffort() const { return m_spawnReasoningEffort; }
    void setSpawnReasoningEffort(const std::optional<QString> &effort) { m_spawnReasoningEffort = effort; }
    std::optional<QDateTime> authStalledAt() const { return m_authStalledAt; }
    void setAuthStalledAt(const std::optional<QDateTime> &at) { m_authStalledAt = at; }
    std::optional<QDateTime> unrelayedNoticeAt() const { return m_unrelayedNoticeAt; }
    void setUnrelayedNoticeAt(const std::optional<QDateTime> &at) { m_unrelayedNoticeAt = at; }
    std::optional<QDateTime> dismissedAt() const { return m_dismissedAt; }
    void setDismissedAt(const std::optional<QDateTime> &at) { m_dismissedAt = at; }
    const AgentProvider &agent() const { return *m_agent; }
    AgentRegistry::ProviderRef agentRef() const { return m_agent; }
    AgentTerminalView *terminalView() const { return m_terminalView.get(); }
    void setTerminalView(std::unique_ptr<AgentTerminalView> view);
    // The manager that owns this session (weak: none once it is gone).
    SessionOwner *manager() const;
    void setManager(SessionOwner *manager);
    AgentStateMonitor &stateMonitor() const { return *m_stateMonitor; }
    UsageWatching *usageWatcher() const { return m_usageWatcher.get(); }
    void setUsageWatcher(std::unique_ptr<UsageWatching> watcher);

    // Last output and last busy time; safe to read from any thread.
    std::optional<QDateTime> lastOutputAt() const;
    std::optional<QDateTime> lastBusyAt() const;

    // Posts name, then "QRVNSessionsDidChange", with the manager (or none) as object.
    void postChange(const QString &name);

    bool isAuthStalled() const { return m_authStalledAt.has_value(); }
    bool hasUnrelayedNotice() const { return m_unrelayedNoticeAt.has_value(); }
    // The agent asks a question of its own (a first-run warning, a folder trust question)
    // before its first prompt: only the owner can answer it, and held texts wait for that.
    // How long such a question must stay before the crown and the owner hear of it.
    static constexpr int startupQuestionSettleMs = 3000;
    bool waitsAtStartupConfirmation() const
    {
        return m_state == SessionState::needsAttention && m_sendQueue.startupSince.has_value();
    }
    bool isDismissed() const { return m_dismissedAt.has_value(); }
    bool isRemote() const { return m_remote.has_value(); }
    std::optional<RemoteLinkState> remoteLinkIfRemote() const;
    bool isRemoteDisconnected() const;
    std::optional<QString> remoteDescription() const;
    std::optional<QString> effectiveWorkingDirectory() const;
    Diag::Details diagDetails() const;
    QString diagRole() const;

    void noteRemoteConnecting();
    void noteRemoteProcessEnded(std::optional<qint32> exitCode);
    // Looks the branch up on a utility thread; posts when it changed.
    void resolveBranch();

    // The creation path's terminal output hook: the state monitor first, then the
    // start-up failure scan, then the output stamp.
    void receiveTerminalOutput(const QByteArray &chunk);
    // A text handed to the agent outside the send queue (its first prompt on the command
    // line): the agent shows it back, and its words are no report of the tool's.
    void noteTextGivenToAgent(const QString &text);
    // Text queued from now on waits for the agent's prompt (at most 30 s).
    void beginStartupWait();

    // Types text into the agent through the send queue, as typableText() makes it.
    SendReceipt sendText(const QString &text, bool submit);
    // A text that still waits in the send queue is taken back: it never reached the agent
    // and now never will. False when it has gone out already.
    bool withdrawHeld(qint64 ticket);
    // The agent ended (its shell may live on): its monitor stops, nothing more is typed,
    // and every text still waiting is reported as failed.
    void noteAgentEnded();
    bool agentHasEnded() const { return m_agentEnded; }
    // Line breaks other than LF become LF, so no carriage return submits part of a text;
    // every other control character (C0 but TAB and LF, DEL, C1) goes, so no text acts as
    // a key in the program.
    static QString typableText(const QString &text);
    void noteLocalCommandOutput(const std::optional<QDateTime> &recordedAt);
    QSet<qint64> heldTickets() const { return m_sendQueue.heldTickets(); }
    const SessionSendQueue &sendQueue() const { return m_sendQueue; }

    // The writes for one text: the body (bracketed when the program asked for bracketed
    // paste and the text has a line feed or is long), and Enter in the same write or a
    // separate one.
    static QList<QByteArray> sendTextWrites(const QString &text, bool submit, bool bracketedPaste, bool oneWrite);
    static constexpr int separateEnterDelayMs = 300;
    static constexpr int sendQueueTimeoutSlackMs = 50;

    // What the agent reports of its usage, from its status line and its usage watcher;
    // both adopt the agent's own conversation id and transcript path.
    void applyStatusLine(const ClaudeStatusLineSnapshot &snapshot);
    // Once, after the agent's process started.
    // chosenConversation: the conversation id the agent was started with, when the
    // session chose it; adopted once the agent has written its transcript.
    void startUsageWatcher(const QString &directory, const std::optional<QString> &chosenConversation = std::nullopt);
    // Typed into the running agent as its slash command; only what the catalog offers.
    void switchModel(const QString &model);
    void switchEffort(const QString &effort);

    // Tests stand in their own clock.
    void setClock(Clock clock) { m_clock = std::move(clock); }

private:
    class ActivityStamps;

    void stateChanged(SessionState newState);
    AgentStartupFailureDetector *startupFailure();
    void reportStartupFailure(const QString &marker);
    QDateTime now() const { return m_clock(); }
    bool isBusy() const;

    // typable false: the released texts are reported failed instead of typed.
    void releaseSendQueue(const QString &reason,
                          const std::function<QList<SessionSendQueue::Item>(SessionSendQueue &)> &step,
                          bool typable = true);
    bool showsInputBox() const;
    // Texts with Enter are typed one at a time with their echo verified: agents with an
    // input box of rules, and those that draw an input line of their own.
    bool typesWithEcho() const;
    void dropSendQueue();
    void armSendQueueTimeout();
    void write(const SessionSendQueue::Item &item);
    // Types the pending texts one at a time: the next waits for a verified submit to end
    // and for a separate Enter to be written, so two texts never share a line.
    void pumpWrites();
    void writeUnverified(const SessionSendQueue::Item &item);
    void scheduleScreenSnapshotsForTrace();
    std::shared_ptr<EchoVerifiedSubmit> makeEchoSubmit(const SessionSendQueue::Item &item);
    void postSendFailed(qint64 ticket);
    // The text never reached the agent: a slash command among them shows no effect to
    // wait for, so what it held goes on now.
    void releaseAfterFailedSend(qint64 ticket);
    void applyUsage(const UsageSnapshot &snapshot);
    void adoptAgentSession(const std::optional<QString> &id, const std::optional<QString> &transcriptPath);

    const QUuid m_id;
    QString m_name;
    SessionState m_state = SessionState::idle;
    QString m_model;
    std::optional<QString> m_effort;
    qint64 m_tokensIn = 0;
    qint64 m_tokensOut = 0;
    std::optional<AgentLimits> m_limits;
    std::optional<double> m_contextPercent;
    std::optional<qint64> m_contextTokens;
    std::optional<qint64> m_contextWindowSize;
    std::optional<double> m_costUSD;
    std::optional<QString> m_worktreePath;
    bool m_agentEnded = false;
    std::optional<RemoteSessionSpec> m_remote;
    std::optional<HostSessionBinding> m_hostBinding;
    RemoteLinkState m_remoteLink = RemoteLinkState::connecting();
    std::function<void()> m_reconnectRemote;
    std::optional<QString> m_branch;
    std::optional<qint32> m_exitCode;
    const std::shared_ptr<ActivityStamps> m_activityStamps;
    std::optional<QString> m_agentSessionID;
    std::optional<QString> m_agentTranscriptPath;
    SessionRole m_role = SessionRole::plain;
    std::optional<QUuid> m_parentOrchestratorId;
    std::optional<QString> m_spawnModel;
    std::optional<QString> m_spawnReasoningEffort;
    std::optional<QDateTime> m_authStalledAt;
    std::optional<QDateTime> m_unrelayedNoticeAt;
    std::optional<QDateTime> m_dismissedAt;
    const AgentRegistry::ProviderRef m_agent;
    std::unique_ptr<AgentTerminalView> m_terminalView;
    QPointer<SessionOwner> m_manager;
    const std::unique_ptr<AgentStateMonitor> m_stateMonitor;
    std::unique_ptr<UsageWatching> m_usageWatcher;
    std::unique_ptr<AgentStartupFailureDetector> m_startupFailure;
    bool m_startupFailureMade = false;
    // Markers in texts given to the agent before the scan was made.
    QStringList m_markersGivenToAgent;
    bool m_toldStartupConfirmation = false;
    SessionSendQueue m_sendQueue;
    qint64 m_sendQueueTimeoutGeneration = 0;
    QList<SessionSendQueue::Item> m_pendingWrites;
    std::shared_ptr<EchoVerifiedSubmit> m_activeSubmit;
    // What a failed submit left to clear from the agent's box, for the next one to check.
    std::shared_ptr<QString> m_boxResidue = std::make_shared<QString>();
    bool m_enterPending = false; // a text is written, its separate Enter not yet
    Clock m_clock;
};
