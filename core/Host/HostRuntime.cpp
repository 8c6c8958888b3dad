/*
 * Answers requests by operation name and keeps track of the connected clients. The constructor
 * fills the operation table and creates the helper objects; handle then tries its two built-in
 * names, the table and the handler chain, in that order. Clients are held as weak pointers keyed
 * by address, so they must be locked before use, and unregister clears what the runtime keeps for
 * one client across its maps. Messages for everyone, including those of HostDecisions, leave
 * through broadcast.
 */
#include "Host/HostRuntime.h"

#include "Agent/Providers/AgentProvider.h"
#include "Host/HostCrownRestarts.h"
#include "Host/HostDecisions.h"
#include "Host/HostFileSearch.h"
#include "Host/HostUploads.h"
#include "Host/HostParityState.h"
#include "Host/HostWorkspace.h"
#include "Host/HostProject.h"
#include "Orchestration/InstalledAgentsCache.h"
#include "Platform/NotificationCenter.h"
#include "SessionManager.h"
#include "SessionLaunchCommand.h"
#include "Session.h"

#include <QDateTime>
#include <QJsonArray>
#include <QStandardPaths>
#include <QTimer>

HostRuntime::HostRuntime(const QString &configDir, SessionPersistence *persistence, QObject *parent)
    : QObject(parent)
    , m_configDir(configDir)
    , m_persistence(persistence)
{
    agentLookup = [](const std::optional<QString> &id) -> AgentRegistry::ProviderRef {
        // Only installed agents are considered, in the order filter returns them; with no id the
        // first one wins, and an unknown or uninstalled id ends in null.
        for (const AgentRegistry::ProviderRef &agent : InstalledAgentsCache::shared().filter(AgentRegistry::all())) {
            if (!id || agent->id() == *id)
                return agent;
        }
        return nullptr;
    };
    m_decisions = new HostDecisions(this);
    // m_decisions is a child, so QObject's destructor deletes it after this class's members are
    // gone. The QPointer reads as null by then, and a late event is dropped instead of reaching a
    // half-destroyed runtime.
    m_decisions->emitEvent = [self = QPointer<HostRuntime>(this)](const QJsonObject &event) {
        if (self)
            self->broadcast(event);
    };
    m_decisions->isProjectOpen = [self = QPointer<HostRuntime>(this)](const QString &path) {
        return self && self->project(path) != nullptr;
    };
    m_crownRestarts = new HostCrownRestarts(this);
    installOperations();
    HostDecisions::addOperations(*this);
    HostCrownRestarts::addOperations(*this);
    installWorkspace();
    observe();
    m_parity = std::make_unique<HostParityState>(*this);
    addOperation(QStringLiteral("limits.get"), [this](const QJsonObject &args, const std::shared_ptr<HostPeer> &) {
        return *m_parity->handle(QStringLiteral("limits.get"), args);
    });
    installComposer();
}

// Open projects go with their shared owners, which release their locks.
HostRuntime::~HostRuntime()
{
    // The notification center is shared and does not end with the runtime, so registrations made
    // under this object's address are dropped here, before its members go.
    NotificationCenter::defaultCenter().removeObservers(this);
}

void HostRuntime::addOperation(const QString &op, Operation operation)
{
    m_operations.insert(op, std::move(operation));
}

void HostRuntime::addHandler(OperationHandler handler)
{
    m_handlers << std::move(handler);
}

void HostRuntime::installOperations()
{
    for (const char *name : {"projects.list", "project.open", "project.close"}) {
        const QString op = QLatin1String(name);
        addOperation(op, [this, op](const QJsonObject &args, const std::shared_ptr<HostPeer> &) -> HostAnswer {
            // projectOperation returns none for names it does not know; the unchecked dereference
            // holds because the loop lists only the three it answers.
            return *projectOperation(op, args);
        });
    }
    const auto plain = [this](HostAnswer (HostRuntime::*method)(const QJsonObject &)) {
        return [this, method](const QJsonObject &args, const std::shared_ptr<HostPeer> &) {
            return (this->*method)(args);
        };
    };
    addOperation(QStringLiteral("sessions.list"), plain(&HostRuntime::sessionsListOp));
    addOperation(QStringLiteral("session.create"), plain(&HostRuntime::sessionCreateOp));
    addOperation(QStringLiteral("session.close"), plain(&HostRuntime::sessionCloseOp));
    addOperation(QStringLiteral("session.attach"),
                 [this](const QJsonObject &args, const std::shared_ptr<HostPeer> &client) {
                     return sessionAttachOp(args, client);
                 });
    addOperation(QStringLiteral("session.detach"),
                 [this](const QJsonObject &args, const std::shared_ptr<HostPeer> &client) {
                     return sessionDetachOp(args, client);
                 });
    addOperation(QStringLiteral("session.input"), plain(&HostRuntime::sessionInputOp));
    addOperation(QStringLiteral("session.send"), plain(&HostRuntime::sessionSendOp));
    addOperation(QStringLiteral("session.resize"), plain(&HostRuntime::sessionResizeOp));
    addOperation(QStringLiteral("session.transcript"), plain(&HostRuntime::sessionTranscriptOp));
}

