#pragma once
// A local window's mirror of one host-mode project: the host's client, the project on
// the host, the requests the window sends about it, and the banner texts for the link's
// condition.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include "Chat/ChatCompletionItem.h"
#include "CrownSessionFlow.h"
#include "Remote/HostClient.h"
#include "Remote/HostCrownRestartInfo.h"
#include "Remote/HostDecisionInfo.h"
#include "Remote/HostSessionInfo.h"
#include "Remote/HostUpload.h"
#include "Remote/HostWorkspaceMirror.h"
#include "Remote/RemoteProject.h"
#include "SessionRole.h"

#include <QElapsedTimer>
#include <QMap>
#include <QTimer>
#include <QSet>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class AgentTerminalView;
class HostLimitsService;
class Session;
struct QRVNUsageAgentSpec;
class SessionManager;

// What a host's "crown.history" answer lists.
struct HostCrownHistory
{
    QString agent;
    QList<CrownSessionEntry> entries;
    QSet<QString> live;
    QSet<QString> open;

    // Never fails: what is missing or of another kind reads as empty, and an entry
    // without its session id is left out.
    static HostCrownHistory fromResult(const QJsonObject &result);
};

class HostProjectLink : public QObject
{
    Q_OBJECT
public:
    // How the host's build stands to this one.
    enum class BuildRelation { same, older, newer, different, unknown };
    enum class BannerAction { updateHost, reconnect, remoteHosts };
    // How long after a lost link a host that answers "not running" still counts as coming
    // back (a restart by its service manager, an update): the banner says "reconnecting"
    // until then.
    static constexpr int reconnectGraceMs = 90000;
    // A mirrored session that waits for an agent sign-in.
    struct AuthNeed
    {
        QPointer<Session> session;
        std::optional<QString> loginURL;
    };
    template<typename T>
    struct Result
    {
        std::optional<T> value;
        std::optional<HostClient::RequestError> error;
    };

    using QObject::QObject;
    ~HostProjectLink() override;
    HostClient *client() const { return m_client; }
    void setClient(HostClient *client);
    std::optional<RemoteProject> remote() const { return m_remote; }
    void setRemote(const std::optional<RemoteProject> &remote) { m_remote = remote; }
    QString hostName() const { return m_hostName; }
    void setHostName(const QString &name);
    std::optional<QString> hostPath() const { return m_hostPath; }
    void setHostPath(const std::optional<QString> &path) { m_hostPath = path; }
    // The window's manager the mirrored tabs go to; held weakly.
    SessionManager *manager() const;
    void setManager(SessionManager *manager);
    bool synced() const { return m_synced; }
    void setSynced(bool synced);
    // The host's error about this project, shown while connected.
    std::optional<QString> projectError() const { return m_projectError; }
    void setProjectError(const std::optional<QString> &error);
    std::optional<BuildRelation> hostBuildRelation() const { return m_buildRelation; }
    void setHostBuildRelation(std::optional<BuildRelation> relation);
    // The summary of an update of this host while it runs, verifies or restarts, as the
    // host updater keeps it; read afresh each time, so a window opened mid-update shows it.
    std::optional<QString> hostUpdateSummary() const;

    // The host project's files, git state and worktrees; made on first use, lives as long
    // as the link.
    HostWorkspaceMirror *workspace();

    // The project as the host knows it: the host path once known, else the remote path.
    QString projectPath() const;

    // Forwards text to the mirrored session on the host ("session.send"); returns the
    // binding's local ticket, 0 when the session has no binding on this link. A send that
    // fails (offline, timed out, or refused later by the host) posts the ticket's failure.
    virtual qint64 send(const QUuid &sessionID, const QString &text, bool submit);

    // Watches the client and the host's update states and syncs whenever the client is up.
    void start();
    // Lets go of the client; the host's sessions keep running and the mirrors stay.
    void stop();
    // Opens the project, lists and reconciles its sessions, attaches the visible mirrors
    // and lists the decisions. Answers of an older resync are dropped.
    void resync();
    // The client's hello names a build other than this app's.
    bool hostBuildDiffers() const;
    // The mirror of this link with that id, none when there is none.
    Session *mirrored(const QUuid &id) const;
    // Asks the host to stream the session's screen when its terminal is shown; once per
    // resync.
    void attach(Session *session);
    void resize(const QUuid &sessionID, int columns, int rows);
    // A mirror's tab was shown or hidden: a shown one is attached, a hidden one detached.
    void visibilityChanged(const QUuid &sessionID, bool visible);
    // Mirrors attached since the last resync.
    QSet<QUuid> attached() const { return m_attached; }
    // Whether the mirrors can reach the host now: a tab of a link that is down shows
    // "offline" and refuses input.
    bool isOnline() const;
    // The words an offline mirror's terminal shows when typed into.
    QString offlineInputText() const;
    int syncGeneration() const { return m_syncGeneration; }
    // Every event of the host; the client's events come here once the link started.
    void receiveEvent(const QJsonObject &event);

