// The link's sync with the host and its mirrored sessions: the resync chain that runs
// every time the client comes up, the host's events, and the traffic of each mirror's
// terminal (snapshots and output in; keys, resizes, sends and visibility out). Main
// thread only; a generation number keeps answers of an older sync out.

#include "Remote/HostProjectLink.h"

#include "Host/HostProtocol.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Providers/ShellProvider.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Terminal/NullStateMonitor.h"
#include "BuildIdentity.h"
#include "Host/HostBase64.h"
#include "Platform/NotificationCenter.h"
#include "Session.h"
#include "SessionManager.h"
#include "TerminalEngine.h"

#include <QJsonArray>

namespace {
const QString updateStateDidChange = QStringLiteral("QRVNHostUpdateStateDidChange");

// More lenient than the id check in HostSessionInfo::fromJson: any spelling QUuid can read is
// taken, braces included. Unreadable text gives the null id, which is turned into no id.
std::optional<QUuid> eventUUID(const QJsonObject &event, const char *key)
{
    const QJsonValue value = event.value(QLatin1String(key));
    if (!value.isString())
        return std::nullopt;
    const QUuid id = QUuid::fromString(value.toString());
    return id.isNull() ? std::nullopt : std::optional<QUuid>(id);
}

QJsonObject sessionParams(const QUuid &id)
{
    return QJsonObject{{QStringLiteral("session"), HostSessionInfo::wireID(id)}};
}
}

// A link that was stopped has already set the handle to zero, so the observer isn't removed twice.
HostProjectLink::~HostProjectLink()
{
    if (m_updateObserver)
        NotificationCenter::defaultCenter().removeObserver(m_updateObserver);
}

// For messages whose outcome nobody waits for: the reply is dropped, errors too, and without a
// client nothing is sent. Use ask where a failure matters.
void HostProjectLink::tell(const QString &method, const QJsonObject &params)
{
    if (m_client)
        m_client->request(method, params, std::nullopt, [](const HostClient::Reply &) {});
}

void HostProjectLink::start()
{
    // A second call would connect the client's signals again, and each event would then be handled
    // twice.
    if (m_started)
        return;
    m_started = true;
    QPointer<HostProjectLink> self(this);
    m_updateObserver = NotificationCenter::defaultCenter().addObserver(
        updateStateDidChange, nullptr, nullptr, [self](const Notification &note) {
            // The observer can be called for any host; only a notice whose hostID is this link's
            // own host leads to changed().
            if (!self || !self->m_remote)
                return;
            const QVariant host = note.userInfo.value(QStringLiteral("hostID"));
            if (host.canConvert<QUuid>() && host.toUuid() == self->m_remote->hostID)
                Q_EMIT self->changed();
        });
    if (!m_client)
        return;
    // Connected before the state is read, so that a change brought about by connect() below is
    // heard.
    connect(m_client, &HostClient::eventReceived, this, &HostProjectLink::receiveEvent);
    connect(m_client, &HostClient::stateChanged, this, &HostProjectLink::clientStateChanged);
    // A client that is already up won't announce it again, so the first sync starts here.
    // Otherwise clientStateChanged starts it once the connection stands.
    if (m_client->state() == HostClient::State::connected) {
        noteHostUp();
        resync();
    } else {
        m_client->connect();
    }
}

void HostProjectLink::noteHostUp()
{
    // The process id lets reconcile tell a restarted host from a dropped connection. Without a
    // hello it is unknown.
    m_hostPid = m_client && m_client->hello() ? std::optional<qint64>(m_client->hello()->pid) : std::nullopt;
    m_wasUp = true;
    // Ends the outage, so that the next loss starts its own clock in clientStateChanged.
    m_lostSince.invalidate();
}

void HostProjectLink::stop()
{
    // The handle becomes zero in the same step, which keeps the destructor from removing the
    // observer again.
    if (m_updateObserver)
        NotificationCenter::defaultCenter().removeObserver(std::exchange(m_updateObserver, 0));
    // Allows a later start() to connect everything anew. The mirrors stay with the manager; stop()
    // closes no tab.
    m_started = false;
    if (!m_client)
        return;
    disconnect(m_client, &HostClient::eventReceived, this, &HostProjectLink::receiveEvent);
    disconnect(m_client, &HostClient::stateChanged, this, &HostProjectLink::clientStateChanged);
    if (m_client->state() != HostClient::State::connected)
        return;
    for (Session *session : mirrors())
        tell(QStringLiteral("session.detach"), sessionParams(session->id()));
}

