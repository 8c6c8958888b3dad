/*
 * Finds, creates, resumes and closes sessions, streams their terminals to attached clients and
 * tells clients what changed. An operation checks its arguments, finds its session through lookup
 * and answers at once, except that a worktree is made on the thread pool and the work then returns
 * to the main thread. Output runs from the view's tap through streamOutput to the peers in
 * m_attachments; a backlogged peer is marked in m_heldOutput until resumeOutput sends it a
 * snapshot. m_lastInfo keeps the info last announced for a session, and added, updated and removed
 * events are decided by comparing with it.
 */
#include "Host/HostRuntime.h"

#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/ShellProvider.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Watchers/ClaudeTranscriptLocator.h"
#include "Host/HostBase64.h"
#include "Host/HostProject.h"
#include "Host/HostParityState.h"
#include "Host/HostProtocol.h"
#include "Host/HostSnapshotEvent.h"
#include "Orchestration/OrchestrationServer.h"
#include "Orchestration/SpawnTool.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/RegularFile.h"
#include "Session.h"
#include "SessionManager.h"
#include "TerminalEngine.h"
#include "WorktreeManager.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QJsonArray>
#include <QPointer>
#include <QThreadPool>

#include <fcntl.h>
#include <unistd.h>

namespace {
// A value of the wrong type counts as missing, so callers handle both in one branch.
std::optional<QString> text(const QJsonObject &args, const char *key)
{
    const QJsonValue value = args.value(QLatin1String(key));
    return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
}

// For arguments where empty text means "not given": an empty "name" falls back to the role's
// default name.
std::optional<QString> nonEmptyText(const QJsonObject &args, const char *key)
{
    const std::optional<QString> value = text(args, key);
    return value && !value->isEmpty() ? value : std::nullopt;
}

std::optional<QUuid> uuidValue(const QVariant &value)
{
    return HostRuntime::notedSessionID(value);
}

// Takes only variants that hold an integer type; text, doubles and booleans give no value instead
// of being converted.
std::optional<qint64> integerValue(const QVariant &value)
{
    switch (value.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Long:
    case QMetaType::Short:
        return value.toLongLong();
    case QMetaType::ULongLong:
    case QMetaType::ULong:
        // An unsigned value above the signed maximum, such as 9223372036854775808, would turn
        // negative in the cast, so it is refused.
        return value.toULongLong() <= quint64(std::numeric_limits<qint64>::max())
                   ? std::optional<qint64>(qint64(value.toULongLong()))
                   : std::nullopt;
    default:
        return std::nullopt;
    }
}

// A conversation id as agents write them: it goes onto the agent's command line, so
// nothing that could read as an option or a path passes.
bool isConversationID(const QString &id)
{
    // The first character must be a letter or digit, which turns down "--help"; a slash is not in
    // the set, which turns down "../x".
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$"));
    return pattern.match(id).hasMatch();
}

// Whether the file, symbolic links resolved, lies inside the folder.
bool liesUnder(const QString &canonicalFile, const QString &folder)
{
    if (folder.isEmpty())
        return false;
    // Only the folder is resolved here; the caller passes a file path that is already canonical.
    // The added slash keeps "/logs-old/a" from passing as a file in "/logs". A folder that does
    // not exist resolves to empty text and contains nothing.
    const QString root = QFileInfo(folder).canonicalFilePath();
    return !root.isEmpty() && canonicalFile.startsWith(root + QLatin1Char('/'));
}

// Bytes returned when the client names no maximum: 512 KiB, counted before base64 adds about a
// third.
constexpr qint64 kTranscriptDefault = 524288;
// A larger maximum is cut to 4 MiB; the client reads on from the offset it has reached.
constexpr qint64 kTranscriptCap = 4194304;
} // namespace

// ---- Finding and creating sessions

std::optional<QUuid> HostRuntime::notedSessionID(const QVariant &value)
{
    // An id stored as QUuid is taken as it is, while text must parse to an id that is not null.
    // Other types are not converted.
    if (value.metaType() == QMetaType::fromType<QUuid>())
        return value.value<QUuid>();
    if (value.metaType() == QMetaType::fromType<QString>()) {
        const QUuid id = QUuid::fromString(value.toString());
        if (!id.isNull())
            return id;
    }
    return std::nullopt;
}

// Finds a session by the id a client sent, across all open projects. Found holds plain pointers,
// good only while the session stays open: work that runs later keeps the id and looks it up again,
// as sessionAttachOp does.
std::variant<HostRuntime::Found, HostError> HostRuntime::lookup(const QJsonValue &value) const
{
    // A value that is not text gives an empty string here and ends as a bad argument below.
    const QString sent = value.toString();
    const QUuid id = QUuid::fromString(sent);
    // The canonical 36-character form only: no braces, either case. The all-zero id is
    // well formed (it names no session).
    const bool wellFormed = sent.size() == 36 && (!id.isNull() || sent == QUuid().toString(QUuid::WithoutBraces));
    // Text of 36 characters that is no UUID parses to the null id and is refused here, as is the
    // 38-character form with braces. A proper id that no open session has gets the "no session"
    // error at the end instead.
    if (!value.isString() || !wellFormed)
        return HostError::badArgs(QStringLiteral("'session' must be a session id"));
    for (const std::shared_ptr<HostProject> &project : m_projects) {
        for (Session *session : project->sessionManager()->sessions()) {
            if (session->id() == id)
                return Found{session, project.get()};
        }
    }
    return HostError::noSession(sent);
}