    // Starts an upload of the sources into the host project ("fs.upload"). A source
    // refused while measuring completes it before this returns; otherwise progress and
    // completion come later, on the main thread. The upload keeps itself; the returned
    // pointer is only for a caller that wants to watch or cancel it.
    virtual HostUpload *upload(const QList<HostUploadSource> &sources, HostUpload::ProgressHandler progress,
                               HostUpload::Completion completion);
    // A paste or drop into a mirrored terminal: one upload per terminal at a time (a
    // second one only beeps), its progress on the terminal's badge, and the host paths
    // typed into the terminal at the end, without a newline.
    void uploadIntoTerminal(AgentTerminalView *terminal, const QList<HostUploadSource> &sources);
    // Terminals with an upload running.
    bool isUploadingInto(const AgentTerminalView *terminal) const { return m_terminalUploads.contains(terminal); }

    // {"project"} and, for a session mirrored by this link, its "session": the host then
    // answers for the session's own folder.
    QJsonObject composerParams(Session *session) const;
    // The composer's lists of a session on this link: the host's slash commands
    // ("commands.list") and its files matching a query, at most `limit` ("fs.search").
    // The completion comes on the main thread after this returns.
    virtual void listCommands(Session *session, std::function<void(const Result<QList<ChatCompletionItem>> &)> completion);
    virtual void searchFiles(const QString &query, Session *session, int limit,
                             std::function<void(const Result<QList<ChatCompletionItem>> &)> completion);

    // "session.create" with a role word ("plain", "shell", "crown" or "duty"); on success
    // the session is mirrored as the active local tab.
    void createSession(const QString &role, const std::optional<QString> &agent, const std::optional<QString> &name,
                       const std::optional<QString> &worktreeBranch, const std::optional<CrownSessionEntry> &resume,
                       std::function<void(const Result<Session *> &)> completion);
    void crownHistory(const std::optional<QString> &agent,
                      std::function<void(const Result<HostCrownHistory> &)> completion);
    // None on success. The tab follows the host's list; the caller removes no tab.
    void closeSession(const QUuid &sessionID, std::function<void(std::optional<HostClient::RequestError>)> completion);

    // "crown.restart", "crown.restart.commit" or "crown.restart.cancel" for the crown; a
    // reply carrying a "restart" record is recorded and reported, one without fails.
    virtual void restartRequest(const QString &operation, const QUuid &crown,
                                std::function<void(const Result<HostCrownRestartInfo> &)> completion);
    // The restart record the host reported last; cleared when a reported phase ends it.
    std::optional<HostCrownRestartInfo> crownRestart() const { return m_crownRestart; }
    // Called with every restart record the link receives, replies and host events alike.
    std::function<void(const HostCrownRestartInfo &)> onCrownRestart;
    // A host event's restart record; a record that does not decode is ignored.
    void receiveCrownRestart(const QJsonObject &record);
    // The host events the link's own dispatch leaves over: "limits.updated",
    // "session.auth" and this project's "crown.restart"; any other is ignored.
    void handleParityEvent(const QString &name, const QJsonObject &payload);
    // After each sync's session list: the host's limits, then the project's restarts under
    // way, so a restart that ended while nobody listened is not left showing.
    void syncParity(int generation);

    // "project.close" for this project; the completion gets none on success.
    void closeProjectOnHost(std::function<void(std::optional<HostClient::RequestError>)> completion);

    // The host's usage limits, one mirror per agent id it reported; a mirror is never
    // dropped while the link lives.
    // Ids this build does not know get mirrors from the host's reports up to this many.
    static constexpr int maxUnknownLimitAgents = 8;
    std::shared_ptr<HostLimitsService> limitsService(const QString &agentID);
    // "limits.get"; every entry of the answer goes to its mirror.
    void requestLimits();
    // One entry {"agent", "limits", "observed_at"}: a "limits.get" row or the payload of a
    // "limits.updated" event.
    void adoptLimits(const QJsonObject &entry);
    // One meter per mirror: this build's agents in registry order, then unknown ids by name.
    QList<QRVNUsageAgentSpec> usageSpecs() const;
    // Run right after a mirror for a new agent id was added.
    std::function<void()> onUsageSpecsChanged;
    // A notice of the host for this project (title, body, identifier), for the window to
    // show as the owner's notification.
    std::function<void(const QString &, const QString &, const QString &)> onNotice;

    std::optional<QString> bannerText() const;
    std::optional<AuthNeed> authNeed() const;
    std::optional<QString> authBannerText() const;
    std::optional<BannerAction> bannerAction() const;

    static QString buildRelationWords(BuildRelation relation);