bool HostProjectLink::hostBuildDiffers() const
{
    if (!m_client || m_client->state() != HostClient::State::connected || !m_client->hello())
        return false;
    const QString ours = BuildIdentity::current().fingerprint();
    // Without a fingerprint of our own there is nothing to compare, and that isn't reported as a
    // difference. A relation of unknown ends the same way, in the default branch below.
    if (ours.isEmpty())
        return false;
    switch (BuildIdentity::relation(m_client->hello()->fingerprint, ours)) {
    case BuildIdentity::Relation::olderHost:
    case BuildIdentity::Relation::newerHost:
    case BuildIdentity::Relation::different:
        return true;
    default:
        return false;
    }
}

void HostProjectLink::clientStateChanged()
{
    if (!m_client)
        return;
    if (m_client->state() == HostClient::State::connected) {
        // The banner reads the build relation of the hello this connection began with.
        std::optional<BuildRelation> relation;
        // The relation stays empty when the hello or our own fingerprint is missing or the two
        // can't be compared, so "unknown" isn't mistaken for "different".
        if (m_client->hello() && !BuildIdentity::current().fingerprint().isEmpty()) {
            switch (BuildIdentity::relation(m_client->hello()->fingerprint, BuildIdentity::current().fingerprint())) {
            case BuildIdentity::Relation::same:
                relation = BuildRelation::same;
                break;
            case BuildIdentity::Relation::olderHost:
                relation = BuildRelation::older;
                break;
            case BuildIdentity::Relation::newerHost:
                relation = BuildRelation::newer;
                break;
            case BuildIdentity::Relation::different:
                relation = BuildRelation::different;
                break;
            case BuildIdentity::Relation::unknown:
                break;
            }
        }
        m_buildRelation = relation;
        noteHostUp();
        resync();
    } else {
        // Runs once per outage: further state changes while the host is away find m_lostSince
        // valid and don't restart the clock. A link that has not been up yet gets no grace period.
        if (m_wasUp && !m_lostSince.isValid()) {
            m_lostSince.start();
            if (!m_graceTimer) {
                m_graceTimer = new QTimer(this);
                m_graceTimer->setSingleShot(true);
                connect(m_graceTimer, &QTimer::timeout, this, &HostProjectLink::changed);
            }
            // The 50 ms extra make changed() fire when the grace period is already over, not right
            // on its edge.
            m_graceTimer->start(reconnectGraceMs + 50);
        }
        m_synced = false;
        // Answers still on their way for the broken sync carry the old number and are ignored when
        // they come.
        ++m_syncGeneration;
        workspace()->connectionLost();
    }
    redrawTabs();
    Q_EMIT changed();
}

// The chain is project.open, then sessions.list, then, from sessionsListed, attaching and the
// listing of decisions. Each answer checks its generation: if this run is number 5 and the
// connection drops, the counter goes to 6 and an answer carrying 5 returns at once.
void HostProjectLink::resync()
{
    const int generation = ++m_syncGeneration;
    m_synced = false;
    m_projectError.reset();
    // Attachments belong to the connection that was lost. If the ids stayed, attach() would take
    // the sessions for attached and they would get no output.
    m_attached.clear();
    // Lets the next outage show its message once more in each terminal.
    m_refusedInput.clear();
    const QString path = m_remote ? m_remote->path : QString();
    ask(QStringLiteral("project.open"), QJsonObject{{QStringLiteral("path"), path}},
        [this, generation, path](const HostClient::Reply &reply) {
            if (generation != m_syncGeneration)
                return;
            if (reply.error) {
                // Being offline is the connection's condition and not the project's, so it isn't
                // kept as a project error.
                if (reply.error->kind != HostClient::RequestError::Kind::offline)
                    m_projectError = reply.error->localizedDescription();
                Q_EMIT changed();
                return;
            }
            const QJsonValue hostPath = reply.result.value_or(QJsonValue())
                                            .toObject()
                                            .value(QStringLiteral("project"))
                                            .toObject()
                                            .value(QStringLiteral("path"));
            // The host's spelling of the path wins, since sessions, decisions and events are
            // matched against it by exact comparison. The path we sent stands in if the answer has
            // none.
            m_hostPath = hostPath.isString() ? hostPath.toString() : path;
            const QString project = *m_hostPath;
            ask(QStringLiteral("sessions.list"), QJsonObject{{QStringLiteral("project"), project}},
                [this, generation, project](const HostClient::Reply &listed) {
                    sessionsListed(generation, project, listed);
                });
        });
}