// Without an id the first agent that can be crowned is taken. An id the client names is checked
// for that too, since it may be an installed agent that cannot be a crown.
std::variant<AgentRegistry::ProviderRef, HostError> HostRuntime::crownAgent(const std::optional<QString> &id) const
{
    std::optional<QString> wanted = id;
    if (!wanted) {
        const QList<AgentRegistry::ProviderRef> crownable = AgentRegistry::crownable();
        if (!crownable.isEmpty())
            wanted = crownable.first()->id();
    }
    AgentRegistry::ProviderRef agent = agentLookup ? agentLookup(wanted) : nullptr;
    if (!agent || !agent->canBeCrowned())
        return HostError::badArgs(QStringLiteral("no installed agent that can be crowned"));
    return agent;
}

// Fills the manager's options in one place for all roles. The result may be null, and each caller
// turns that into an error.
Session *HostRuntime::createIn(HostProject &project, AgentRegistry::ProviderRef agent,
                               const std::optional<QString> &name, const std::optional<QString> &worktreePath,
                               const std::optional<QString> &prompt, SessionRole role, const QStringList &launchArgs,
                               const std::optional<QString> &knownAgentSessionID,
                               const std::optional<QString> &knownTranscriptPath)
{
    SessionManager::CreateOptions options;
    options.name = name;
    options.worktreePath = worktreePath;
    options.initialPrompt = prompt;
    options.launchArgs = launchArgs;
    options.role = role;
    options.activate = false;
    options.dismissed = false;
    options.knownAgentSessionID = knownAgentSessionID;
    options.knownTranscriptPath = knownTranscriptPath;
    return project.sessionManager()->createSession(std::move(agent), options);
}

// Starts a crown that carries on an earlier conversation. All the refusals come before createIn,
// so a conversation that cannot be resumed leaves no session behind.
std::variant<HostRuntime::Created, HostError> HostRuntime::resumeCrown(HostProject &project,
                                                                      const AgentRegistry::ProviderRef &agent,
                                                                      const QString &sessionID,
                                                                      const std::optional<QString> &transcriptPath,
                                                                      const std::optional<QString> &name)
{
    if (!isConversationID(sessionID))
        return HostError::badArgs(QStringLiteral("'resume' must be a conversation id"));
    // The crown's transcript is what "session.transcript" later serves: only a file among
    // the agent's own logs is kept, never any file a client names.
    std::optional<QString> transcript;
    if (transcriptPath) {
        // Links are resolved before the folder check, so a link among the logs that points
        // elsewhere does not pass. A path that is missing or outside the log folders is dropped
        // without an error, and the resume goes on without it.
        const QString real = QFileInfo(*transcriptPath).canonicalFilePath();
        if (!real.isEmpty()
            && (liesUnder(real, agent->sessionLogRoot()) || liesUnder(real, ClaudeTranscriptLocator::projectsRoot())))
            transcript = real;
    }
    // Comes before the question about live conversations: one already open here may itself be
    // reported as live, and would then be refused instead of returned.
    for (Session *session : project.sessionManager()->sessions()) {
        if (session->role() == SessionRole::orchestrator && session->agentSessionID() == sessionID)
            return Created{session, true};
    }
    // An agent that gives no set at all does not block the resume; only a set that contains this
    // id does.
    if (const std::optional<QSet<QString>> live = agent->liveSessionIDs(); live && live->contains(sessionID)) {
        return HostError::failed(agent->displayName()
                                 + QStringLiteral(" says this session is active right now on the host. ")
                                 + QStringLiteral("Wait for it to finish, or pick a different conversation."));
    }
    // Asked before starting, so the client gets a clear reason instead of an agent that starts and
    // finds nothing to resume.
    if (!agent->hasResumableLog(sessionID, transcript.value_or(QString()), project.path(),
                                agent->sessionLogRoot())) {
        return HostError::failed(agent->displayName()
                                 + QStringLiteral(" no longer has this session — its log may have been cleared. ")
                                 + QStringLiteral("Pick a different conversation, or start a new one."));
    }
    // The conversation id goes in twice: inside the launch arguments, for the agent, and as the
    // known session id, for the manager. The transcript passed on is the resolved path, not the
    // text the client sent.
    Session *session = createIn(project, agent, name.value_or(QStringLiteral("orchestrator")), std::nullopt,
                                std::nullopt, SessionRole::orchestrator, agent->resumeArguments(sessionID),
                                sessionID, transcript.value_or(QString()));
    if (!session)
        return HostError::failed(QStringLiteral("the crown could not be started"));
    return Created{session, false};
}

namespace {
// The project a "session.create" names, opened (and listed) when it was not yet.
std::variant<HostProject *, HostError> projectOf(HostRuntime &runtime, const QJsonObject &args)
{
    const std::optional<QString> path = text(args, "project");
    if (!path)
        return HostError::badArgs(QStringLiteral("'project' is required"));
    return runtime.openProject(*path, true);
}
}

