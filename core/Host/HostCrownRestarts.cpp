/*
 * Answers the crown operations of the host protocol and keeps the restarts they act on. A request
 * comes in through an operation registered at the end, has its arguments checked and gets back an
 * error, an immediate object or, for the history, work deferred to the thread pool. Beginning a
 * restart stores it under the crown's id, where commit, cancel and the listing find it again. An
 * ended restart stays stored until the same crown is restarted, so these operations test the phase
 * after looking one up and treat a terminal one as absent.
 */
#include "Host/HostCrownRestarts.h"

#include "Agent/Providers/AgentProvider.h"
#include "Agent/Watchers/ClaudeTranscriptLocator.h"
#include "CrownSessionJournal.h"
#include "Host/HostCrownRestart.h"
#include "Host/HostProject.h"
#include "Host/HostRuntime.h"
#include "Session.h"
#include "SessionManager.h"

#include <QJsonArray>
#include <QPointer>
#include <QThreadPool>

#include <algorithm>

namespace {
// A QSet iterates in no fixed order, so the ids are sorted to make equal sets give equal replies.
QJsonArray sortedArray(const QSet<QString> &set)
{
    QStringList list(set.cbegin(), set.cend());
    std::sort(list.begin(), list.end());
    return QJsonArray::fromStringList(list);
}

// Works in two halves: what belongs to the runtime, the project and its sessions is read here, and
// the pool thread gets only captured values.
HostAnswer crownHistory(HostRuntime &runtime, const QJsonObject &args)
{
    const QJsonValue path = args.value(QStringLiteral("project"));
    if (!path.isString())
        return HostError::badArgs(QStringLiteral("'project' is required"));
    const std::variant<HostProject *, HostError> opened = runtime.openProject(path.toString(), true);
    if (const auto *error = std::get_if<HostError>(&opened))
        return *error;
    const HostProject &project = *std::get<HostProject *>(opened);
    // The agent is optional: a missing or non-string value goes on as nullopt, which leaves the
    // choice to crownAgent.
    const QJsonValue agentArg = args.value(QStringLiteral("agent"));
    const std::variant<AgentRegistry::ProviderRef, HostError> found =
        runtime.crownAgent(agentArg.isString() ? std::optional<QString>(agentArg.toString()) : std::nullopt);
    if (const auto *error = std::get_if<HostError>(&found))
        return *error;
    const AgentRegistry::ProviderRef agent = std::get<AgentRegistry::ProviderRef>(found);
    // Only orchestrator sessions that already have an agent session id are counted; one without an
    // id has nothing to match against a history entry.
    QSet<QString> open;
    for (const Session *session : project.sessionManager()->sessions()) {
        if (session->role() == SessionRole::orchestrator && session->agentSessionID())
            open.insert(*session->agentSessionID());
    }
    // Copied, so the pool thread does not reach into the HostCrownRestarts object, and replacing
    // the builder later leaves this request unaffected.
    const auto builder = runtime.crownRestarts().historyBuilder;
    const QString projectPath = project.path();
    DeferredResponse deferred;
    deferred.work = [agent, builder, projectPath, open](DeferredResponse::Completion completion) {
        QThreadPool::globalInstance()->start([agent, builder, projectPath, open, completion] {
            QJsonArray entries;
            // Calling an empty std::function would throw; with no builder set the reply simply has
            // no entries.
            if (builder) {
                for (const CrownSessionEntry &entry : builder(*agent, projectPath))
                    entries << HostCrownRestarts::historyEntryInfo(entry);
            }
            // Runs on the pool thread. "live" is asked of the provider only now, while "open"
            // dates from the request, so the two may differ by whatever happened in between. A
            // provider that gives no answer is reported as an empty "live" list.
            completion(QJsonObject{{QStringLiteral("entries"), entries},
                                   {QStringLiteral("live"), sortedArray(agent->liveSessionIDs().value_or(QSet<QString>()))},
                                   {QStringLiteral("open"), sortedArray(open)},
                                   {QStringLiteral("agent"), agent->id()}});
        });
    };
    return deferred;
}

HostAnswer beginRestart(HostRuntime &runtime, const QJsonObject &args)
{
    const std::variant<HostRuntime::Found, HostError> found = runtime.lookup(args.value(QStringLiteral("session")));
    if (const auto *error = std::get_if<HostError>(&found))
        return *error;
    Session *session = std::get<HostRuntime::Found>(found).session;
    HostProject *project = std::get<HostRuntime::Found>(found).project;
    HostCrownRestarts &restarts = runtime.crownRestarts();
    // Asked twice, the ritual under way is the answer: no second wrap-up is typed.
    if (HostCrownRestart *running = restarts.restart(session->id());
        running && !HostCrownRestart::isTerminal(running->phase()))
        return QJsonObject{{QStringLiteral("restart"), running->info()}};

    SessionManager *manager = project->sessionManager();
    // All the project's sessions go in, not just the named one, because readiness chooses the
    // crown from the whole set.
    QList<RestartCrown::CrownCandidate> candidates;
    for (Session *tab : manager->sessions()) {
        candidates << RestartCrown::CrownCandidate{tab->id(),
                                                   tab->name(),
                                                   tab->worktreePath(),
                                                   tab->agent().id(),
                                                   tab->role(),
                                                   tab->state() == SessionState::exited,
                                                   tab->agentTranscriptPath()};
    }
    const RestartCrown::Readiness readiness = RestartCrown::readiness(candidates, project->path(), false);
    if (const auto *blocker = std::get_if<RestartCrown::Blocker>(&readiness))
        return HostError::failed(RestartCrown::blockerText(*blocker));
    // Refers into the local readiness value; HostCrownRestart keeps its own copy, so the plan
    // outlives this call.
    const RestartCrown::Plan &plan = std::get<RestartCrown::Plan>(readiness);
    // The caller may have named a session other than the crown readiness chose, a worker for
    // instance. That is refused, so a crown the caller did not name is never replaced.
    if (plan.crownID != session->id())
        return HostError::failed(QStringLiteral("В этом окне нет коронованной сессии — перезапускать нечего."));

    // The restart lives on after this reply and reports through this callback, hence the guarded
    // pointer to the runtime instead of a reference.
    auto *restart = new HostCrownRestart(plan, project->path(), manager, session->agentRef(),
                                         [self = QPointer<HostRuntime>(&runtime)](const QJsonObject &event) {
                                             if (self)
                                                 self->broadcast(event);
                                         });
    // Stored before it starts, so a client reacting to the first event can already commit or
    // cancel it by the crown's id.
    restarts.store(restart);
    restart->start();
    // Read after start, so the reply carries the phase and status that start left behind.
    return QJsonObject{{QStringLiteral("restart"), restart->info()}};
}

// The restart under way for the crown a "session" argument names.
std::variant<HostCrownRestart *, HostError> activeRestart(const HostRuntime &runtime, const QJsonValue &arg)
{
    // A non-string and a malformed id both end as the null QUuid and get the same bad-arguments
    // error.
    const QUuid id = arg.isString() ? QUuid::fromString(arg.toString()) : QUuid();
    if (id.isNull())
        return HostError::badArgs(QStringLiteral("'session' must be the crown's id"));
    HostCrownRestart *restart = runtime.crownRestarts().restart(id);
    if (!restart || HostCrownRestart::isTerminal(restart->phase()))
        return HostError::failed(QStringLiteral("no crown restart under way for ") + arg.toString());
    return restart;
}

// Commit can be refused by the restart itself, and that error is passed on; cancel returns nothing
// to check.
HostAnswer endRestart(HostRuntime &runtime, const QJsonObject &args, bool commit)
{
    const std::variant<HostCrownRestart *, HostError> found = activeRestart(runtime, args.value(QStringLiteral("session")));
    if (const auto *error = std::get_if<HostError>(&found))
        return *error;
    HostCrownRestart *restart = std::get<HostCrownRestart *>(found);
    if (commit) {
        if (const std::optional<HostError> error = restart->commit())
            return *error;
    } else {
        restart->cancel();
    }
    return QJsonObject{{QStringLiteral("restart"), restart->info()}};
}

HostAnswer listRestarts(const HostRuntime &runtime, const QJsonObject &args)
{
    const QJsonValue project = args.value(QStringLiteral("project"));
    // Normalized because the comparison below is by exact string. Without a string "project" there
    // is no filter, and restarts of every project are listed.
    const std::optional<QString> filter =
        project.isString() ? std::optional<QString>(HostRuntime::normalizedProjectPath(project.toString()))
                           : std::nullopt;
    QJsonArray list;
    for (const HostCrownRestart *restart : runtime.crownRestarts().all()) {
        if (HostCrownRestart::isTerminal(restart->phase()) || (filter && restart->project() != *filter))
            continue;
        list << restart->info();
    }
    return QJsonObject{{QStringLiteral("restarts"), list}};
}
} // namespace