HostAnswer HostRuntime::handle(const QString &op, const QJsonObject &args, const std::shared_ptr<HostPeer> &client)
{
    // Built-in names are compared first, so a table entry called "ping" or "host.stop" would not
    // be reached.
    if (op == QLatin1String("ping")) {
        const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
        return QJsonObject{{QStringLiteral("pong"), true}, {QStringLiteral("time"), now}};
    }
    if (op == QLatin1String("host.stop")) {
        if (!onStopRequested)
            return HostError::badArgs(QStringLiteral("this host cannot be stopped from the API"));
        const QJsonValue by = args.value(QStringLiteral("by"));
        const QString requester = by.isString() ? QStringLiteral("client '") + by.toString() + QLatin1Char('\'')
                                                : QStringLiteral("a client");
        // The reply is queued before the stop begins, so the requester hears "stopping".
        QTimer::singleShot(200, this, [this, requester] {
            // The timer is bound to this object and does not fire once it is destroyed. The
            // callback is tested again because it may have been cleared during the 200 ms.
            if (onStopRequested)
                onStopRequested(requester);
        });
        // Shells run in tmux and outlive the host; the requester tells the owner so.
        QJsonArray shells;
        for (const QString &name : shellTmuxSessions())
            shells.append(name);
        return QJsonObject{{QStringLiteral("stopping"), true}, {QStringLiteral("tmux_shells"), shells}};
    }
    if (const auto found = m_operations.constFind(op); found != m_operations.cend())
        return (*found)(args, client);
    for (const OperationHandler &handler : std::as_const(m_handlers)) {
        // The first handler that returns an answer ends the search, even when that answer is an
        // error.
        if (std::optional<HostAnswer> answer = handler(op, args, client))
            return std::move(*answer);
    }
    return HostError::unknownOp(op);
}

QStringList HostRuntime::shellTmuxSessions() const
{
    // A shell starts in tmux only where tmux is installed (see the shell's launch line).
    QStringList names;
    if (QStandardPaths::findExecutable(QStringLiteral("tmux")).isEmpty())
        return names;
    for (const std::shared_ptr<HostProject> &project : m_projects) {
        const SessionManager *manager = project->sessionManager();
        if (!manager)
            continue;
        for (const Session *session : manager->sessions()) {
            if (session->agent().id() != QLatin1String("shell"))
                continue;
            // The session's worktree comes first, then the manager's project folder, then the
            // project's path. The tmux name is built from the folder alone, so two shells in one
            // folder give the same name, which removeDuplicates reduces to one.
            const QString folder = session->worktreePath().value_or(manager->projectDir().value_or(project->path()));
            names << SessionLaunchCommand::tmuxSessionName(folder);
        }
    }
    names.removeDuplicates();
    return names;
}

void HostRuntime::registerClient(const std::shared_ptr<HostPeer> &client)
{
    // Replaces an entry left under the same address by a peer that has gone.
    m_clients.insert(client.get(), client);
    reconcileWorkspace();
}

void HostRuntime::unregister(const std::weak_ptr<HostPeer> &client)
{
    const auto same = [&client](const std::weak_ptr<HostPeer> &held) {
        // Two weak pointers are the same when neither orders before the other by owner. This still
        // works after the peer is destroyed, when lock() would return null, and tells apart a
        // newer peer at the same address.
        return !held.owner_before(client) && !client.owner_before(held);
    };
    // m_heldOutput stores bare addresses with no owner to compare, so the ones to drop are taken
    // from matching m_clients entries.
    QSet<const HostPeer *> gone;
    for (auto it = m_clients.begin(); it != m_clients.end();) {
        if (same(*it)) {
            gone.insert(it.key());
            it = m_clients.erase(it);
        } else {
            it = std::next(it);
        }
    }
    // The address may serve a new connection next; nothing held may wait for it.
    for (auto held = m_heldOutput.begin(); held != m_heldOutput.end();) {
        held->subtract(gone);
        held = held->isEmpty() ? m_heldOutput.erase(held) : std::next(held);
    }
    for (auto session = m_attachments.begin(); session != m_attachments.end();) {
        for (auto it = session->begin(); it != session->end();)
            it = same(*it) ? session->erase(it) : std::next(it);
        session = session->isEmpty() ? m_attachments.erase(session) : std::next(session);
    }
    m_workspace->forget(client);
    m_uploads->forget(client);
    reconcileWorkspace();
}

QList<std::shared_ptr<HostPeer>> HostRuntime::clients() const
{
    // Locked copies keep the peers alive while the caller uses the list, and a client registering
    // or leaving during a broadcast does not disturb its loop. The order follows the hash and is
    // not fixed.
    QList<std::shared_ptr<HostPeer>> live;
    for (const std::weak_ptr<HostPeer> &weak : m_clients) {
        if (std::shared_ptr<HostPeer> client = weak.lock())
            live << client;
    }
    return live;
}

void HostRuntime::broadcast(const QJsonObject &message)
{
    for (const std::shared_ptr<HostPeer> &client : clients())
        client->send(message);
}