// Creates the session "session.create" asks for, according to its role. The worktree must exist
// already and is used by the plain role only. A crown that is already there is returned with
// existing set to true.
std::variant<HostRuntime::Created, HostError> HostRuntime::createSession(const QJsonObject &args,
                                                                        const std::optional<QString> &worktree)
{
    // This may open the project, save it to the list and announce it; it stays open even if a
    // check further down refuses the session.
    const std::variant<HostProject *, HostError> opened = projectOf(*this, args);
    if (const auto *error = std::get_if<HostError>(&opened))
        return *error;
    HostProject &project = *std::get<HostProject *>(opened);
    SessionManager *manager = project.sessionManager();
    // A missing role, or one that is not text, means "plain"; an unknown role is refused further
    // down.
    const QString role = text(args, "role").value_or(QStringLiteral("plain"));
    const std::optional<QString> name = nonEmptyText(args, "name");

    Session *session = nullptr;
    if (role == QLatin1String("crown")) {
        // A project gets one crown from here: a second request returns the first, whatever agent
        // or conversation it names.
        for (Session *existing : manager->sessions()) {
            if (existing->role() == SessionRole::orchestrator)
                return Created{existing, true};
        }
        const std::variant<AgentRegistry::ProviderRef, HostError> agent = crownAgent(text(args, "agent"));
        if (const auto *error = std::get_if<HostError>(&agent))
            return *error;
        // Checked before both ways of starting a crown, fresh or resumed.
        if (!OrchestrationServer::shared().socketPath())
            return HostError::failed(QStringLiteral("the orchestration socket is not up yet — try again in a moment"));
        if (const std::optional<QString> resume = nonEmptyText(args, "resume"))
            return resumeCrown(project, std::get<AgentRegistry::ProviderRef>(agent), *resume,
                               text(args, "transcript_path"), name);
        session = createIn(project, std::get<AgentRegistry::ProviderRef>(agent),
                           name.value_or(QStringLiteral("orchestrator")), std::nullopt, std::nullopt,
                           SessionRole::orchestrator);
    } else if (role == QLatin1String("duty")) {
        // This role runs on one fixed agent, so the "agent" argument is not read.
        AgentRegistry::ProviderRef claude = agentLookup ? agentLookup(QStringLiteral("claude")) : nullptr;
        if (!claude)
            return HostError::badArgs(QStringLiteral("the duty watcher needs Claude Code installed"));
        session = createIn(project, claude, name.value_or(QStringLiteral("duty")), std::nullopt, std::nullopt,
                           SessionRole::duty);
    } else if (role == QLatin1String("shell")) {
        // The provider is made on the spot, so a shell session does not depend on agentLookup or
        // on any installed agent.
        session = createIn(project, std::make_shared<ShellProvider>(), name.value_or(QStringLiteral("terminal")),
                           std::nullopt, std::nullopt, SessionRole::plain);
    } else if (role != QLatin1String("plain")) {
        return HostError::badArgs(QStringLiteral("role must be plain, crown, duty or shell"));
    } else {
        const std::optional<QString> wanted = text(args, "agent");
        // With no "agent" argument the lookup gets an empty optional and picks for itself; the
        // error text then says 'default'.
        AgentRegistry::ProviderRef agent = agentLookup ? agentLookup(wanted) : nullptr;
        if (!agent)
            return HostError::badArgs(QStringLiteral("agent '") + wanted.value_or(QStringLiteral("default"))
                                      + QStringLiteral("' is not installed on the host"));
        // A worktree asked for was made before, off this thread (sessionCreateOp).
        session = createIn(project, agent, name, worktree, nonEmptyText(args, "prompt"), SessionRole::plain);
    }
    // Reached by each role that called createIn here; resumeCrown has its own check.
    if (!session)
        return HostError::failed(QStringLiteral("the session could not be started"));
    return Created{session, false};
}

// ---- Attachments and output

void HostRuntime::attach(const std::shared_ptr<HostPeer> &client, Session *session)
{
    const AgentTerminalView *view = session->terminalView();
    if (!view)
        return;
    // On the main thread with the output tap: no chunk falls between the two.
    client->send(HostSnapshotEvent::make(session->id(), view->engine(), view->cursorHiddenByProgram()));
    // Entered after the snapshot is sent, so output events carry on from where the snapshot ends.
    // The peer's address is the key: attaching twice sends a new snapshot but does not double the
    // output.
    m_attachments[session->id()].insert(client.get(), client);
}

// Ends one client's stream of one session. The pointer serves only as a key. The inner maps are
// dropped once empty, so neither table collects entries for sessions nobody watches.
void HostRuntime::detach(const HostPeer *client, const QUuid &sessionID)
{
    const auto entry = m_attachments.find(sessionID);
    if (entry == m_attachments.end())
        return;
    entry->remove(client);
    if (entry->isEmpty())
        m_attachments.erase(entry);
    // Taking away the hold also settles a pending catch-up: resumeOutput finds no mark and sends
    // no snapshot to a client that has detached.
    const auto held = m_heldOutput.find(sessionID);
    if (held != m_heldOutput.end() && held->remove(client) && held->isEmpty())
        m_heldOutput.erase(held);
}