HostCrownRestarts::HostCrownRestarts(QObject *parent)
    : QObject(parent)
{
    // The journal is opened inside the call, on the thread that runs it, so concurrent history
    // requests do not share one. A build that yields no value becomes an empty list, not an error.
    historyBuilder = [](const AgentProvider &agent, const QString &projectPath) {
        const std::unique_ptr<CrownSessionJournal> journal =
            CrownSessionJournal::open(CrownSessionJournal::defaultPath());
        return CrownSessionHistoryBuilder::build(agent, projectPath, *journal, ClaudeTranscriptLocator::projectsRoot(),
                                                 262144, 300)
            .value_or(QList<CrownSessionEntry>());
    };
}

QJsonObject HostCrownRestarts::historyEntryInfo(const CrownSessionEntry &entry)
{
    // Times travel as seconds with a fraction: 1500 ms after the epoch is sent as 1.5. "partial"
    // qualifies "message_count".
    return {{QStringLiteral("session_id"), entry.sessionID},
            {QStringLiteral("transcript_path"), entry.transcriptPath},
            {QStringLiteral("last_activity"), double(entry.lastActivity.toMSecsSinceEpoch()) / 1000.0},
            {QStringLiteral("bytes"), entry.transcriptBytes},
            {QStringLiteral("title"), entry.title},
            {QStringLiteral("message_count"), entry.messageCount},
            {QStringLiteral("partial"), entry.messageCountIsPartial}};
}