    // The project's decisions pending on the host, by id.
    QMap<QString, HostDecisionInfo> decisions() const { return m_decisions; }
    // "decision.resolve" for one decision; the completion (optional) gets none on success.
    // The decision stays listed until the host reports it resolved.
    void resolveDecision(const QString &decisionID, bool approve, bool cleanup,
                         std::function<void(std::optional<HostClient::RequestError>)> completion);
    // "decision.hold" or "decision.diff", whose only field is the decision's id.
    void decisionRequest(const QString &method, const QString &decisionID,
                         std::function<void(const HostClient::Reply &)> handle);
    // The host's decision events and listings. Called with each decision of this project
    // the host asks (an event, or every listed one) and with each that ended there (the
    // event's outcome and error, or "gone" when a listing no longer has it).
    std::function<void(const HostDecisionInfo &)> onDecisionPending;
    std::function<void(const QString &id, const QString &outcome, const std::optional<QString> &error)>
        onDecisionResolved;
    // The payload of a "decision.pending" event: its "decision" object.
    void receiveDecisionPending(const QJsonObject &event);
    // The payload of a "decision.resolved" event: "id", "outcome" and an optional "error".
    void receiveDecisionResolved(const QJsonObject &event);
    // The result of "decisions.list": the host's decisions of every project.
    void receiveDecisionList(const QJsonObject &result);

Q_SIGNALS:
    // What the banner reads changed: the client's state, the sync, the host's project
    // error, its build or an update of it, or a mirror's sign-in address.
    void changed();
    // A "notice" event of this project: the title, the body and an identifier.
    void notice(const QString &title, const QString &body, const QString &identifier);

private:
    void ask(const QString &method, const QJsonObject &params, std::function<void(const HostClient::Reply &)> handle);
    // A request whose answer nobody waits for.
    void tell(const QString &method, const QJsonObject &params);
    void clientStateChanged();
    void sessionsListed(int generation, const QString &project, const HostClient::Reply &reply);
    std::optional<HostSessionInfo> eventRecord(const QJsonObject &event) const;
    void reconcile(const QList<HostSessionInfo> &records);
    Session *upsert(const HostSessionInfo &info, bool activate);
    Session *createMirror(const HostSessionInfo &info);
    void removeMirrored(const QUuid &id);
    // A mirror whose session the host reports gone: its tab closes, with a notice that
    // says so.
    void endMirrored(const QUuid &id);
    // A shell mirror the host no longer lists after a restart: a new host shell in the
    // same folder takes up its tmux session and replaces the mirror in its place.
    void reattachShell(Session *session);
    // The mirror's terminal refuses input while the link is down, once per lost link.
    void refuseOfflineInput(Session *session);
    void apply(const HostSessionInfo &info, Session *session, bool initial);
    void redrawTabs();
    void postSendFailed(Session *session, qint64 ticket);
    void sendFailedOnHost(const QJsonObject &event);
    void receiveSnapshot(Session *session, const QJsonObject &event);
    void projectClosed(const QJsonObject &event);
    QList<Session *> mirrors() const;

    QPointer<HostClient> m_client;
    QPointer<SessionManager> m_manager;
    std::optional<RemoteProject> m_remote;
    QString m_hostName;
    std::optional<QString> m_hostPath;
    bool m_synced = false;
    std::optional<QString> m_projectError;
    std::optional<BuildRelation> m_buildRelation;
    std::optional<HostCrownRestartInfo> m_crownRestart;
    QMap<QString, HostDecisionInfo> m_decisions;
    std::unique_ptr<HostWorkspaceMirror> m_workspace;
    QSet<QUuid> m_attached;
    // Shell mirrors waiting for their new host shell, those whose request the link lost
    // on its way (asked again at the next sync), and mirrors told that input is refused.
    QSet<QUuid> m_reattaching;
    QSet<QUuid> m_reattachDue;
    QSet<QUuid> m_refusedInput;
    // Mirrors the owner asked the host to close: their end needs no notice.
    QSet<QUuid> m_closing;
    // Since when the link is lost after having been up; invalid while up or never up.
    QElapsedTimer m_lostSince;
    bool m_wasUp = false;
    // The host process of the last connection, and the one whose session list the
    // mirrors last followed (unset before the first list).
    std::optional<qint64> m_hostPid;
    std::optional<std::optional<qint64>> m_listedPid;
    QTimer *m_graceTimer = nullptr;
    bool withinReconnectGrace() const;
    void noteHostUp();
    int m_syncGeneration = 0;
    bool m_started = false;
    quint64 m_updateObserver = 0;
    std::map<QString, std::shared_ptr<HostLimitsService>> m_limitsServices;
    QSet<const AgentTerminalView *> m_terminalUploads;

    void recordCrownRestart(const HostCrownRestartInfo &info);
    void receiveSessionAuth(const QJsonObject &payload);
    void receiveCrownRestarts(const QJsonObject &result);
};

// Ties a local tab to the session it mirrors on a host; the link is held weakly. The
// host's latest record of the session is kept whole: the sign-in fields and the worktree
// are read from it.
struct HostSessionBinding
{
    QPointer<HostProjectLink> link;
    QUuid sessionID;
    HostSessionInfo info;
    // The next local send ticket, and the host's ticket of each send it answered.
    qint64 nextTicket = 1;
    QMap<qint64, qint64> hostTickets;
};