// Peers that are gone are skipped but not removed from the table.
QList<std::shared_ptr<HostPeer>> HostRuntime::attached(const QUuid &sessionID) const
{
    QList<std::shared_ptr<HostPeer>> live;
    for (const std::weak_ptr<HostPeer> &weak : m_attachments.value(sessionID)) {
        if (std::shared_ptr<HostPeer> client = weak.lock())
            live << client;
    }
    return live;
}

// Must run for a session before its output can reach clients; syncSessions calls it once, when it
// first meets the session.
void HostRuntime::hookOutput(Session *session)
{
    AgentTerminalView *view = session->terminalView();
    if (!view)
        return;
    // The tap may fire after the host or the session is gone, so both are held by QPointer. The id
    // is copied, as it is needed without touching the session.
    view->setOnOutputTap([self = QPointer<HostRuntime>(this), id = session->id(),
                          weakSession = QPointer<Session>(session)](const QByteArray &bytes) {
        if (self)
            self->streamOutput(id, bytes, weakSession);
    });
}

void HostRuntime::streamOutput(const QUuid &sessionID, const QByteArray &bytes, const QPointer<Session> &session)
{
    // Noted before the check for attached clients, so the parity state gets the output of sessions
    // nobody watches too.
    m_parity->noteOutput(sessionID, bytes);
    const auto entry = m_attachments.constFind(sessionID);
    if (entry == m_attachments.cend() || entry->isEmpty())
        return;
    // Encoded once and shared by all the clients in the loop.
    const QJsonObject event = HostProtocol::event(
        QStringLiteral("output"), {{QStringLiteral("session"), idText(sessionID)},
                                   {QStringLiteral("data"), HostBase64::encode(bytes)}});
    // The brackets create an empty set when there is none; the end of this method removes it again
    // if no client had to be held back.
    QSet<const HostPeer *> &held = m_heldOutput[sessionID];
    for (const std::weak_ptr<HostPeer> &weak : *entry) {
        const std::shared_ptr<HostPeer> client = weak.lock();
        // A held client must miss this chunk: the snapshot it gets later already shows the result,
        // and sending both would draw it twice.
        if (!client || held.contains(client.get()))
            continue; // gone, or waiting to catch up
        if (!client->isBacklogged()) {
            client->send(event);
            continue;
        }
        // A slow reader is neither dropped nor allowed to grow without bound: its output
        // is held back, and once it has caught up a fresh snapshot takes the place of
        // everything it missed. Others attached to the session go on as before.
        held.insert(client.get());
        // The raw pointer is only a key to find the marks again and is not dereferenced; the weak
        // pointer tells whether the client still lives.
        client->whenCaughtUp([self = QPointer<HostRuntime>(this), weak, key = client.get(), sessionID, session] {
            if (self)
                self->resumeOutput(weak, key, sessionID, session);
        });
    }
    if (held.isEmpty())
        m_heldOutput.remove(sessionID);
}

// Runs once a held client has caught up. The mark is taken off first, whatever follows, so later
// chunks go to the client directly again.
void HostRuntime::resumeOutput(const std::weak_ptr<HostPeer> &weak, const HostPeer *key, const QUuid &sessionID,
                               const QPointer<Session> &session)
{
    const auto held = m_heldOutput.find(sessionID);
    // No mark means the client detached or the session was forgotten in the meantime, and there is
    // nothing to make up for.
    if (held == m_heldOutput.end() || !held->remove(key))
        return;
    if (held->isEmpty())
        m_heldOutput.erase(held);
    const std::shared_ptr<HostPeer> client = weak.lock();
    // The client, the session and the attachment may each have ended during the wait, and a
    // snapshot is sent only if all three remain.
    const auto attachedClients = m_attachments.constFind(sessionID);
    if (!client || !session || attachedClients == m_attachments.cend() || !attachedClients->contains(key))
        return;
    // Taken from the terminal as it is now, so it covers all the output held back, and the next
    // chunk follows on from it.
    if (const AgentTerminalView *view = session->terminalView())
        client->send(HostSnapshotEvent::make(session->id(), view->engine(), view->cursorHiddenByProgram()));
}

// ---- Keeping clients in step

SessionManager *HostRuntime::owns(const void *object) const
{
    for (const std::shared_ptr<HostProject> &project : m_projects) {
        SessionManager *manager = project->sessionManager();
        // The sender may be given as the manager or as its SessionOwner base, and the two
        // addresses can differ for one object, so both are compared.
        if (object == manager || object == static_cast<const SessionOwner *>(manager))
            return manager;
    }
    return nullptr;
}

QString HostRuntime::projectPath(const SessionManager *manager) const
{
    for (const std::shared_ptr<HostProject> &project : m_projects) {
        if (project->sessionManager() == manager)
            return project->path();
    }
    // Only for a manager that belongs to none of the open projects.
    return manager->projectDir().value_or(QString());
}