void HostProjectLink::sessionsListed(int generation, const QString &project, const HostClient::Reply &reply)
{
    // After a failed listing nothing is reconciled and m_synced stays false: the mirrors are kept,
    // not taken for ended.
    if (generation != m_syncGeneration || reply.error)
        return;
    QList<HostSessionInfo> records;
    const QJsonValue sessions = reply.result.value_or(QJsonValue()).toObject().value(QStringLiteral("sessions"));
    for (const QJsonValue &value : sessions.toArray()) {
        const std::optional<HostSessionInfo> info = HostSessionInfo::fromJson(value);
        if (info && info->project == project)
            records << *info;
    }
    // Must come before the attach loop below, which would otherwise miss new sessions and ask for
    // some that are gone.
    reconcile(records);
    // From here on receiveEvent accepts added, updated and removed sessions.
    m_synced = true;
    for (Session *session : mirrors()) {
        // A shell that is being re-created still carries its old id, which the host no longer
        // lists.
        if (!m_reattaching.contains(session->id()))
            attach(session);
    }
    // Asked without a project; receiveDecisionList picks out the ones that are ours.
    ask(QStringLiteral("decisions.list"), QJsonObject(), [this, generation](const HostClient::Reply &listed) {
        if (generation != m_syncGeneration || listed.error)
            return;
        receiveDecisionList(listed.result.value_or(QJsonValue()).toObject());
    });
    workspace()->resynced();
    // The meters follow the host's accounts from each sync on; events keep them current.
    syncParity(generation);
    redrawTabs();
    Q_EMIT changed();
}

// Worked out from the manager's sessions at every call, so there is no second list to keep in
// step. The result is a copy, which lets callers close sessions while they loop over it.
QList<Session *> HostProjectLink::mirrors() const
{
    QList<Session *> list;
    if (SessionManager *manager = m_manager.data()) {
        for (Session *session : manager->sessions()) {
            const std::optional<HostSessionBinding> binding = session->hostBinding();
            if (binding && binding->link.data() == this)
                list << session;
        }
    }
    return list;
}

// Finds this link's mirrors only. A local session, or another link's mirror, with the same id
// gives null.
Session *HostProjectLink::mirrored(const QUuid &id) const
{
    for (Session *session : mirrors()) {
        if (session->id() == id)
            return session;
    }
    return nullptr;
}

// Brings the tabs in line with the host's full list: mirrors missing from it are ended or, for
// shells, re-created, and then each listed session is updated or gets a new mirror.
void HostProjectLink::reconcile(const QList<HostSessionInfo> &records)
{
    SessionManager *manager = m_manager.data();
    if (!manager)
        return;
    QSet<QUuid> ids;
    for (const HostSessionInfo &info : records)
        ids.insert(info.id);
    // Another host process than the one whose list the mirrors last followed: the host
    // restarted meanwhile, also when the link dropped again before its list came.
    const bool restarted = m_listedPid && *m_listedPid != m_hostPid;
    // Stored right after the comparison, so one restart counts once: after a list from process
    // 100, one from 200 is a restart and the next from 200 is not. The first list is none, as
    // nothing was stored before it.
    m_listedPid = m_hostPid;
    for (Session *session : mirrors()) {
        if (ids.contains(session->id())) {
            // The host lists the session after all, so the postponed re-creation is no longer
            // wanted.
            m_reattachDue.remove(session->id());
            continue;
        }
        // The answer to its session.create decides what becomes of this tab; ending it here would
        // lose its place.
        if (m_reattaching.contains(session->id()))
            continue;
        const std::optional<HostSessionBinding> binding = session->hostBinding();
        // A host that restarted lost its shells' sessions but not their tmux sessions; a
        // shell missing from the list of the same host process was closed there.
        if ((restarted || m_reattachDue.contains(session->id())) && binding
            && binding->info.agent == QLatin1String("shell"))
            reattachShell(session);
        else
            endMirrored(session->id());
    }
    // An id held by a session that isn't our mirror is passed over, so that no two sessions share
    // an id.
    for (const HostSessionInfo &info : records) {
        if (Session *session = mirrored(info.id))
            apply(info, session, false);
        else if (!manager->sessionWithId(info.id))
            createMirror(info);
    }
}

// Returns null without a manager, or when the id belongs to a session that isn't this link's
// mirror. Callers must check for it.
Session *HostProjectLink::upsert(const HostSessionInfo &info, bool activate)
{
    SessionManager *manager = m_manager.data();
    if (!manager)
        return nullptr;
    if (Session *session = mirrored(info.id)) {
        apply(info, session, false);
        if (activate)
            manager->switchTo(manager->sessions().indexOf(session));
        return session;
    }
    if (manager->sessionWithId(info.id))
        return nullptr;
    Session *session = createMirror(info);
    if (activate)
        manager->switchTo(manager->sessions().indexOf(session));
    // Before the sync is done nothing is attached here; sessionsListed does it for all mirrors at
    // once.
    if (m_synced)
        attach(session);
    return session;
}

