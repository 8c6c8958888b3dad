#pragma once
// One project window's (or host project's) sessions in tab order with the active index:
// the single path that creates a local session with its command line and environment,
// restarts it, and every change to the tab list (switch, hide, show, close, rename,
// move). It owns the sessions registered with it. Main thread only.
//
// The worker relay, the crown's exit notice, the crown wiring and the autosave are
// virtual so that orchestration and the sessions file plug in where they belong.

#include "Orchestration/OrchestratorNotify.h"
#include "Remote/HostProjectLink.h"
#include "Remote/RemoteProject.h"
#include "Remote/RemoteSessionSpec.h"
#include "SessionOwner.h"
#include "SessionRole.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <memory>
#include <optional>

class AgentProvider;
class AgentStateMonitor;
class Session;
class SessionPersistence;
class ShellRelaunchBackoff;
struct CrownSpec;
namespace RestartCrown {
struct Plan;
}

class SessionManager : public SessionOwner
{
    Q_OBJECT
public:
    using Environment = QMap<QString, QString>;

    explicit SessionManager(QObject *parent = nullptr);
    ~SessionManager() override;

    // The manager of the key project window; a fresh one until a window assigns its own.
    static SessionManager *current();
    static void setCurrent(SessionManager *manager);
    // True while `object` is a live session manager: notifications carry untyped objects.
    static bool isInstance(const void *object);

    // The sessions file service of this manager's project (the shared one unless set).
    SessionPersistence &persistence() const;
    void setPersistence(SessionPersistence *persistence) { m_persistence = persistence; }

    const QList<Session *> &sessions() const { return m_sessions; }
    qint64 activeSessionIndex() const { return m_activeSessionIndex; }
    std::optional<QString> projectDir() const override { return m_projectDir; }
    void setProjectDir(const std::optional<QString> &dir) { m_projectDir = dir; }
    double terminalFontDelta() const { return m_terminalFontDelta; }
    void setTerminalFontDelta(double delta) { m_terminalFontDelta = delta; }
    // What the sessions file is keyed by: a host project window has no folder here, so
    // its tabs are saved under the remote project's identity, which its restore reads.
    std::optional<QString> projectKey() const
    {
        return m_remoteProject ? std::optional<QString>(m_remoteProject->identity()) : m_projectDir;
    }
    // A remote or host-mode project's window: the project on the other machine.
    std::optional<RemoteProject> remoteProject() const { return m_remoteProject; }
    void setRemoteProject(const std::optional<RemoteProject> &project) { m_remoteProject = project; }
    // The mirror of a host-mode project; the window controller attaches and detaches it.
    HostProjectLink *hostLink() const { return m_hostLink; }
    void setHostLink(HostProjectLink *link) { m_hostLink = link; }
    Session *activeSession() const;
    // Hidden sessions, most recently hidden first.
    QList<Session *> dismissedSessions() const;
    Session *sessionWithId(const QUuid &id) const;

    struct CreateOptions
    {
        std::optional<QString> name;
        std::optional<QString> command;
        std::optional<QString> worktreePath;
        std::optional<QString> initialPrompt;
        QStringList launchArgs;
        std::optional<QString> launchBanner;
        SessionRole role = SessionRole::plain;
        std::optional<QString> sandboxRepoRoot;
        bool activate = true;
        bool dismissed = false;
        std::optional<QUuid> id;
        std::optional<QString> knownAgentSessionID;
        std::optional<QString> knownTranscriptPath;
        // Set before the session is registered, so the first announcement already names
        // the crown that spawned it.
        std::optional<QUuid> parentOrchestratorId;
    };
    // Names the tab, builds the session, its arguments, environment and command line,
    // starts the child in a headless terminal and registers the session. Null, with an
    // error event and an owner notice, when a sandbox was asked for and cannot be applied.
    Session *createSession(std::shared_ptr<const AgentProvider> agent, const CreateOptions &options);
    void restartSession(const QUuid &id);
    // The last step of a crown restart: closes the old crown and starts a new one with the
    // same UUID at its tab position, the brief and the live workers in its first prompt,
    // so workers, bridge and notices stay attached. Not activated in host mode.
    Session *replaceCrown(const RestartCrown::Plan &plan, const std::optional<QString> &brief,
                          std::shared_ptr<const AgentProvider> agent);