// Drops everything kept for one session and sends no event; callers announce the loss themselves.
// A catch-up still pending does no harm, since resumeOutput finds its mark gone.
void HostRuntime::forgetSession(const QUuid &sessionID)
{
    m_lastInfo.remove(sessionID);
    m_attachments.remove(sessionID);
    m_heldOutput.remove(sessionID);
    m_parity->forget(sessionID);
}

// Compares the manager's sessions with those already announced for its project: removals go out
// first, then an update or an addition for each session present. Running it again with nothing
// changed sends nothing.
void HostRuntime::syncSessions(SessionManager *manager)
{
    const QString path = projectPath(manager);
    QSet<QUuid> current;
    for (const Session *session : manager->sessions())
        current.insert(session->id());
    // Collected first, because forgetSession removes entries from m_lastInfo, which this loop is
    // walking.
    QList<QUuid> gone;
    for (auto it = m_lastInfo.cbegin(); it != m_lastInfo.cend(); ++it) {
        // m_lastInfo covers all projects, so the recorded path keeps the sessions of other
        // projects from being taken for closed ones.
        if (it->value(QStringLiteral("project")).toString() == path && !current.contains(it.key()))
            gone << it.key();
    }
    for (const QUuid &id : gone) {
        forgetSession(id);
        broadcast(HostProtocol::event(QStringLiteral("session.removed"),
                                      {{QStringLiteral("session"), idText(id)}, {QStringLiteral("project"), path}}));
    }
    for (Session *session : manager->sessions()) {
        if (m_lastInfo.contains(session->id())) {
            emitUpdateIfChanged(session);
            continue;
        }
        // Only for a session met for the first time; the info is recorded before the event, so
        // later updates are compared with what the clients were told.
        hookOutput(session);
        const QJsonObject info = sessionInfo(*session, path);
        m_lastInfo.insert(session->id(), info);
        broadcast(HostProtocol::event(QStringLiteral("session.added"), {{QStringLiteral("session"), info}}));
    }
}

// Sends "session.updated" only when the info differs from what was last announced, so
// notifications that change nothing a client can see cost no traffic.
void HostRuntime::emitUpdateIfChanged(Session *session)
{
    const auto *manager = qobject_cast<const SessionManager *>(session->manager());
    if (!manager)
        return;
    const auto last = m_lastInfo.find(session->id());
    // A session not yet announced gets no update: syncSessions will send its "session.added" with
    // the full info.
    if (last == m_lastInfo.end())
        return;
    const QJsonObject info = sessionInfo(*session, projectPath(manager));
    if (info == *last)
        return;
    *last = info;
    broadcast(HostProtocol::event(QStringLiteral("session.updated"), {{QStringLiteral("session"), info}}));
}

// Turns the notifications of sessions into events for clients. The observers name no sender, so
// each one asks owns whether the object is one of this host's managers and ignores the rest.
void HostRuntime::observe()
{
    NotificationCenter &center = NotificationCenter::defaultCenter();
    const QPointer<HostRuntime> self(this);
    center.addObserver(Session::sessionListDidChange, nullptr, this, [self](const Notification &note) {
        if (SessionManager *manager = self ? self->owns(note.object) : nullptr)
            self->syncSessions(manager);
    });
    // Serves both state and usage changes. With an id that names a session only that one is
    // compared; with no id, or an unknown one, all the manager's sessions are, and the unchanged
    // ones send nothing.
    const auto update = [self](const Notification &note) {
        SessionManager *manager = self ? self->owns(note.object) : nullptr;
        if (!manager)
            return;
        if (const std::optional<QUuid> id = uuidValue(note.userInfo.value(Session::sessionIDKey))) {
            if (Session *session = manager->sessionWithId(*id)) {
                self->emitUpdateIfChanged(session);
                return;
            }
        }
        for (Session *session : manager->sessions())
            self->emitUpdateIfChanged(session);
    };
    center.addObserver(Session::sessionStateDidChange, nullptr, this, update);
    center.addObserver(Session::sessionUsageDidChange, nullptr, this, update);
    center.addObserver(Session::sessionSendDidFail, nullptr, this, [self](const Notification &note) {
        if (!self || !self->owns(note.object))
            return;
        const std::optional<QUuid> id = uuidValue(note.userInfo.value(Session::sessionIDKey));
        if (!id)
            return;
        QJsonObject payload{{QStringLiteral("session"), idText(*id)}};
        // Lets a client match the failure with the ticket in the answer to its send; left out when
        // the notification carries no integer.
        if (const std::optional<qint64> ticket = integerValue(note.userInfo.value(Session::ticketKey)))
            payload.insert(QStringLiteral("ticket"), *ticket);
        self->broadcast(HostProtocol::event(QStringLiteral("session.send_failed"), payload));
    });
    center.addObserver(Session::orchestratorNoticeDidFire, nullptr, this, [self](const Notification &note) {
        SessionManager *manager = self ? self->owns(note.object) : nullptr;
        if (!manager)
            return;
        const std::optional<QUuid> id = uuidValue(note.userInfo.value(QStringLiteral("sessionID")));
        if (!id)
            return;
        // Missing or of another type gives empty text, so "kind" and "delivered_to" are present in
        // each notice, while "crown", "exit_code" and "name" appear only when known.
        const auto string = [&note](const char *key) {
            const QVariant value = note.userInfo.value(QLatin1String(key));
            return value.metaType() == QMetaType::fromType<QString>() ? value.toString() : QString();
        };
        QJsonObject payload{{QStringLiteral("session"), idText(*id)},
                            {QStringLiteral("kind"), string("event")},
                            {QStringLiteral("delivered_to"), string("deliveredTo")}};
        if (const std::optional<QUuid> crown = uuidValue(note.userInfo.value(QStringLiteral("crownID"))))
            payload.insert(QStringLiteral("crown"), idText(*crown));
        const std::optional<qint64> code = integerValue(note.userInfo.value(QStringLiteral("exitCode")));
        // A code that does not fit 32 bits is left out, not cut down to a wrong number.
        if (code && *code >= std::numeric_limits<qint32>::min() && *code <= std::numeric_limits<qint32>::max())
            payload.insert(QStringLiteral("exit_code"), *code);
        // The session may already be gone from the manager; the notice then goes out without a
        // name.
        if (const Session *session = manager->sessionWithId(*id))
            payload.insert(QStringLiteral("name"), session->name());
        self->broadcast(HostProtocol::event(QStringLiteral("orchestrator.notice"), payload));
    });
}