// Builds a tab whose process runs elsewhere: the monitor is a null one, since the state comes from
// the host through apply(), and the view's input, size and visibility go out through the closures
// set below.
Session *HostProjectLink::createMirror(const HostSessionInfo &info)
{
    SessionManager *manager = m_manager.data();
    // A shell is no registered agent; an agent id nobody here knows gets the default one.
    AgentRegistry::ProviderRef provider = info.agent == QLatin1String("shell")
                                            ? AgentRegistry::ProviderRef(std::make_shared<ShellProvider>())
                                            : AgentRegistry::provider(info.agent);
    auto *session = new Session(info.name, std::nullopt, provider, info.id, std::make_unique<NullStateMonitor>());
    session->setManager(manager);
    HostSessionBinding binding;
    binding.link = this;
    binding.sessionID = info.id;
    binding.info = info;
    // The binding must be on the session before the closures run, because they look the link up
    // there.
    session->setHostBinding(binding);
    session->setRole(HostSessionInfo::localRole(info.role));

    auto view = std::make_unique<AgentTerminalView>();
    view->setInputTraceLabel(info.name + QLatin1Char('@') + m_hostName);
    // A worker runs in the host's sandbox; its output must not set the clipboard here.
    view->engine().setClipboardWritable(info.role != HostSessionInfo::Role::worker);
    // The closures reach the link through the session's binding, so a mirror whose
    // window let go of its link does nothing.
    QPointer<Session> weakSession(session);
    auto linkOf = [weakSession]() -> HostProjectLink * {
        if (!weakSession)
            return nullptr;
        const std::optional<HostSessionBinding> bound = weakSession->hostBinding();
        return bound ? bound->link.data() : nullptr;
    };
    const QUuid id = info.id;
    view->setRemoteInput([linkOf, id, weakSession](const QByteArray &bytes) {
        HostProjectLink *link = linkOf();
        if (!link)
            return;
        // Keys typed while offline are refused, not queued, so that they don't reach the shell
        // later at an unexpected prompt.
        if (!link->isOnline()) {
            link->refuseOfflineInput(weakSession);
            return;
        }
        // Terminal input can be any bytes, which a JSON string can't carry as they are; hence the
        // Base64.
        link->tell(QStringLiteral("session.input"),
                   QJsonObject{{QStringLiteral("session"), HostSessionInfo::wireID(id)},
                               {QStringLiteral("data"), HostBase64::encode(bytes)}});
    });
    view->setOnGridResize([linkOf, id](int columns, int rows) {
        if (HostProjectLink *link = linkOf())
            link->resize(id, columns, rows);
    });
    view->setOnHostVisibilityChange([linkOf, id](bool visible) {
        if (HostProjectLink *link = linkOf())
            link->visibilityChanged(id, visible);
    });
    // Taken while `view` still owns the object; after the move into the session below, `view` is
    // empty.
    QPointer<AgentTerminalView> weakView(view.get());
    view->setHostUpload([linkOf, weakView](const QList<HostUploadSource> &sources) {
        HostProjectLink *link = linkOf();
        if (link && weakView)
            link->uploadIntoTerminal(weakView, sources);
    });
    // Gives the terminal the host's grid from the start, but only when both sides of it are known.
    if (info.cols && info.rows)
        view->resizeHeadless(int(*info.cols), int(*info.rows));
    session->setTerminalView(std::move(view));
    manager->registerSession(session, false, info.hidden);
    // The binding already holds this record, so a comparison would find no news. `initial` tells
    // apply() to fill in the session without posting changes.
    apply(info, session, true);
    return session;
}

void HostProjectLink::removeMirrored(const QUuid &id)
{
    SessionManager *manager = m_manager.data();
    // Asking mirrored() first keeps a local session with this id from being closed on the host's
    // word.
    if (!manager || !mirrored(id))
        return;
    m_attached.remove(id);
    const QList<Session *> sessions = manager->sessions();
    for (qsizetype i = 0; i < sessions.size(); ++i) {
        if (sessions.at(i)->id() == id) {
            // closeSession works by index. The loop ends at once, since the indices of the copied
            // list may no longer fit.
            manager->closeSession(i);
            return;
        }
    }
}

bool HostProjectLink::isOnline() const
{
    // Tells that the connection stands, not that the sync is done; m_synced says that.
    return m_client && m_client->state() == HostClient::State::connected;
}

