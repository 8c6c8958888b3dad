/*
 * Sends requests about one host project over a HostClient and turns the link's stored state into
 * banner texts and a fitting button. Requests pass through ask, and their replies are decoded,
 * stored where the link needs them and handed to the caller's completion as a value or an error.
 * The setters keep what the banner reads and emit changed; the texts are worked out afresh on each
 * call. bannerText and bannerAction test the same conditions in the same order, so a change in one
 * usually needs its match in the other.
 */
#include "Remote/HostProjectLink.h"

#include "Host/HostProtocol.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Remote/HostUpdater.h"
#include "Session.h"
#include "SessionManager.h"


#include <QJsonArray>
#include <QTimer>
#include <QUrl>

namespace {
using RequestError = HostClient::RequestError;

// The message stays empty: callers tell this failure by its kind.
RequestError offline()
{
    return RequestError{RequestError::Kind::offline, QString()};
}

// Stands for a reply that came without an error but whose content could not be used.
RequestError malformed()
{
    return RequestError{RequestError::Kind::malformed, QString()};
}

// A value that is not an array gives an empty set, entries that are not strings are skipped, and
// duplicates collapse into one.
QSet<QString> stringSet(const QJsonValue &value)
{
    QSet<QString> set;
    for (const QJsonValue &entry : value.toArray()) {
        if (entry.isString())
            set.insert(entry.toString());
    }
    return set;
}
}

// Null once the manager is destroyed, since the link holds it weakly; callers must check.
SessionManager *HostProjectLink::manager() const
{
    return m_manager.data();
}

void HostProjectLink::setManager(SessionManager *manager)
{
    m_manager = manager;
}

void HostProjectLink::setClient(HostClient *client)
{
    if (m_client == client)
        return;
    // Drops all connections from the old client to this link, whichever method made them, so a
    // replaced client can no longer move the banner.
    if (m_client)
        disconnect(m_client, nullptr, this, nullptr);
    m_client = client;
    if (client)
        connect(client, &HostClient::stateChanged, this, &HostProjectLink::changed);
    // Reported for a null client too, because bannerText then falls back to the offline wording.
    Q_EMIT changed();
}

// Each setter reports only a real change: the banner is rebuilt on every report.
void HostProjectLink::setHostName(const QString &name)
{
    if (m_hostName == name)
        return;
    m_hostName = name;
    Q_EMIT changed();
}

void HostProjectLink::setSynced(bool synced)
{
    if (m_synced == synced)
        return;
    m_synced = synced;
    Q_EMIT changed();
}

void HostProjectLink::setProjectError(const std::optional<QString> &error)
{
    // None and an empty string count as different here, and bannerText tests only for presence: an
    // empty error would still show the host name with a colon.
    if (m_projectError == error)
        return;
    m_projectError = error;
    Q_EMIT changed();
}

void HostProjectLink::setHostBuildRelation(std::optional<BuildRelation> relation)
{
    // An unset relation is not the same as unknown: unset shows no build banner, while unknown
    // shows "an unknown build".
    if (m_buildRelation == relation)
        return;
    m_buildRelation = relation;
    Q_EMIT changed();
}

// Looks the update up by host id, so links to different projects on one host give the same
// summary. None without a remote, without a recorded state, or once the update is no longer under
// way.
std::optional<QString> HostProjectLink::hostUpdateSummary() const
{
    if (!m_remote)
        return std::nullopt;
    const std::optional<HostUpdateState> state = HostUpdater::shared().state(m_remote->hostID);
    if (!state || !state->isUnderWay())
        return std::nullopt;
    return state->summary();
}

// Requests name the project by this path, so it changes from the remote path to the host's own
// once that is known. Empty when neither is set.
QString HostProjectLink::projectPath() const
{
    if (m_hostPath)
        return *m_hostPath;
    return m_remote ? m_remote->path : QString();
}

// A reply reaches the handler only while the link exists; without a client the
// handler hears "offline" at once.
void HostProjectLink::ask(const QString &method, const QJsonObject &params,
                          std::function<void(const HostClient::Reply &)> handle)
{
    // The handler runs here before ask returns, so callers must have their state ready before they
    // call and cannot count on a later answer.
    if (!m_client) {
        handle(HostClient::Reply{std::nullopt, offline()});
        return;
    }
    // The weak pointer is what lets handlers passed to ask use the link without a check of their
    // own: a reply that arrives after the link's destruction is dropped, and its completion is
    // never called.
    QPointer<HostProjectLink> self(this);
    m_client->request(method, params, std::nullopt, [self, handle = std::move(handle)](const HostClient::Reply &reply) {
        if (self)
            handle(reply);
    });
}