// ---- The session operations

HostAnswer HostRuntime::sessionsListOp(const QJsonObject &args)
{
    // A "project" that is missing or not text means no filter. One that names no open project
    // gives an empty list, not an error. Normalizing lets "~/app/" match the open project's path.
    const std::optional<QString> filter =
        args.value(QStringLiteral("project")).isString()
            ? std::optional<QString>(normalizedProjectPath(args.value(QStringLiteral("project")).toString()))
            : std::nullopt;
    QJsonArray sessions;
    for (const std::shared_ptr<HostProject> &project : m_projects) {
        if (filter && project->path() != *filter)
            continue;
        for (const Session *session : project->sessionManager()->sessions())
            sessions << sessionInfo(*session, project->path());
    }
    return QJsonObject{{QStringLiteral("sessions"), sessions}};
}

// Called on a pool thread, so it works only from its arguments and the worktree manager and
// touches none of the host's project or session tables.
std::variant<QString, HostError> HostRuntime::makeWorktree(const QString &projectPath, const QString &branch)
{
    const std::optional<QString> root = WorktreeManager::resolveRepoRoot(projectPath);
    if (!root)
        return HostError::badArgs(projectPath + QStringLiteral(" is not a git repository"));
    const WorktreeManager::Creation made = WorktreeManager::shared().createWorktree(branch, std::nullopt, *root);
    if (made.error)
        return HostError::failed(QStringLiteral("could not create worktree: ") + made.error->localizedDescription());
    return made.path;
}

// Answers at once when no worktree is needed. Otherwise the answer is deferred: git runs on the
// pool, and the session is created back on the main thread with the finished path.
HostAnswer HostRuntime::sessionCreateOp(const QJsonObject &args)
{
    const std::optional<QString> branch = SpawnTool::sanitizeBranch(text(args, "worktree_branch"));
    // Other roles ignore the branch, as does a request whose branch name leaves nothing after
    // sanitizing.
    if (branch && text(args, "role").value_or(QStringLiteral("plain")) == QLatin1String("plain")) {
        // Git makes the worktree, which may take seconds: on the thread pool, so the host
        // goes on serving meanwhile. What can be refused without git is refused first.
        const std::variant<HostProject *, HostError> opened = projectOf(*this, args);
        if (const auto *error = std::get_if<HostError>(&opened))
            return *error;
        const QString projectPath = std::get<HostProject *>(opened)->path();
        const std::optional<QString> wanted = text(args, "agent");
        // createSession looks the agent up again later; asked here as well, a missing agent is
        // refused before a worktree is made for nothing.
        if (!agentLookup || !agentLookup(wanted))
            return HostError::badArgs(QStringLiteral("agent '") + wanted.value_or(QStringLiteral("default"))
                                      + QStringLiteral("' is not installed on the host"));
        // Carried along through the pool but tested only back on the main thread, where the host
        // could have been destroyed in the meantime.
        QPointer<HostRuntime> self(this);
        return DeferredResponse{[self, args, projectPath, branch = *branch](DeferredResponse::Completion done) {
            // The arguments are copied into each closure, since the request that brought them has
            // returned long before git is done.
            QThreadPool::globalInstance()->start([self, args, projectPath, branch, done] {
                const std::variant<QString, HostError> made = makeWorktree(projectPath, branch);
                // Projects, sessions and clients belong to the main thread, so everything after
                // git goes back there.
                MainQueue::async([self, args, projectPath, made, done] {
                    if (const auto *error = std::get_if<HostError>(&made))
                        done(*error);
                    else if (!self)
                        done(HostError::failed(QStringLiteral("the host is stopping")));
                    else if (!self->project(projectPath))
                        // Closed while git worked: opening it again here would undo the
                        // owner's close and start an agent in a project nobody has open.
                        done(HostError::noProject(projectPath));
                    else
                        done(self->createdAnswer(self->createSession(args, std::get<QString>(made))));
                });
            });
        }};
    }
    // The outcome type is narrower than HostAnswer, so its content, answer or error, is moved over
    // by a visit.
    return std::visit([](const auto &value) -> HostAnswer { return value; }, createdAnswer(createSession(args)));
}