QString HostProjectLink::offlineInputText() const
{
    return m_hostName + QStringLiteral(" offline — input not sent. This tab reattaches to its session when the host is back.");
}

void HostProjectLink::refuseOfflineInput(Session *session)
{
    if (!session || !session->terminalView() || m_refusedInput.contains(session->id()))
        return;
    // Noted before the text is shown, so a burst of keys gives one message per terminal; resync()
    // empties the set. In the text, ESC[7m turns on reverse video and ESC[0m ends it.
    m_refusedInput.insert(session->id());
    // Shown in the terminal itself, where the keys went; the host's snapshot replaces the
    // screen when the tab attaches again.
    session->terminalView()->receiveOutput(QByteArrayLiteral("\r\n\x1b[7m ") + offlineInputText().toUtf8()
                                           + QByteArrayLiteral(" \x1b[0m\r\n"));
}

void HostProjectLink::endMirrored(const QUuid &id)
{
    Session *session = mirrored(id);
    if (!session)
        return;
    // Copied first, because the notice needs the name after the session has been closed.
    const QString name = session->name();
    // Also tells a pending reattachShell answer that the tab is gone: it looks for its id in this
    // set and stops if it isn't there.
    m_reattaching.remove(id);
    m_reattachDue.remove(id);
    removeMirrored(id);
    // Ids in m_closing end without a notice, and leave the set as they do.
    if (m_closing.remove(id))
        return;
    Q_EMIT notice(QStringLiteral("Session ended on ") + m_hostName,
                  QStringLiteral("\u201C") + name + QStringLiteral("\u201D no longer runs on the host; its tab was closed."),
                  QStringLiteral("host-ended-") + HostSessionInfo::wireID(id));
}

// Asks the host for a new shell with the old one's name and branch. The new session has its own
// id, so the old mirror isn't updated but replaced by a fresh one in the same place.
void HostProjectLink::reattachShell(Session *session)
{
    const std::optional<HostSessionBinding> binding = session->hostBinding();
    if (!binding)
        return;
    const QUuid oldID = session->id();
    m_reattachDue.remove(oldID);
    // While the id is in this set, reconcile leaves the mirror alone and sessionsListed doesn't
    // attach it.
    m_reattaching.insert(oldID);
    QJsonObject params{{QStringLiteral("project"), projectPath()},
                       {QStringLiteral("role"), QStringLiteral("shell")},
                       {QStringLiteral("name"), session->name()}};
    // A branch alone isn't enough: the new shell asks for a worktree only if the old one ran in
    // one.
    if (binding->info.worktree && binding->info.branch)
        params.insert(QStringLiteral("worktree_branch"), *binding->info.branch);
    ask(QStringLiteral("session.create"), params, [this, oldID](const HostClient::Reply &reply) {
        // False means endMirrored took the id out meanwhile; there is no tab left to replace.
        if (!m_reattaching.remove(oldID))
            return;
        Session *old = mirrored(oldID);
        SessionManager *manager = m_manager.data();
        if (!old || !manager)
            return;
        const std::optional<HostSessionInfo> info =
            reply.error ? std::nullopt
                        : HostSessionInfo::fromJson(reply.result.value_or(QJsonValue()).toObject().value(QStringLiteral("session")));
        if (!info) {
            // A link that went down meanwhile (its pending requests fail before it says
            // so) tries again at the next sync, whichever host process that reaches.
            if (reply.error && reply.error->kind == HostClient::RequestError::Kind::offline) {
                m_reattachDue.insert(oldID);
                return;
            }
            endMirrored(oldID);
            return;
        }
        // Read before anything moves, since closing the old tab changes which session is active.
        const bool wasActive = manager->activeSession() == old;
        Session *fresh = upsert(*info, false);
        if (!fresh) {
            endMirrored(oldID);
            return;
        }
        // The new tab takes the old one's place while the old one still marks it. The order is
        // move, close, then switch, with indices looked up anew each time.
        manager->moveSession(fresh->id(), manager->sessions().indexOf(old));
        removeMirrored(oldID);
        if (wasActive)
            manager->switchTo(manager->sessions().indexOf(fresh));
        // The switch may have made the terminal visible and attached already; attach() skips it
        // then.
        if (m_synced)
            attach(fresh);
    });
}

