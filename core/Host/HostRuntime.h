#pragma once
// The host's central object: it keeps any number of projects open at once, each with its
// own session manager and project lock, answers greeted clients' requests on the main
// thread and publishes what happens to every client. Projects another process holds at
// start wait and are retried; the open ones are listed in "host_projects.json".

#include "Agent/Providers/AgentRegistry.h"
#include "Chat/ChatCompletionItem.h"
#include "Host/HostError.h"
#include "Host/HostPeer.h"
#include "SessionRole.h"

#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

class HostCrownRestarts;
class HostDecisions;
class HostFileSearch;
class HostUploads;
class HostParityState;
class HostProject;
class HostWorkspace;
class OrchestrationHost;
class QTimer;
class Session;
class SessionManager;
class SessionPersistence;

class HostRuntime : public QObject
{
    Q_OBJECT
public:
    // Without a configuration folder the runtime answers only its own small operations
    // and opens no project.
    explicit HostRuntime(const QString &configDir = {}, SessionPersistence *persistence = nullptr,
                         QObject *parent = nullptr);
    ~HostRuntime() override;

    // Main thread only. `args` is the whole request, "op" and "id" included.
    virtual HostAnswer handle(const QString &op, const QJsonObject &args, const std::shared_ptr<HostPeer> &client);

    // A greeted client; kept weakly, keyed by its identity.
    void registerClient(const std::shared_ptr<HostPeer> &client);
    // Removes this client, even once it has gone; a newer client that took its address
    // stays.
    void unregister(const std::weak_ptr<HostPeer> &client);
    // The registered clients still alive.
    QList<std::shared_ptr<HostPeer>> clients() const;
    void broadcast(const QJsonObject &message);

    // One named operation of the table; the runtime's own are there from the start.
    using Operation = std::function<HostAnswer(const QJsonObject &args, const std::shared_ptr<HostPeer> &client)>;
    // Adds (or replaces) an operation answered by name, before every handler of the chain.
    void addOperation(const QString &op, Operation operation);
    // Operations beyond the table, asked in the order added once no name matched; none:
    // not theirs.
    using OperationHandler = std::function<std::optional<HostAnswer>(const QString &op, const QJsonObject &args,
                                                                      const std::shared_ptr<HostPeer> &client)>;
    void addHandler(OperationHandler handler);

    // Called on the main thread 0.2 s after a "host.stop" reply, with the requester's
    // text; unset, "host.stop" is refused.
    std::function<void(const QString &requester)> onStopRequested;

    // The merge and close decisions of every open project's crown.
    HostDecisions &decisions() const { return *m_decisions; }
    // The crown restarts under way and ended, by crown.
    HostCrownRestarts &crownRestarts() const { return *m_crownRestarts; }

    // ---- Projects
    // Open projects in the order they were opened.
    QList<OrchestrationHost *> projects() const;
    // The tmux sessions the open projects' shells run in, which outlive the host.
    QStringList shellTmuxSessions() const;
    HostProject *project(const QString &path) const;
    // Opens (or finds) the project at the path, taking its lock without waiting.
    std::variant<HostProject *, HostError> openProject(const QString &path, bool persistList);
    std::optional<HostError> closeProject(const QString &path);
    // "projects.list", "project.open" and "project.close"; none for any other operation.
    std::optional<HostAnswer> projectOperation(const QString &op, const QJsonObject &args);
    QJsonArray projectsList() const;
    static QJsonObject projectInfo(const HostProject &project);
    QStringList waiting() const { return m_waiting; }
    bool isRetrying() const;

    // Reopens the saved projects; those another process holds wait for the retry.
    void restoreProjects();
    // Every open project's tabs, on the way to a stop.
    void saveAll();

    // An owner notice becomes a "notice" event for every client.
    void ownerNotice(const QString &title, const QString &body, const QString &identifier);

    // ---- Files, git and workspace watching
    // "fs.list", "fs.read", "fs.watch", "git.status" and "worktrees.list"; none for any
    // other operation.
    std::optional<HostAnswer> handleWorkspace(const QString &op, const QJsonObject &args,
                                              const std::shared_ptr<HostPeer> &client);
    HostWorkspace &workspace() const { return *m_workspace; }
    // Tells the workspace the open projects and whether a client is still connected.
    void reconcileWorkspace();
    // The "fs.read" result for a confined path; blocks on the file.
    static std::variant<QJsonObject, HostError> readFile(const QString &abs, const QString &rel,
                                                         const QString &project, qint64 max);
    // The folder "git.status" asks git in; runs git to list the worktrees.
    static std::variant<QString, HostError> gitDir(const std::optional<QString> &path, const QString &project);

    // ---- Remote composers
    // "fs.upload", "fs.upload.cancel", "fs.search" and "commands.list", the chain's last
    // link; none for any other operation.
    std::optional<HostAnswer> handleComposer(const QString &op, const QJsonObject &args,
                                             const std::shared_ptr<HostPeer> &client);
    HostUploads &uploads() const { return *m_uploads; }
    HostFileSearch &fileSearch() const { return *m_fileSearch; }
    // The command folders "commands.list" reads for a folder; the user's skills and
    // commands and the folder's own ".claude/commands" by default.
    std::function<ChatCompletionPaths(const QString &dir)> composerPaths;

    // ---- Sessions
    // How the runtime finds an installed agent: by id, or the first installed one when no
    // id is given; null when there is none. Tests replace it.
    std::function<AgentRegistry::ProviderRef(const std::optional<QString> &id)> agentLookup;

