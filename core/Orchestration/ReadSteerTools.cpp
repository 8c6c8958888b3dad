/*
 * Answers a crown's requests about sessions that already exist, as JSON objects. The calls that
 * name one session go through findTarget first, which leaves the session null when the crown may
 * not address it; status and result then report it as not existing, while say and setHidden throw.
 * A say passes through delivery, which accepts or refuses it from the session's state, then
 * sayText, and is typed later from the main queue. result gets its text from lastAnswer, which
 * picks a reader by the session's agent. Nothing is kept between calls.
 */
#include "Orchestration/ReadSteerTools.h"

#include "Agent/Providers/AgentProvider.h"
#include "Orchestration/ClaudeTranscriptReader.h"
#include "Orchestration/CodexTranscriptReader.h"
#include "Orchestration/GrokTranscriptReader.h"
#include "Orchestration/OrchestrationHost.h"
#include "Orchestration/OrchestrationService.h"
#include "Orchestration/TranscriptText.h"
#include "Platform/MainQueue.h"
#include "Session.h"
#include "SessionManager.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QPointer>

namespace {
using Scope = OrchestrationService::AddressScope;

// One request resolved: where to look, who asks and which session is meant. The id stays filled in
// when session is null, so that an error can still name what was asked for.
struct Target
{
    OrchestrationHost *host = nullptr;
    // Parsed from the caller's trimmed text; text that is no UUID gives a null id.
    QUuid crown;
    QUuid id;
    // Borrowed from the manager's list, so it is for use within the current call only. Work put
    // off until later keeps the id and looks the session up again.
    Session *session = nullptr; // null when the crown may not address it
};

Target findTarget(const QString &orchestrator, const QJsonObject &args, Scope scope)
{
    const auto [host, id] = OrchestrationService::resolveSession(orchestrator, args);
    Target target{host, QUuid::fromString(orchestrator.trimmed()), id, nullptr};
    target.session = OrchestrationService::addressableSession(id, host->sessionManager()->sessions(),
                                                              target.crown, scope);
    return target;
}

QString stateText(const Session &session)
{
    return sessionStateRawValue(session.state());
}
} // namespace

// The first matching test decides the reason: a note without submit to an exited session is
// refused as no_reply_requires_submit, not session_exited. A plain text to an idle session passes
// every test and is delivered.
ReadSteerTools::SayDelivery ReadSteerTools::delivery(SessionState state, bool noReply, bool submit)
{
    if (noReply && !submit)
        return {SayDelivery::Kind::refused, QStringLiteral("no_reply_requires_submit")};
    if (state == SessionState::exited)
        return {SayDelivery::Kind::refused, QStringLiteral("session_exited")};
    // A note is meant to be folded into work under way, and an idle agent has none. Without
    // no_reply the same state is accepted, since the text may start a turn.
    if (noReply && state == SessionState::idle)
        return {SayDelivery::Kind::refused, QStringLiteral("agent_not_running")};
    if (state == SessionState::needsAttention)
        return {SayDelivery::Kind::refused, QStringLiteral("awaiting_permission")};
    // Must come after the refusals, so that a state refused above is not reported as absorbed.
    if (sessionStateIsBusy(state))
        return {SayDelivery::Kind::absorbed, {}};
    return {SayDelivery::Kind::delivered, {}};
}

QString ReadSteerTools::sayText(const QString &text, bool noReply)
{
    if (!noReply)
        return text;
    return QStringLiteral("[orchestrator note \u2014 context for what you are already doing; no reply needed]\n\n") + text
           + QStringLiteral("\n\n[Do not answer this note and do not stop to report on it. Fold it into the work you "
                            "are doing and carry on. If it genuinely blocks you, say so when you next report.]");
}

QJsonObject ReadSteerTools::status(const QString &orchestrator, const QJsonObject &args)
{
    const Target target = findTarget(orchestrator, args, Scope::workersAndDuty);
    if (!target.session)
        return {{QStringLiteral("exists"), false}, {QStringLiteral("state"), QStringLiteral("closed")}};
    const Session &s = *target.session;
    // The branch is derived from the worktree's last path component, not asked of git: a worktree
    // at /work/fix-login gives quorvane/fix-login. A session without a worktree gets an empty
    // string.
    const std::optional<QString> worktree = s.worktreePath();
    QJsonObject reply{{QStringLiteral("exists"), true},
                      {QStringLiteral("state"), stateText(s)},
                      {QStringLiteral("name"), s.name()},
                      {QStringLiteral("branch"),
                       worktree ? QStringLiteral("quorvane/") + QFileInfo(*worktree).fileName() : QString()}};
    if (s.state() == SessionState::exited) {
        reply.insert(QStringLiteral("exited"), true);
        // An exit whose code is unknown still reports exited, just without exit_code.
        if (s.exitCode())
            reply.insert(QStringLiteral("exit_code"), int(*s.exitCode()));
    }
    return reply;
}

QJsonObject ReadSteerTools::list(const QString &orchestrator)
{
    const auto [host, crown] = OrchestrationService::resolveCrown(orchestrator);
    QJsonArray entries;
    for (Session *s : host->sessionManager()->sessions()) {
        QString role;
        // Tested before parenthood, so a duty session is listed once, as duty, even if this crown
        // is its parent. Sessions that are neither are left out; dismissed ones stay in, marked
        // hidden.
        if (s->role() == SessionRole::duty)
            role = QStringLiteral("duty");
        else if (s->parentOrchestratorId() == crown)
            role = QStringLiteral("worker");
        else
            continue;
        entries.append(QJsonObject{{QStringLiteral("session_id"), OrchestrationService::idText(s->id())},
                                   {QStringLiteral("name"), s->name()},
                                   {QStringLiteral("state"), stateText(*s)},
                                   {QStringLiteral("agent"), s->agent().id()},
                                   {QStringLiteral("role"), role},
                                   {QStringLiteral("hidden"), s->isDismissed()}});
    }
    return {{QStringLiteral("sessions"), entries}};
}