// Stores the host's record in the binding, then sets the fields that differ and notes whether the
// list or the state changed. The posts go out at the end, when the session is complete, so
// observers don't see it half updated.
void HostProjectLink::apply(const HostSessionInfo &info, Session *session, bool initial)
{
    std::optional<HostSessionBinding> binding = session->hostBinding();
    if (!binding)
        return;
    // Copied before the binding is overwritten below; the comparisons of notice, visibility and
    // login page need the earlier record.
    const std::optional<HostSessionInfo> old = initial ? std::nullopt : std::optional<HostSessionInfo>(binding->info);
    binding->info = info;
    session->setHostBinding(binding);
    bool listChanged = false;
    bool stateChanged = false;
    // Compared in cleaned form, so a name that differs only in what cleanName alters doesn't count
    // as a change.
    if (session->name() != Session::cleanName(info.name)) {
        session->setName(info.name);
        listChanged = true;
    }
    if (session->role() != HostSessionInfo::localRole(info.role)) {
        session->setRole(HostSessionInfo::localRole(info.role));
        listChanged = true;
    }
    if (session->parentOrchestratorId() != info.parent) {
        session->setParentOrchestratorId(info.parent);
        listChanged = true;
    }
    if (session->branch() != info.branch) {
        session->setBranch(info.branch);
        listChanged = true;
    }
    if (session->state() != info.state) {
        session->setState(info.state);
        stateChanged = true;
    }
    session->setExitCode(info.exitCode);
    // The host sends a flag without a time. The time is set only when the flag changes, so
    // repeated updates don't push it forward.
    if (info.authStalled != session->isAuthStalled()) {
        session->setAuthStalledAt(info.authStalled ? std::optional<QDateTime>(QDateTime::currentDateTimeUtc())
                                                   : std::nullopt);
        stateChanged = true;
    }
    // Follows changes of the host's flag, not its value. If the notice was cleared here while the
    // host still reports true, the next update has true before and after and doesn't raise it
    // again.
    const bool wasUnrelayed = old && old->unrelayedNotice;
    if (info.unrelayedNotice && !wasUnrelayed && !session->hasUnrelayedNotice()) {
        session->setUnrelayedNoticeAt(QDateTime::currentDateTimeUtc());
        stateChanged = true;
    } else if (!info.unrelayedNotice && wasUnrelayed && session->hasUnrelayedNotice()) {
        session->setUnrelayedNoticeAt(std::nullopt);
        stateChanged = true;
    }
    SessionManager *manager = m_manager.data();
    // Acts only when the host's value changes, so that a tab shown or hidden here isn't put back
    // by every update. For a new mirror registerSession was given the value.
    if (!initial && old && info.hidden != old->hidden && manager) {
        if (info.hidden)
            manager->dismissSession(session->id());
        else
            manager->undismissSession(session->id());
    }
    session->setModel(info.model);
    session->setEffort(info.effort);
    session->setContextPercent(info.contextPercent);
    session->setCostUSD(info.costUSD);
    session->setAgentSessionID(info.agentSessionID);
    session->setLimits(info.limits);
    session->setContextTokens(info.contextTokens);
    session->setContextWindowSize(info.contextWindow);
    // With no earlier record, only a page that exists is news; later any difference counts, a page
    // going away included.
    if (old ? old->loginURL != info.loginURL : info.loginURL.has_value())
        Q_EMIT changed();
    if (initial)
        return;
    if (listChanged && manager) {
        NotificationCenter::defaultCenter().post(Session::sessionListDidChange, manager);
        NotificationCenter::defaultCenter().post(Session::sessionsDidChange, manager);
    }
    if (stateChanged) {
        // Reviewed before the post, so observers meet the session with its visibility settled.
        if (manager)
            manager->reviewVisibility(session);
        session->postChange(Session::sessionStateDidChange);
    }
    session->postChange(Session::sessionUsageDidChange);
}

// No session's state changes here. The post makes observers look at the mirrors again after the
// link's own state has changed.
void HostProjectLink::redrawTabs()
{
    SessionManager *manager = m_manager.data();
    if (!manager)
        return;
    for (Session *session : mirrors())
        session->postChange(Session::sessionStateDidChange);
}

void HostProjectLink::attach(Session *session)
{
    AgentTerminalView *view = session ? session->terminalView() : nullptr;
    // Only a terminal shown in a window streams; the widget reports that.
    if (!view || view->lastHostVisibility() != true)
        return;
    if (m_attached.contains(session->id()))
        return;
    // Entered before the requests go out, so that the sync and a visibility change can both call
    // attach() without a second request.
    m_attached.insert(session->id());
    QJsonObject resize = sessionParams(session->id());
    resize.insert(QStringLiteral("cols"), view->engine().columns());
    resize.insert(QStringLiteral("rows"), view->engine().rows());
    // Size first, so the host knows this window's grid when the attach request arrives.
    tell(QStringLiteral("session.resize"), resize);
    tell(QStringLiteral("session.attach"), sessionParams(session->id()));
}