    // A tab whose terminal runs the agent in a remote tmux session over ssh: connects at
    // once, reconnects on Enter while its link is down and after a wake when it was lost.
    Session *createRemoteSession(const RemoteSessionSpec &spec, const std::optional<QString> &name, bool activate,
                                 bool dismissed, const std::optional<QUuid> &id);
    // The monitor of a remote tab: only Claude's follows the agent's state there.
    static std::unique_ptr<AgentStateMonitor> remoteStateMonitor(const AgentProvider &provider, const QUuid &sessionID);
    struct RemoteStopOutcome
    {
        enum class Kind { stopped, failed, hostUnknown, refused };
        Kind kind = Kind::failed;
        qint32 exitCode = -1;
        QString message; // ssh's standard error, or why nothing ran
    };
    // Ends the spec's tmux session on its host with ssh in the background; returns at
    // once. The completion, when given, runs on the main thread with the outcome.
    static void stopRemoteAgent(const RemoteSessionSpec &spec,
                                std::function<void(const RemoteStopOutcome &)> completion = {});

    // Takes ownership; hidden when dismissed (and then never active).
    void registerSession(Session *session, bool activate, bool dismissed);
    void switchTo(qint64 index);
    bool dismissSession(const QUuid &id);
    bool undismissSession(const QUuid &id);
    void closeSession(qint64 index);
    void renameSession(const QUuid &id, const QString &name);
    void moveSession(const QUuid &id, qint64 index);
    void reviewVisibility(Session *session) override;

    void notifyOrchestrator(Session *worker, const OrchestratorNotify::Event &event) override;
    virtual void handleAgentExited(Session *session);
    virtual void announceCrownDeath(Session *session, std::optional<qint32> code);
    void autosave(double delaySeconds) override;

    // The pieces of the creation path, callable on their own.
    static QStringList addingLiveStatus(const QStringList &args, const AgentProvider &agent, const QUuid &sessionID);
    static QString dutySystemPrompt();
    // The duty watcher's model: the setting when it is a plausible model id, else "sonnet".
    static QString dutyModel();
    // Setting (0 or less: 13) plus the window's delta, kept within 8...40.
    static double terminalFontSize(double setting, double delta);

    // The parent environment the creation path starts from (the process's own unless a
    // test sets another).
    void setParentEnvironment(std::optional<Environment> env) { m_parentEnvironment = std::move(env); }
    // The HOME a session's child gets: the parent environment's, else the user's.
    QString childHome() const;

protected:
    void post(const QString &name);
    // The crown wiring of a crowned session; none while the control socket does not run.
    virtual std::optional<CrownSpec> crownSpec(const QUuid &sessionID) const;

private:
    // The id a new tab takes: the one asked for, unless a tab already has it.
    QUuid unusedId(const std::optional<QUuid> &wanted) const;
    void refuseUnsandboxed(const QString &name, const AgentProvider &agent, const CreateOptions &options);
    void handleAgentExit(Session *session, std::optional<int> exitCode);
    void relaunchShell(Session *session, const QString &executable, const QStringList &arguments,
                       const QStringList &environment, const std::shared_ptr<ShellRelaunchBackoff> &backoff);

    QList<Session *> m_sessions;
    qint64 m_activeSessionIndex = -1;
    std::optional<QString> m_projectDir;
    std::optional<RemoteProject> m_remoteProject;
    QPointer<HostProjectLink> m_hostLink;
    SessionPersistence *m_persistence = nullptr;
    double m_terminalFontDelta = 0;
    std::optional<Environment> m_parentEnvironment;
};