// Shared by the direct and the deferred way of creating, so clients get the same answer from both.
// "existing" tells them that a crown was found and not started.
DeferredResponse::Outcome HostRuntime::createdAnswer(const std::variant<Created, HostError> &created) const
{
    if (const auto *error = std::get_if<HostError>(&created))
        return *error;
    const Created &made = std::get<Created>(created);
    const auto *manager = qobject_cast<const SessionManager *>(made.session->manager());
    const QString project = manager ? manager->projectDir().value_or(QString()) : QString();
    return QJsonObject{{QStringLiteral("session"), sessionInfo(*made.session, project)},
                       {QStringLiteral("existing"), made.existing}};
}

HostAnswer HostRuntime::sessionCloseOp(const QJsonObject &args)
{
    const std::variant<Found, HostError> found = lookup(args.value(QStringLiteral("session")));
    if (const auto *error = std::get_if<HostError>(&found))
        return *error;
    SessionManager *manager = std::get<Found>(found).project->sessionManager();
    const QUuid id = std::get<Found>(found).session->id();
    const QList<Session *> &sessions = manager->sessions();
    // closeSession wants an index, so the id found by lookup is searched for in the manager's
    // list. The loop must stop after closing, as the list it walks is the manager's own and has
    // just changed.
    for (qsizetype index = 0; index < sessions.size(); ++index) {
        if (sessions.at(index)->id() == id) {
            manager->closeSession(index);
            break;
        }
    }
    return QJsonObject{{QStringLiteral("closed"), true}};
}

HostAnswer HostRuntime::sessionAttachOp(const QJsonObject &args, const std::shared_ptr<HostPeer> &client)
{
    // An unknown session is refused in the reply itself; the attachment follows in a later turn of
    // the main queue.
    const std::variant<Found, HostError> found = lookup(args.value(QStringLiteral("session")));
    if (const auto *error = std::get_if<HostError>(&found))
        return *error;
    // After the reply of this request: the client hears "attached" before anything of
    // the session's terminal.
    MainQueue::async([self = QPointer<HostRuntime>(this), weak = std::weak_ptr<HostPeer>(client),
                      id = std::get<Found>(found).session->id()] {
        // Only weak references wait in the queue, so a client that hangs up before its turn is not
        // kept alive by it.
        const std::shared_ptr<HostPeer> peer = weak.lock();
        if (!self || !peer)
            return;
        // Found again: a session closed since the reply (by another client, or a request
        // right behind this one) was announced as removed, and a snapshot of it now would
        // reach the client after that, with an attachment nothing would ever end.
        const std::variant<Found, HostError> again = self->lookup(idText(id));
        if (const auto *open = std::get_if<Found>(&again))
            self->attach(peer, open->session);
    });
    return QJsonObject{{QStringLiteral("attached"), true}};
}

// Detaching a client that was not attached succeeds as well; only an unknown session is an error.
HostAnswer HostRuntime::sessionDetachOp(const QJsonObject &args, const std::shared_ptr<HostPeer> &client)
{
    const std::variant<Found, HostError> found = lookup(args.value(QStringLiteral("session")));
    if (const auto *error = std::get_if<HostError>(&found))
        return *error;
    detach(client.get(), std::get<Found>(found).session->id());
    return QJsonObject{{QStringLiteral("detached"), true}};
}

HostAnswer HostRuntime::sessionInputOp(const QJsonObject &args)
{
    const std::variant<Found, HostError> found = lookup(args.value(QStringLiteral("session")));
    if (const auto *error = std::get_if<HostError>(&found))
        return *error;
    Session *session = std::get<Found>(found).session;
    const QJsonValue data = args.value(QStringLiteral("data"));
    // Text that is not valid base64 and a value that is not text end in the same error below.
    const std::optional<QByteArray> bytes = data.isString() ? HostBase64::decode(data.toString()) : std::nullopt;
    if (!bytes)
        return HostError::badArgs(QStringLiteral("'data' must be base64"));
    AgentTerminalView *view = session->terminalView();
    // For agents the exited state refuses input; a shell session passes in that state as long as
    // it has a view.
    if (!view || (session->state() == SessionState::exited && session->agent().id() != QLatin1String("shell")))
        return HostError::failed(QStringLiteral("the session's process has exited"));
    // Empty data is a valid request: nothing reaches the view and the answer says 0 bytes were
    // written.
    if (!bytes->isEmpty())
        view->sendViewInput(*bytes);
    return QJsonObject{{QStringLiteral("written"), bytes->size()}};
}