void HostProjectLink::resize(const QUuid &sessionID, int columns, int rows)
{
    // A size change while offline can be dropped: attach() sends the view's current grid after the
    // next sync.
    if (!m_client || m_client->state() != HostClient::State::connected)
        return;
    QJsonObject params = sessionParams(sessionID);
    params.insert(QStringLiteral("cols"), columns);
    params.insert(QStringLiteral("rows"), rows);
    tell(QStringLiteral("session.resize"), params);
}

void HostProjectLink::visibilityChanged(const QUuid &sessionID, bool visible)
{
    // Nothing is lost before the sync: sessionsListed reads each view's visibility when it
    // attaches.
    if (!m_synced || !m_client || m_client->state() != HostClient::State::connected)
        return;
    Session *session = mirrored(sessionID);
    if (!session)
        return;
    // When hidden, remove() is true only for an attached session, so a detach goes out once and
    // only after an attach.
    if (visible)
        attach(session);
    else if (m_attached.remove(sessionID))
        tell(QStringLiteral("session.detach"), sessionParams(sessionID));
}

// Returns a local ticket at once, or 0 if the id has no mirror. The host's own ticket comes with
// the reply and is stored beside it: if local 3 gets host ticket 17, a later failure event for 17
// is reported here as ticket 3.
qint64 HostProjectLink::send(const QUuid &sessionID, const QString &text, bool submit)
{
    Session *session = mirrored(sessionID);
    std::optional<HostSessionBinding> binding = session ? session->hostBinding() : std::nullopt;
    if (!binding)
        return 0;
    const qint64 ticket = binding->nextTicket++;
    // hostBinding() was read into a copy; without writing it back, the next send would use the
    // same ticket again.
    session->setHostBinding(binding);
    QPointer<Session> weakSession(session);
    const QJsonObject params{{QStringLiteral("session"), HostSessionInfo::wireID(sessionID)},
                             {QStringLiteral("text"), text},
                             {QStringLiteral("submit"), submit}};
    ask(QStringLiteral("session.send"), params, [this, weakSession, ticket](const HostClient::Reply &reply) {
        if (!weakSession)
            return;
        // Read afresh, since updates may have replaced the binding while the request was under
        // way; writing back the earlier copy would undo them.
        std::optional<HostSessionBinding> bound = weakSession->hostBinding();
        if (!bound)
            return;
        if (reply.error) {
            postSendFailed(weakSession, ticket);
            return;
        }
        const std::optional<qint64> hostTicket = HostProtocol::integer(
            reply.result.value_or(QJsonValue()).toObject().value(QStringLiteral("ticket")));
        if (hostTicket) {
            bound->hostTickets.insert(ticket, *hostTicket);
            weakSession->setHostBinding(bound);
        }
    });
    return ticket;
}

void HostProjectLink::postSendFailed(Session *session, qint64 ticket)
{
    // An entry exists only if the host had accepted the text and given it a ticket. When the
    // request itself failed there is none, and the failure is posted all the same.
    if (std::optional<HostSessionBinding> binding = session->hostBinding(); binding && binding->hostTickets.remove(ticket))
        session->setHostBinding(binding);
    NotificationCenter::defaultCenter().post(
        Session::sessionSendDidFail, m_manager.data(),
        {{QString(Session::sessionIDKey), session->id()}, {QString(Session::ticketKey), ticket}});
}

void HostProjectLink::sendFailedOnHost(const QJsonObject &event)
{
    const std::optional<QUuid> id = eventUUID(event, "session");
    const std::optional<qint64> hostTicket = HostProtocol::integer(event.value(QStringLiteral("ticket")));
    Session *session = id ? mirrored(*id) : nullptr;
    if (!session || !hostTicket)
        return;
    // Used below without a check: mirrored() returns only sessions that have a binding.
    const std::optional<HostSessionBinding> binding = session->hostBinding();
    // The map leads from local to host tickets, so the host's ticket is searched among the values.
    // An unknown ticket is ignored.
    for (auto entry = binding->hostTickets.cbegin(); entry != binding->hostTickets.cend(); ++entry) {
        if (entry.value() == *hostTicket) {
            postSendFailed(session, entry.key());
            return;
        }
    }
}