std::optional<QString> ReadSteerTools::lastAnswer(const Session &session, const QString &workingDirectory)
{
    const std::optional<QString> adopted = session.agentTranscriptPath();
    if (!adopted || adopted->isEmpty())
        return session.agent().lastAssistantText(workingDirectory, QString());
    const std::optional<QString> text = TranscriptText::readFile(*adopted);
    // An adopted transcript that cannot be read gives no answer instead of falling back to the
    // folder's newest, which could hold another session's words.
    if (!text)
        return std::nullopt;
    const QString agent = session.agent().id();
    if (agent == QLatin1String("codex"))
        return CodexTranscriptReader::lastAssistantTextInRollout(*text);
    if (agent == QLatin1String("grok"))
        return GrokTranscriptReader::lastAssistantTextInChatHistory(*text);
    // Also the reader for every agent id not matched above; a new agent with its own transcript
    // format needs a branch before this line.
    return ClaudeTranscriptReader::lastAssistantTextInTranscript(*text);
}

QJsonObject ReadSteerTools::result(const QString &orchestrator, const QJsonObject &args)
{
    const Target target = findTarget(orchestrator, args, Scope::workersAndDuty);
    if (!target.session)
        return {{QStringLiteral("exists"), false}};
    const Session &s = *target.session;
    // Matters only while the session has adopted no transcript. The worktree comes first, then the
    // project folder, then the process's current folder.
    QString folder = s.worktreePath().value_or(QString());
    if (folder.isEmpty())
        folder = target.host->sessionManager()->projectDir().value_or(QDir::currentPath());
    const std::optional<QString> text = lastAnswer(s, folder);
    // has_result tells an answer that is empty from none at all, as text is an empty string in
    // both cases.
    return {{QStringLiteral("exists"), true},
            {QStringLiteral("state"), stateText(s)},
            {QStringLiteral("has_result"), text.has_value()},
            {QStringLiteral("text"), text.value_or(QString())}};
}

QJsonObject ReadSteerTools::say(const QString &orchestrator, const QJsonObject &args)
{
    const Target target = findTarget(orchestrator, args, Scope::workersAndDuty);
    if (!target.session)
        throw OrchestrationError::sessionNotFound(OrchestrationService::idText(target.id));
    const QJsonValue textValue = args.value(QStringLiteral("text"));
    // Control characters are left out when the text is typed: a text of nothing else would
    // type nothing and still press Enter on whatever the owner had half-typed in that tab.
    if (!textValue.isString() || Session::typableText(textValue.toString()).isEmpty())
        throw OrchestrationError::badArgs(QStringLiteral("'text' is required"));
    const bool submit = OrchestrationService::boolArg(args, QStringLiteral("submit"), true);
    const bool noReply = OrchestrationService::boolArg(args, QStringLiteral("no_reply"), false);
    // Read once, so that the decision and the state in the reply agree.
    const SessionState state = target.session->state();
    const QString stateName = sessionStateRawValue(state);
    const SayDelivery outcome = delivery(state, noReply, submit);
    if (outcome.kind == SayDelivery::Kind::refused)
        return {{QStringLiteral("sent"), false}, {QStringLiteral("reason"), outcome.reason}, {QStringLiteral("state"), stateName}};

    // Framed only after the check for typable text: the frame itself is never empty, so a blank
    // note would otherwise pass.
    const QString typed = sayText(textValue.toString(), noReply);
    // The manager may be destroyed before the queued call runs; the guarded pointer then reads
    // null and nothing is typed.
    QPointer<SessionManager> manager = target.host->sessionManager();
    const QUuid id = target.id;
    // Typed after the reply: the crown hears back at once, the worker gets it next.
    MainQueue::async([manager, id, typed, submit] {
        if (!manager)
            return;
        // Looked up afresh by id, since the session may have closed or exited in between. The
        // reply's sent therefore means queued, not yet typed.
        if (Session *session = manager->sessionWithId(id); session && session->state() != SessionState::exited)
            session->sendText(typed, submit);
    });
    return {{QStringLiteral("sent"), true},
            {QStringLiteral("absorbed_into_current_turn"), outcome.kind == SayDelivery::Kind::absorbed},
            {QStringLiteral("state"), stateName}};
}

QJsonObject ReadSteerTools::setHidden(const QString &orchestrator, const QJsonObject &args, bool hide)
{
    // Takes the workers scope, where the other calls that name a session take workersAndDuty.
    const Target target = findTarget(orchestrator, args, Scope::workers);
    if (!target.session)
        throw OrchestrationError::sessionNotFound(OrchestrationService::idText(target.id));
    // Copied before the manager acts, so the reply does not touch the session pointer afterwards.
    const QString name = target.session->name();
    SessionManager *manager = target.host->sessionManager();
    const bool changed = hide ? manager->dismissSession(target.id) : manager->undismissSession(target.id);
    return {{QStringLiteral("hidden"), hide}, {QStringLiteral("changed"), changed}, {QStringLiteral("name"), name}};
}