HostAnswer HostRuntime::sessionSendOp(const QJsonObject &args)
{
    const std::variant<Found, HostError> found = lookup(args.value(QStringLiteral("session")));
    if (const auto *error = std::get_if<HostError>(&found))
        return *error;
    const std::optional<QString> message = text(args, "text");
    // Only missing text is refused; an empty string goes through to the session.
    if (!message)
        return HostError::badArgs(QStringLiteral("'text' is required"));
    // Submitting is the default: a missing "submit", or one that is not a boolean, counts as true.
    const QJsonValue submit = args.value(QStringLiteral("submit"));
    const Session::SendReceipt receipt =
        std::get<Found>(found).session->sendText(*message, submit.isBool() ? submit.toBool() : true);
    return QJsonObject{{QStringLiteral("ticket"), receipt.ticket}, {QStringLiteral("held"), receipt.held}};
}

HostAnswer HostRuntime::sessionResizeOp(const QJsonObject &args)
{
    const std::variant<Found, HostError> found = lookup(args.value(QStringLiteral("session")));
    if (const auto *error = std::get_if<HostError>(&found))
        return *error;
    const std::optional<qint64> cols = HostProtocol::integer(args.value(QStringLiteral("cols")));
    const std::optional<qint64> rows = HostProtocol::integer(args.value(QStringLiteral("rows")));
    if (!cols || !rows)
        return HostError::badArgs(QStringLiteral("'cols' and 'rows' are required"));
    AgentTerminalView *view = std::get<Found>(found).session->terminalView();
    // Without a view there is nothing to resize, and the requested numbers are sent back
    // unchanged.
    if (!view)
        return QJsonObject{{QStringLiteral("cols"), *cols}, {QStringLiteral("rows"), *rows}};
    // The view keeps its own limits; numbers past int are brought to them first.
    const auto clampInt = [](qint64 value) { return int(qBound(qint64(-1), value, qint64(1000000))); };
    // Cast straight to int, 5000000000 columns would wrap to 705032704; here it becomes 1000000,
    // and -7 becomes -1.
    view->resizeHeadless(clampInt(*cols), clampInt(*rows));
    // Reports the size the terminal ended up with, which may differ from the one asked for.
    return QJsonObject{{QStringLiteral("cols"), view->engine().columns()},
                       {QStringLiteral("rows"), view->engine().rows()}};
}

HostAnswer HostRuntime::sessionTranscriptOp(const QJsonObject &args)
{
    const std::variant<Found, HostError> found = lookup(args.value(QStringLiteral("session")));
    if (const auto *error = std::get_if<HostError>(&found))
        return *error;
    // A missing offset reads from the start. Only the upper end of the maximum is limited here;
    // zero and negative values pass on to transcriptSlice, which reads nothing for them.
    const qint64 offset = HostProtocol::integer(args.value(QStringLiteral("offset"))).value_or(0);
    const qint64 max =
        qMin(HostProtocol::integer(args.value(QStringLiteral("max"))).value_or(kTranscriptDefault), kTranscriptCap);
    return transcriptSlice(*std::get<Found>(found).session, offset, max);
}

// Returns one slice of the transcript, so a client reads a long one in steps, each from the last
// offset plus the bytes received, until "eof" is true.
HostAnswer HostRuntime::transcriptSlice(const Session &session, qint64 offset, qint64 max)
{
    const std::optional<QString> path = session.agentTranscriptPath();
    // A session without a transcript is not an error: the client gets a null path, no data and
    // "eof" at once.
    if (!path) {
        return QJsonObject{{QStringLiteral("path"), QJsonValue::Null}, {QStringLiteral("size"), 0},
                           {QStringLiteral("offset"), 0},                {QStringLiteral("data"), QString()},
                           {QStringLiteral("eof"), true}};
    }
    // The agent's own folder holds the transcript, so a worker may have put a FIFO there
    // (whose open would hold the main thread, and every client with it, until a writer
    // came) or a device that reads without end: only a regular file is read.
    const RegularFile::Opened opened = RegularFile::open(*path, O_RDONLY, 0600, RegularFile::Links::follow);
    QFile file;
    if (!opened.isOpen() || !file.open(opened.fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        // Once QFile has opened the descriptor it closes it itself; when that open fails the
        // descriptor is still ours and would leak.
        if (opened.isOpen())
            ::close(opened.fd);
        return HostError::failed(QStringLiteral("cannot read ") + *path);
    }
    const qint64 size = qMax<qint64>(0, file.size());
    // A negative offset starts at 0 and one past the end moves back to the end, where nothing is
    // left to read. The answer carries the offset really used, not the one asked for.
    const qint64 start = offset < 0 ? 0 : qMin(offset, size);
    QByteArray bytes;
    // A zero or negative maximum reads nothing; the reply stays well formed.
    if (max > 0 && file.seek(start))
        bytes = file.read(max);
    file.close();
    // With 1000 bytes, offset 900 and a maximum of 200, 100 bytes come back and "eof" is true;
    // offset 0 with a maximum of 400 gives "eof" false. The size was taken before the read, so a
    // log that is still growing may have more by the next request.
    return QJsonObject{{QStringLiteral("path"), *path},
                       {QStringLiteral("size"), size},
                       {QStringLiteral("offset"), start},
                       {QStringLiteral("data"), HostBase64::encode(bytes)},
                       {QStringLiteral("eof"), start + bytes.size() >= size}};
}