void HostProjectLink::createSession(const QString &role, const std::optional<QString> &agent,
                                    const std::optional<QString> &name, const std::optional<QString> &worktreeBranch,
                                    const std::optional<CrownSessionEntry> &resume,
                                    std::function<void(const Result<Session *> &)> completion)
{
    // An empty std::function throws when called, so a missing completion becomes one that does
    // nothing.
    if (!completion)
        completion = [](const Result<Session *> &) {};
    QJsonObject params{{QStringLiteral("project"), projectPath()},
                       {QStringLiteral("role"), role}};
    // Optional fields are left out of the request when unset rather than sent as null or empty.
    if (agent)
        params.insert(QStringLiteral("agent"), *agent);
    if (name)
        params.insert(QStringLiteral("name"), *name);
    if (worktreeBranch)
        params.insert(QStringLiteral("worktree_branch"), *worktreeBranch);
    // Resuming needs both the session id and its transcript path, so the two are sent together or
    // not at all.
    if (resume) {
        params.insert(QStringLiteral("resume"), resume->sessionID);
        params.insert(QStringLiteral("transcript_path"), resume->transcriptPath);
    }
    QPointer<HostProjectLink> self(this);
    ask(QStringLiteral("session.create"), params, [self, completion = std::move(completion)](const HostClient::Reply &reply) {
        if (reply.error) {
            completion({std::nullopt, reply.error});
            return;
        }
        // A reply without a result is read as an empty object and so takes the same path as one
        // that lacks its "session".
        const std::optional<HostSessionInfo> info =
            HostSessionInfo::fromJson(reply.result.value_or(QJsonValue()).toObject().value(QStringLiteral("session")));
        if (!info) {
            completion({std::nullopt, malformed()});
            return;
        }
        // The first created session can teach the link the host's path for the project; a path
        // already known is kept. It is set before the mirror is made, so later requests use it.
        if (!self->m_hostPath)
            self->m_hostPath = info->project;
        // The host's "session.added" may have made the mirror already; this finds it.
        Session *session = self->upsert(*info, true);
        if (!session) {
            completion({std::nullopt, malformed()});
            return;
        }
        completion({session, std::nullopt});
    });
}

// Reads each field on its own, so one bad field does not cost the rest of the answer.
HostCrownHistory HostCrownHistory::fromResult(const QJsonObject &result)
{
    HostCrownHistory history;
    history.agent = result.value(QStringLiteral("agent")).toString();
    for (const QJsonValue &value : result.value(QStringLiteral("entries")).toArray()) {
        const QJsonObject entry = value.toObject();
        const QJsonValue id = entry.value(QStringLiteral("session_id"));
        if (!id.isString())
            continue;
        // Beyond the session id nothing is required: absent texts become empty, numbers zero and
        // the partial flag false. The time is rounded to whole milliseconds, so 12.3456 seconds
        // becomes 12346 ms, and a missing time becomes the start of 1970.
        CrownSessionEntry row;
        row.sessionID = id.toString();
        row.transcriptPath = entry.value(QStringLiteral("transcript_path")).toString();
        // Seconds since 1970 with their fraction, as the host sends them.
        row.lastActivity = QDateTime::fromMSecsSinceEpoch(
            qRound64(HostProtocol::seconds(entry.value(QStringLiteral("last_activity"))).value_or(0) * 1000.0), Qt::UTC);
        row.transcriptBytes = HostProtocol::integer(entry.value(QStringLiteral("bytes"))).value_or(0);
        row.title = entry.value(QStringLiteral("title")).toString();
        row.messageCount = HostProtocol::integer(entry.value(QStringLiteral("message_count"))).value_or(0);
        row.messageCountIsPartial = entry.value(QStringLiteral("partial")).toBool(false);
        history.entries << row;
    }
    history.live = stringSet(result.value(QStringLiteral("live")));
    history.open = stringSet(result.value(QStringLiteral("open")));
    return history;
}

// The completion must be callable, as there is no default for it here. Without a client it runs
// before this returns.
void HostProjectLink::crownHistory(const std::optional<QString> &agent,
                                   std::function<void(const Result<HostCrownHistory> &)> completion)
{
    QJsonObject params{{QStringLiteral("project"), projectPath()}};
    if (agent)
        params.insert(QStringLiteral("agent"), *agent);
    ask(QStringLiteral("crown.history"), params, [completion = std::move(completion)](const HostClient::Reply &reply) {
        if (reply.error) {
            completion({std::nullopt, reply.error});
            return;
        }
        // There is no malformed case: an answer without usable entries succeeds with an empty
        // list.
        const HostCrownHistory history =
            HostCrownHistory::fromResult(reply.result.value_or(QJsonValue()).toObject());
        completion({history, std::nullopt});
    });
}