    struct Found
    {
        Session *session = nullptr;
        HostProject *project = nullptr;
    };
    // The session a request names by its "session" value, searched in every open project.
    std::variant<Found, HostError> lookup(const QJsonValue &value) const;
    struct Created
    {
        Session *session = nullptr;
        bool existing = false;
    };
    // `worktree`: the folder made for a "worktree_branch" request (makeWorktree).
    std::variant<Created, HostError> createSession(const QJsonObject &args,
                                                   const std::optional<QString> &worktree = std::nullopt);
    // Runs git: never on the main thread.
    static std::variant<QString, HostError> makeWorktree(const QString &projectPath, const QString &branch);
    DeferredResponse::Outcome createdAnswer(const std::variant<Created, HostError> &created) const;
    std::variant<AgentRegistry::ProviderRef, HostError> crownAgent(const std::optional<QString> &id) const;
    std::variant<Created, HostError> resumeCrown(HostProject &project, const AgentRegistry::ProviderRef &agent,
                                                 const QString &sessionID,
                                                 const std::optional<QString> &transcriptPath,
                                                 const std::optional<QString> &name);
    // From now on the client receives the session's output; a session without a terminal
    // attaches nobody.
    void attach(const std::shared_ptr<HostPeer> &client, Session *session);
    void detach(const HostPeer *client, const QUuid &sessionID);
    // The clients attached to a session and still alive.
    QList<std::shared_ptr<HostPeer>> attached(const QUuid &sessionID) const;

    // The wire records of sessions.
    static QJsonObject sessionInfo(const Session &session, const QString &project);
    static QString roleName(const Session &session);
    static bool needsAttention(const Session &session);

    // Announces new sessions, updates changed ones and removes gone ones.
    void syncSessions(SessionManager *manager);
    void emitUpdateIfChanged(Session *session);
    // The open project's manager a notification's object names; null when not ours.
    SessionManager *owns(const void *object) const;
    QString projectPath(const SessionManager *manager) const;

    // The session id a notification's user info carries (a QUuid, or its text).
    static std::optional<QUuid> notedSessionID(const QVariant &value);
    // Usage limits and login links mirrored to the clients.
    HostParityState &parity() const { return *m_parity; }

    // A session's id as the host writes it: canonical, upper case, without braces.
    static QString idText(const QUuid &id);
    // "~" expanded, trailing "/" removed; "/" stays.
    static QString normalizedProjectPath(const QString &path);
    static QStringList savedProjectPaths(const QString &configDir);
    // The folder form every process keys a project's lock by.
    static QString lockKey(const QString &normalizedPath);

private:
    void installOperations();
    void installWorkspace();
    std::variant<QString, HostError> openProjectPath(const QJsonObject &args) const;
    void installComposer();
    std::variant<QString, HostError> composerDir(const QJsonObject &args) const;
    void observe();
    void hookOutput(Session *session);
    void streamOutput(const QUuid &sessionID, const QByteArray &bytes, const QPointer<Session> &session);
    // A client whose output was held back has caught up: a snapshot, then output again.
    void resumeOutput(const std::weak_ptr<HostPeer> &client, const HostPeer *key, const QUuid &sessionID,
                      const QPointer<Session> &session);
    void forgetSession(const QUuid &sessionID);
    Session *createIn(HostProject &project, AgentRegistry::ProviderRef agent, const std::optional<QString> &name,
                      const std::optional<QString> &worktreePath, const std::optional<QString> &prompt, SessionRole role,
                      const QStringList &launchArgs = {}, const std::optional<QString> &knownAgentSessionID = {},
                      const std::optional<QString> &knownTranscriptPath = {});
    std::variant<HostProject *, HostError> openForSession(const QJsonObject &args);

    HostAnswer sessionsListOp(const QJsonObject &args);
    HostAnswer sessionCreateOp(const QJsonObject &args);
    HostAnswer sessionCloseOp(const QJsonObject &args);
    HostAnswer sessionAttachOp(const QJsonObject &args, const std::shared_ptr<HostPeer> &client);
    HostAnswer sessionDetachOp(const QJsonObject &args, const std::shared_ptr<HostPeer> &client);
    HostAnswer sessionInputOp(const QJsonObject &args);
    HostAnswer sessionSendOp(const QJsonObject &args);
    HostAnswer sessionResizeOp(const QJsonObject &args);
    HostAnswer sessionTranscriptOp(const QJsonObject &args);
    static HostAnswer transcriptSlice(const Session &session, qint64 offset, qint64 max);

    void saveProjectList() const;
    void armRetry();
    void retryWaiting();
    QString holderText() const;

    QString m_configDir;
    SessionPersistence *m_persistence = nullptr; // outlives the runtime
    QList<std::shared_ptr<HostProject>> m_projects;
    QStringList m_waiting;
    QTimer *m_retryTimer = nullptr;
    QHash<const HostPeer *, std::weak_ptr<HostPeer>> m_clients;
    QList<OperationHandler> m_handlers;
    QHash<QString, Operation> m_operations;
    using Clients = QHash<const HostPeer *, std::weak_ptr<HostPeer>>;
    QHash<QUuid, Clients> m_attachments;
    // Per session, the attached clients whose output is held until they catch up.
    QHash<QUuid, QSet<const HostPeer *>> m_heldOutput;
    QHash<QUuid, QJsonObject> m_lastInfo;
    HostDecisions *m_decisions = nullptr;         // a child
    HostCrownRestarts *m_crownRestarts = nullptr; // a child
    std::unique_ptr<HostParityState> m_parity;
    HostWorkspace *m_workspace = nullptr; // a child
    std::unique_ptr<HostUploads> m_uploads;
    std::unique_ptr<HostFileSearch> m_fileSearch;
};
