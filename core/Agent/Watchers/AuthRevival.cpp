/*
 * Decides whether a stalled session gets a revival text, and words that text and the owner's
 * notice. The functions keep no state: each result follows from the arguments alone, so a held
 * session has to be put to plan() again with fresh values.
 */
#include "Agent/Watchers/AuthRevival.h"

RevivalDelivery AuthRevivalDelivery::plan(std::optional<SessionState> state, bool isSpawnedWorker,
                                          bool autoReviveEnabled)
{
    // The order matters: with revival disabled, or in an owner's tab, even a vanished session is
    // held and not dropped, because the state is looked at last.
    if (!autoReviveEnabled)
        return RevivalDelivery::hold(QStringLiteral("auto_revive_disabled"));
    // The owner types into a crown, a duty watcher or a plain tab: nothing is typed for them.
    if (!isSpawnedWorker)
        return RevivalDelivery::hold(QStringLiteral("owner_operated_tab"));
    if (!state)
        return RevivalDelivery::drop(QStringLiteral("session_gone"));
    // Text is typed only where an agent takes it as input. At idle no agent is there to read it,
    // and at needsAttention it could answer the open question, so both wait for a later
    // evaluation.
    switch (*state) {
    case SessionState::generating:
    case SessionState::thinking:
    case SessionState::userInput:
        return RevivalDelivery::deliver();
    case SessionState::idle:
        return RevivalDelivery::hold(QStringLiteral("agent_not_running"));
    case SessionState::needsAttention:
        return RevivalDelivery::hold(QStringLiteral("awaiting_permission"));
    case SessionState::exited:
        return RevivalDelivery::drop(QStringLiteral("session_exited"));
    }
    // Reached only by a value outside the enumerators. Leaving out a default case lets compilers
    // warn when a new state is not handled.
    return RevivalDelivery::drop(QStringLiteral("session_gone"));
}

QString AuthRevivalMessage::text(StallAgent agent)
{
    // Each cause continues "Your previous turn " and is followed by ", so nothing", so it has to
    // start with a verb and end without punctuation.
    QString cause;
    switch (agent) {
    case StallAgent::claude:
        cause = QStringLiteral("died on an API 401 (the OAuth token was revoked mid-task \u2014 the owner has since "
                               "re-authenticated)");
        break;
    case StallAgent::codex:
        cause = QStringLiteral("died because Codex could not refresh its access token (the owner has since signed "
                               "in again)");
        break;
    case StallAgent::grok:
        cause = QStringLiteral("ended with an authentication failure (Grok reported the turn as "
                               "`authentication_failed`; the owner has since signed in again)");
        break;
    }
    return QStringLiteral("[quorvane] Authentication is working again. Your previous turn ") + cause
           + QStringLiteral(", so nothing you were doing was finished or reported. "
                            "First commit any uncommitted work in your worktree, so it cannot be "
                            "lost if this happens again. Then pick up exactly where you stopped and "
                            "carry on \u2014 no need to start over or to re-plan.");
}

QString StallNotice::agentName(StallAgent agent)
{
    switch (agent) {
    case StallAgent::claude:
        return QStringLiteral("Claude Code");
    case StallAgent::codex:
        return QStringLiteral("Codex");
    case StallAgent::grok:
        return QStringLiteral("Grok");
    }
    return {};
}

QString StallNotice::signInStep(StallAgent agent)
{
    // The bare command without "run"; Codex is signed in from a shell, the others by a slash
    // command inside the agent.
    return agent == StallAgent::codex ? QStringLiteral("codex login") : QStringLiteral("/login");
}

QString StallNotice::title(bool subAgents)
{
    return subAgents ? QStringLiteral("Sub-agent stalled on auth") : QStringLiteral("Agent stalled on auth");
}

QString StallNotice::body(const QStringList &names, const std::set<StallAgent> &agents, bool subAgents)
{
    const bool claude = agents.count(StallAgent::claude) > 0;
    const bool codex = agents.count(StallAgent::codex) > 0;
    // Workers share the owner's login, which the crown's tab can renew; an owner's tab
    // renews it itself.
    QString action = subAgents ? QStringLiteral("run /login in the crown")
                               : (names.size() > 1 ? QStringLiteral("run /login in one of their tabs")
                                                   : QStringLiteral("run /login in its tab"));
    // Codex overrides the /login wording chosen above, since that command does not renew its
    // login. The action has to read well both after "needs you to " and after the dash below.
    if (claude && codex)
        action = QStringLiteral("sign in to Claude and Codex again");
    else if (codex)
        action = QStringLiteral("run codex login");
    // Without names the sentence is built differently and stays singular, for example "A sub-agent
    // needs you to run /login in the crown."
    if (names.isEmpty())
        return (subAgents ? QStringLiteral("A sub-agent needs you to ") : QStringLiteral("An agent needs you to "))
            + action + QLatin1Char('.');
    // One or two names are spelled out, more become a count: "A is", "A and B are", "3 sub-agents
    // are". This keeps the notice short however many sessions stalled.
    QString subject;
    QString verb = QStringLiteral("are");
    if (names.size() == 1) {
        subject = names.first();
        verb = QStringLiteral("is");
    } else if (names.size() == 2) {
        subject = names.at(0) + QStringLiteral(" and ") + names.at(1);
    } else {
        subject = QString::number(names.size()) + (subAgents ? QStringLiteral(" sub-agents") : QStringLiteral(" agents"));
    }
    return subject + QLatin1Char(' ') + verb + QStringLiteral(" waiting on a revoked token \u2014 ") + action
           + QLatin1Char('.');
}