// The caller has checked that the session has a terminal view.
void HostProjectLink::receiveSnapshot(Session *session, const QJsonObject &event)
{
    AgentTerminalView *view = session->terminalView();
    const std::optional<QByteArray> bytes = HostBase64::decode(event.value(QStringLiteral("data")).toString());
    const std::optional<qint64> columns = HostProtocol::integer(event.value(QStringLiteral("cols")));
    const std::optional<qint64> rows = HostProtocol::integer(event.value(QStringLiteral("rows")));
    // The grid must be set before the bytes are fed in, or lines would wrap at another width than
    // on the host. Missing sizes count as 80 by 24.
    view->resizeHeadless(int(columns.value_or(80)), int(rows.value_or(24)));
    if (bytes && event.value(QStringLiteral("data")).isString())
        view->receiveOutput(*bytes);
    if (view->lastHostVisibility() == true) {
        // The view now has the host's grid. A visible one forgets the grid it last reported and
        // asks to be fitted to its window again.
        view->setReportedGrid(std::nullopt);
        Q_EMIT view->refitRequested();
    }
}

std::optional<HostSessionInfo> HostProjectLink::eventRecord(const QJsonObject &event) const
{
    const std::optional<HostSessionInfo> info = HostSessionInfo::fromJson(event.value(QStringLiteral("session")));
    // Until project.open has been answered m_hostPath is empty, and no record passes.
    if (!info || !m_hostPath || info->project != *m_hostPath)
        return std::nullopt;
    return info;
}

void HostProjectLink::projectClosed(const QJsonObject &event)
{
    const QJsonValue project = event.value(QStringLiteral("project"));
    // An event that names no project counts as ours only while our own host path is still unknown.
    const bool ours = project.isString() ? (m_hostPath && project.toString() == *m_hostPath) : !m_hostPath;
    if (!ours)
        return;
    // Removed directly and not through endMirrored, so that closing a project doesn't raise a
    // notice for each of its sessions.
    for (Session *session : mirrors())
        removeMirrored(session->id());
    m_projectError = QStringLiteral("the project was closed on the host");
    Q_EMIT changed();
}

void HostProjectLink::receiveEvent(const QJsonObject &event)
{
    const QJsonValue nameValue = event.value(QStringLiteral("event"));
    if (!nameValue.isString())
        return;
    const QString name = nameValue.toString();
    // Terminal traffic is taken before the sync is complete too; it needs no more than a mirror
    // with a view.
    if (name == QLatin1String("snapshot") || name == QLatin1String("output")) {
        const std::optional<QUuid> id = eventUUID(event, "session");
        Session *session = id ? mirrored(*id) : nullptr;
        if (!session || !session->terminalView())
            return;
        if (name == QLatin1String("snapshot")) {
            receiveSnapshot(session, event);
        } else if (const QJsonValue data = event.value(QStringLiteral("data")); data.isString()) {
            if (const std::optional<QByteArray> bytes = HostBase64::decode(data.toString()))
                session->terminalView()->receiveOutput(*bytes);
        }
    } else if (name == QLatin1String("session.added") || name == QLatin1String("session.updated")) {
        // Until the list has been applied, these events would change mirrors the list is about to
        // reconcile.
        if (!m_synced)
            return;
        if (const std::optional<HostSessionInfo> info = eventRecord(event))
            upsert(*info, false);
    } else if (name == QLatin1String("session.removed")) {
        if (!m_synced)
            return;
        if (const std::optional<QUuid> id = eventUUID(event, "session"))
            endMirrored(*id);
    } else if (name == QLatin1String("session.send_failed")) {
        sendFailedOnHost(event);
    } else if (name == QLatin1String("decision.pending")) {
        receiveDecisionPending(event);
    } else if (name == QLatin1String("decision.resolved")) {
        receiveDecisionResolved(event);
    } else if (name == QLatin1String("notice")) {
        // A notice about a session that has no mirror here is dropped. One that names no session,
        // or whose id can't be read, is passed on.
        if (event.contains(QStringLiteral("session"))) {
            const std::optional<QUuid> id = eventUUID(event, "session");
            if (id && !mirrored(*id))
                return;
        }
        const QJsonValue identifier = event.value(QStringLiteral("identifier"));
        // Without an identifier the notice gets a random one, so that two such notices aren't
        // taken for the same.
        Q_EMIT notice(event.value(QStringLiteral("title")).toString(), event.value(QStringLiteral("body")).toString(),
                      identifier.isString() ? identifier.toString()
                                            : QStringLiteral("host-") + HostSessionInfo::wireID(QUuid::createUuid()));
    } else if (name == QLatin1String("project.closed")) {
        projectClosed(event);
    } else if (workspace()->handle(name, event)) {
        // The workspace is asked first and answers true for an event it took; what it leaves goes
        // to handleParityEvent, which ignores names it doesn't know.
        return;
    } else {
        handleParityEvent(name, event);
    }
}