void HostProjectLink::closeSession(const QUuid &sessionID,
                                   std::function<void(std::optional<HostClient::RequestError>)> completion)
{
    // Noted before the request goes out, so that the session's end counts as the owner's wish even
    // if the host reports it ahead of the reply.
    m_closing.insert(sessionID);
    ask(QStringLiteral("session.close"), QJsonObject{{QStringLiteral("session"), HostSessionInfo::wireID(sessionID)}},
        [completion = std::move(completion)](const HostClient::Reply &reply) { completion(reply.error); });
}

// Each phrase is worded to follow "runs" in the build banner, as in "runs an older … build —
// update it to match this app."
QString HostProjectLink::buildRelationWords(BuildRelation relation)
{
    switch (relation) {
    case BuildRelation::same:
        return QStringLiteral("the same build as this app");
    case BuildRelation::older:
        return QStringLiteral("an older Quorvane build");
    case BuildRelation::newer:
        return QStringLiteral("a newer Quorvane build");
    case BuildRelation::different:
        return QStringLiteral("a different Quorvane build");
    case BuildRelation::unknown:
        return QStringLiteral("an unknown build");
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn when a new relation lacks its words.
    return {};
}

// The first condition that holds gives the text: a running update, an ssh key problem, the
// connection state, the project's error, a sync not yet done, then a differing build. None means
// there is nothing to show.
std::optional<QString> HostProjectLink::bannerText() const
{
    // Comes first because an update can restart the host, and its summary explains the lost
    // connection better than an offline text would.
    if (const std::optional<QString> update = hostUpdateSummary())
        return m_hostName + QStringLiteral(": ") + *update;
    const HostClient::State state = m_client ? m_client->state() : HostClient::State::offline;
    const QString text = m_client ? m_client->stateText() : QString();
    // A key problem counts only while not connected, and it goes before the state texts because
    // waiting for a reconnect does not settle it.
    if (state != HostClient::State::connected && m_client) {
        switch (m_client->keyProblem()) {
        case HostClient::KeyProblem::changed:
            return m_hostName + QStringLiteral("'s ssh host key has changed, so ssh refuses to connect. If the host was "
                                               "reinstalled, check its new key and trust it in Remote Hosts.");
        case HostClient::KeyProblem::unknown:
            return m_hostName + QStringLiteral("'s ssh host key is not trusted yet. Check the host in Remote Hosts to "
                                               "see its key and trust it.");
        case HostClient::KeyProblem::none:
            break;
        }
    }
    switch (state) {
    case HostClient::State::offline: {
        QString banner = m_hostName + QStringLiteral(" offline — reconnecting. Work continues on the host.");
        // The client's own words on the state are added in brackets when it has any; without a
        // client there are none.
        if (!text.isEmpty())
            banner += QStringLiteral("  (") + text + QLatin1Char(')');
        return banner;
    }
    case HostClient::State::hostUnavailable:
        // Host mode that was just up and is gone is most likely restarting (its service
        // manager, an update): not a host to install on.
        if (withinReconnectGrace())
            return m_hostName + QStringLiteral(" offline — reconnecting. Waiting for Quorvane host mode to start again; "
                                               "shells keep running in tmux on the host.");
        return QStringLiteral("Quorvane host mode is not running on ") + m_hostName + QStringLiteral(": ") + text
             + QStringLiteral(". Install it with the button,") + QStringLiteral(" or use + ▸ Remote terminal (tmux).");
    case HostClient::State::versionMismatch:
        return m_hostName + QStringLiteral(" runs an incompatible Quorvane (") + text
             + QStringLiteral("). Update both sides to the same version.");
    case HostClient::State::idle:
    case HostClient::State::connecting:
        return QStringLiteral("Connecting to ") + m_hostName + QStringLiteral("…");
    // Only a connected link leaves the switch, so the checks below may assume the host is
    // reachable.
    case HostClient::State::connected:
        break;
    }
    // Tested before the sync, so a project that the host reports an error for does not show
    // "Syncing" instead.
    if (m_projectError)
        return m_hostName + QStringLiteral(": ") + *m_projectError;
    if (!m_synced)
        return QStringLiteral("Syncing with ") + m_hostName + QStringLiteral("…");
    if (m_buildRelation && *m_buildRelation != BuildRelation::same)
        return m_hostName + QStringLiteral(" runs ") + buildRelationWords(*m_buildRelation)
             + QStringLiteral(" — update it to match this app.");
    return std::nullopt;
}

bool HostProjectLink::withinReconnectGrace() const
{
    // The timer must be valid before it is read, since Qt leaves the elapsed time of an invalid
    // one undefined. A link lost 89999 ms ago is still within the grace; at 90000 ms it is not.
    return m_lostSince.isValid() && m_lostSince.elapsed() < reconnectGraceMs;
}

// Goes through the manager's sessions in order. The first mirror with a login address wins at
// once; otherwise the first stalled one is returned. With A stalled and B after it holding an
// address, the answer is B.
std::optional<HostProjectLink::AuthNeed> HostProjectLink::authNeed() const
{
    const SessionManager *manager = m_manager.data();
    if (!manager)
        return std::nullopt;
    // A mirror with a page to open comes before one that only waits: the banner can
    // offer the page.
    Session *stalled = nullptr;
    for (Session *session : manager->sessions()) {
        const auto binding = session->hostBinding();
        // The window may also hold local tabs and mirrors of other links, which this banner must
        // not speak for.
        if (!binding || binding->link.data() != this)
            continue;
        if (binding->info.loginURL) {
            // An address that is not valid or has no scheme cannot be opened as a page, so the
            // session is returned without it and the banner falls back to the /login wording.
            const QUrl url(*binding->info.loginURL, QUrl::StrictMode);
            return AuthNeed{session, url.isValid() && !url.scheme().isEmpty() ? binding->info.loginURL : std::nullopt};
        }
        // Either source is enough: the host's record or the local session's own sign of a stall.
        if (!stalled && (binding->info.authStalled || session->isAuthStalled()))
            stalled = session;
    }
    if (stalled)
        return AuthNeed{stalled, std::nullopt};
    return std::nullopt;
}

std::optional<QString> HostProjectLink::authBannerText() const
{
    const auto need = authNeed();
    // The session is held weakly, so it is checked before its name is read.
    if (!need || !need->session)
        return std::nullopt;
    const QString head = QStringLiteral("🔒 ") + need->session->name() + QStringLiteral(" on ") + m_hostName;
    if (need->loginURL)
        return head + QStringLiteral(" is waiting for a sign-in. Open the login page here, sign in, and")
             + QStringLiteral(" paste the code into its tab if the CLI asks for one.");
    return head + QStringLiteral(" needs a sign-in — type /login in its tab; the link will show here.");
}

// Picks the button that goes with bannerText. A host that is not running gets reconnect within the
// grace period and updateHost after it, just as the text changes from waiting to installing.
std::optional<HostProjectLink::BannerAction> HostProjectLink::bannerAction() const
{
    // No button while an update runs: the banner then only tells its progress.
    if (hostUpdateSummary())
        return std::nullopt;
    const HostClient::State state = m_client ? m_client->state() : HostClient::State::offline;
    if (state != HostClient::State::connected && m_client && m_client->keyProblem() != HostClient::KeyProblem::none)
        return BannerAction::remoteHosts;
    switch (state) {
    case HostClient::State::hostUnavailable:
        return withinReconnectGrace() ? BannerAction::reconnect : BannerAction::updateHost;
    case HostClient::State::offline:
    case HostClient::State::idle:
    case HostClient::State::connecting:
    case HostClient::State::versionMismatch:
        return BannerAction::reconnect;
    case HostClient::State::connected:
        break;
    }
    // An unset relation offers no update, and the call to bannerText keeps a button from appearing
    // without a text beside it.
    if (m_buildRelation && *m_buildRelation != BuildRelation::same && bannerText())
        return BannerAction::updateHost;
    return std::nullopt;
}

void HostProjectLink::restartRequest(const QString &operation, const QUuid &crown,
                                     std::function<void(const Result<HostCrownRestartInfo> &)> completion)
{
    // The id goes out in upper case without braces, so {0a1b…} is sent as 0A1B….
    const QJsonObject params{{QStringLiteral("session"), crown.toString(QUuid::WithoutBraces).toUpper()}};
    // Capturing this is sound because ask runs the handler only while the link exists.
    ask(operation, params, [this, completion = std::move(completion)](const HostClient::Reply &reply) {
        if (reply.error) {
            completion({std::nullopt, reply.error});
            return;
        }
        const std::optional<HostCrownRestartInfo> info =
            HostCrownRestartInfo::fromJson(reply.result.value_or(QJsonValue()).toObject().value(QStringLiteral("restart")).toObject());
        if (!info) {
            completion({std::nullopt, malformed()});
            return;
        }
        // Recorded before the completion runs, so a caller that reads crownRestart there sees the
        // new state, and onCrownRestart has already been called.
        recordCrownRestart(*info);
        completion({info, std::nullopt});
    });
}

// Host events end in the same recorder as replies, so both change the stored record and reach the
// observer alike.
void HostProjectLink::receiveCrownRestart(const QJsonObject &record)
{
    if (const std::optional<HostCrownRestartInfo> info = HostCrownRestartInfo::fromJson(record))
        recordCrownRestart(*info);
}

void HostProjectLink::recordCrownRestart(const HostCrownRestartInfo &info)
{
    // A final record clears the stored one, so crownRestart holds only a restart still under way.
    // The observer below still gets the final record, which is how it learns of the end.
    if (info.isFinal())
        m_crownRestart.reset();
    else
        m_crownRestart = info;
    if (onCrownRestart)
        onCrownRestart(info);
}

#include "moc_HostProjectLink.cpp"