void HostCrownRestarts::store(HostCrownRestart *restart)
{
    // Parenting hands over ownership: the hash holds plain pointers, so a stored restart must not
    // be deleted elsewhere.
    restart->setParent(this);
    // Storing the same object twice must not delete it. The earlier one goes through deleteLater,
    // as it may still be running code further up the stack; lookups stop finding it as soon as the
    // insert below replaces it.
    if (HostCrownRestart *earlier = m_restarts.value(restart->plan().crownID); earlier && earlier != restart)
        earlier->deleteLater();
    m_restarts.insert(restart->plan().crownID, restart);
}

void HostCrownRestarts::addOperations(HostRuntime &runtime)
{
    HostRuntime *host = &runtime;
    // A std::function parameter lets plain functions, lambdas and listRestarts, which takes a
    // const runtime, share one registration path. The peer is dropped, so the answer does not
    // depend on which client asks.
    const auto add = [host](const char *op, std::function<HostAnswer(HostRuntime &, const QJsonObject &)> body) {
        host->addOperation(QLatin1String(op), [host, body](const QJsonObject &args, const std::shared_ptr<HostPeer> &) {
            return body(*host, args);
        });
    };
    add("crown.history", crownHistory);
    add("crown.restart", beginRestart);
    add("crown.restart.commit", [](HostRuntime &r, const QJsonObject &args) { return endRestart(r, args, true); });
    add("crown.restart.cancel", [](HostRuntime &r, const QJsonObject &args) { return endRestart(r, args, false); });
    add("crown.restarts", listRestarts);
}
