/*
 * Describes one session as a flat JSON object. sessionInfo collects the fields and calls roleName
 * for the role word and needsAttention for the attention flag; all three only read the session and
 * keep nothing between calls. A value the session lacks is left out instead of sent as null, so a
 * reader must test for the key.
 */
#include "Host/HostRuntime.h"

#include "Agent/Providers/AgentProvider.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "Host/HostParityState.h"
#include "Session.h"
#include "SessionManager.h"
#include "TerminalEngine.h"

QString HostRuntime::roleName(const Session &session)
{
    // The session's own role wins over its agent: an orchestrator whose agent is "shell" still
    // reports "crown". Only a plain session gets as far as the checks below.
    switch (session.role()) {
    case SessionRole::orchestrator:
        return QStringLiteral("crown");
    case SessionRole::duty:
        return QStringLiteral("duty");
    case SessionRole::plain:
        break;
    }
    if (session.agent().id() == QLatin1String("shell"))
        return QStringLiteral("shell");
    // Asked after the shell test, so a shell that has a parent reports "shell", not "worker".
    return session.parentOrchestratorId() ? QStringLiteral("worker") : QStringLiteral("plain");
}

// A worker waiting for an answer is its crown's business while that crown lives; the
// owner is asked only when nobody else will answer.
bool HostRuntime::needsAttention(const Session &session)
{
    // These two count whatever the state is and whether or not a crown lives, so they must come
    // before the state test.
    if (session.isAuthStalled() || session.hasUnrelayedNotice())
        return true;
    if (session.state() != SessionState::needsAttention)
        return false;
    const std::optional<QUuid> parent = session.parentOrchestratorId();
    const auto *manager = qobject_cast<const SessionManager *>(session.manager());
    if (!parent || !manager)
        return true;
    // The first match settles it: a living crown gives false, an exited one true. A parent that is
    // no longer listed, or is listed without the orchestrator role, falls through to true, so the
    // owner is asked.
    for (const Session *other : manager->sessions()) {
        if (other->id() == *parent && other->role() == SessionRole::orchestrator)
            return other->state() == SessionState::exited;
    }
    return true;
}

QJsonObject HostRuntime::sessionInfo(const Session &session, const QString &project)
{
    QJsonObject info{{QStringLiteral("id"), idText(session.id())},
                     {QStringLiteral("project"), project},
                     {QStringLiteral("name"), session.name()},
                     {QStringLiteral("role"), roleName(session)},
                     {QStringLiteral("agent"), session.agent().id()},
                     {QStringLiteral("agent_name"), session.agent().displayName()},
                     {QStringLiteral("model"), session.model()},
                     {QStringLiteral("state"), sessionStateRawValue(session.state())},
                     {QStringLiteral("hidden"), session.isDismissed()},
                     {QStringLiteral("auth_stalled"), session.isAuthStalled()},
                     {QStringLiteral("unrelayed_notice"), session.hasUnrelayedNotice()},
                     {QStringLiteral("attention"), needsAttention(session)}};
    if (const std::optional<QUuid> parent = session.parentOrchestratorId())
        info.insert(QStringLiteral("parent"), idText(*parent));
    // Adds the key only when there is a value; a present but empty string is still added.
    const auto text = [&info](const char *key, const std::optional<QString> &value) {
        if (value)
            info.insert(QLatin1String(key), *value);
    };
    text("worktree", session.worktreePath());
    text("branch", session.branch());
    text("effort", session.effort());
    if (const std::optional<qint32> code = session.exitCode())
        info.insert(QStringLiteral("exit_code"), *code);
    if (const std::optional<double> percent = session.contextPercent())
        info.insert(QStringLiteral("context_percent"), *percent);
    if (const std::optional<double> cost = session.costUSD())
        info.insert(QStringLiteral("cost_usd"), *cost);
    text("agent_session_id", session.agentSessionID());
    if (const AgentTerminalView *view = session.terminalView()) {
        info.insert(QStringLiteral("cols"), view->engine().columns());
        info.insert(QStringLiteral("rows"), view->engine().rows());
    }
    // Merged last, and insert replaces: a parity field that shares a key with one set above
    // overrides it.
    const QJsonObject parity = HostParityState::sessionFields(session);
    for (auto it = parity.begin(); it != parity.end(); ++it)
        info.insert(it.key(), it.value());
    return info;
}
