/*
 * Words the notices about sub-agents and crowns. message() writes the line meant for a worker's
 * crown, ownerDelivery() the notice for the owner when a gap in the crown means nobody else will
 * report, and two smaller functions cover a worker held at a confirmation and the death of a crown
 * itself. Everything here only builds text from its arguments: no state is kept and nothing is
 * sent, so delivery is up to the caller. An empty result means there is nothing to say.
 */
#include "Orchestration/OrchestratorNotify.h"

namespace OrchestratorNotify {
namespace {

// Zero is a real exit code and prints as "0"; only an absent code becomes "unknown".
QString codeText(std::optional<qint32> code)
{
    return code ? QString::number(*code) : QStringLiteral("unknown");
}

// An empty optional equals no enumerator, so an unknown agent gets the Claude wording here and in
// authLogin(), whereas toolName() calls it "The agent". Cause and login command appear in the same
// message, so the two functions must branch alike.
QString authCause(std::optional<StallAgent> agent)
{
    if (agent == StallAgent::codex)
        return QStringLiteral("Codex could not refresh its access token mid-task");
    if (agent == StallAgent::grok)
        return QStringLiteral("Grok ended the turn with an authentication failure");
    return QStringLiteral("Claude Code asked it to run /login mid-task");
}

QString authLogin(std::optional<StallAgent> agent)
{
    if (agent == StallAgent::codex)
        return QStringLiteral("codex login");
    if (agent == StallAgent::grok)
        return QStringLiteral("grok login");
    return QStringLiteral("/login");
}

QString toolName(std::optional<StallAgent> agent)
{
    if (!agent)
        return QStringLiteral("The agent");
    // There is no default case, so a compiler that checks enum switches can point out an agent
    // added later; until it is handled, the neutral name below is used.
    switch (*agent) {
    case StallAgent::claude:
        return QStringLiteral("Claude Code");
    case StallAgent::codex:
        return QStringLiteral("Codex");
    case StallAgent::grok:
        return QStringLiteral("Grok Build");
    }
    return QStringLiteral("The agent");
}

// Each phrase is a clause that ownerDelivery() sets after "and", so a new one must read on from
// there, without a capital or a full stop.
QString gapPhrase(CrownGap gap)
{
    switch (gap) {
    case CrownGap::gone:
        return QStringLiteral("its crown is gone");
    case CrownGap::notCrowned:
        return QStringLiteral("its crown is no longer crowned");
    case CrownGap::exited:
        return QStringLiteral("its crown died");
    }
    return {};
}

} // namespace

std::optional<QString> message(const Event &event, bool hasParent, const QString &name, const QString &sessionID,
                               std::optional<StallAgent> agent)
{
    // Without a parent there is no crown to address, whatever the event was.
    if (!hasParent)
        return std::nullopt;
    // The trailing space lets every case go on with a verb. For a worker named Wren that finished,
    // the line starts: [quorvane] sub-agent "Wren" finished its turn.
    const QString head = QStringLiteral("[quorvane] sub-agent \"") + name + QStringLiteral("\" ");
    // Spelled as a complete tool call with the session id filled in, because the crown's tools
    // take the id while the rest of the line shows only the name.
    const QString result = QStringLiteral("result(session_id: \"") + sessionID + QStringLiteral("\")");
    switch (event.kind) {
    case Event::Kind::exited:
        return head + QStringLiteral("exited (code ") + codeText(event.exitCode) + QStringLiteral(") \u2014 read ")
               + result + QStringLiteral(" for its final output");
    case Event::Kind::turnFinished:
        return head + QStringLiteral("finished its turn \u2014 read ") + result;
    case Event::Kind::waitingForOwner:
        return head + QStringLiteral("waits for its owner \u2014 ") + toolName(agent)
               + QStringLiteral(" stopped at a confirmation of its own before its first prompt, so its task is not "
                                "delivered yet; the owner was asked to answer it on the worker's tab, and the task "
                                "goes in once they do. Send it nothing meanwhile: a typed text would answer that "
                                "confirmation.");
    case Event::Kind::stalled:
        // The two kinds of stall need opposite advice: after an auth failure the session is alive
        // and can be revived with say(), so the crown must not close it, while a worker that never
        // started cannot use any text sent to it.
        if (event.reason == AgentStallDetector::Reason::auth) {
            return head + QStringLiteral("is stalled on auth \u2014 ") + authCause(agent)
                   + QStringLiteral(", so its turn ended without finishing and no turn-finish notice is coming. The "
                                    "session is still alive and its worktree may hold uncommitted work. Anything you "
                                    "send it now fails the same way: ask the owner to run ")
                   + authLogin(agent) + QStringLiteral(", then revive it with say(session_id: \"") + sessionID
                   + QStringLiteral("\", \u2026) \u2014 asking it to commit its work-in-progress first. Do not close "
                                    "or respawn it.");
        }
        // Any stall reason other than auth ends up here, so a reason added later would be
        // announced as "never started" until it gets a branch of its own.
        return head + QStringLiteral("never started \u2014 ") + toolName(agent)
               + QStringLiteral(" came up without a session (its CLI reported the failure and fell back to its "
                                "welcome screen), so no turn ran, no turn-finish notice is coming, and ")
               + result
               + QStringLiteral(" will stay empty however long you wait. Do NOT read the empty result as work "
                                "finished with no output, and do not keep prodding it: anything you send lands on a "
                                "welcome screen. Tell the owner this worker needs its tab restarted (and its own home "
                                "directory writable) before it can take any work.");
    }
    return std::nullopt;
}

// The switch mirrors the one in message(), but speaks to a person: it points to the worker's tab
// instead of a tool call and, where a report was lost, says what became of the crown.
OwnerDelivery ownerDelivery(const Event &event, CrownGap gap, const QString &name, const QString &)
{
    switch (event.kind) {
    case Event::Kind::exited:
        return {OwnerNotice{QStringLiteral("Sub-agent exited unattended"),
                            name + QStringLiteral(" exited (code ") + codeText(event.exitCode) + QStringLiteral(") and ")
                                + gapPhrase(gap)
                                + QStringLiteral(", so nothing reported it. Its final output is on its tab.")}};
    case Event::Kind::waitingForOwner:
        return {OwnerNotice{QStringLiteral("Sub-agent waits for you"),
                            name + QStringLiteral(" stopped at a confirmation before its first prompt and ")
                                + gapPhrase(gap)
                                + QStringLiteral(". Answer it on its tab; its task goes in once you do.")}};
    case Event::Kind::turnFinished:
        return {OwnerNotice{QStringLiteral("Sub-agent finished \u2014 nobody relayed it"),
                            name + QStringLiteral(" finished its turn and ") + gapPhrase(gap)
                                + QStringLiteral(", so no report is coming. Open its tab to read what it did.")}};
    case Event::Kind::stalled:
        // An auth stall returns a default-constructed delivery, so this function words no notice
        // for it.
        if (event.reason == AgentStallDetector::Reason::auth)
            return {};
        // The gap is left out because it changes nothing for the owner: this worker will not take
        // a turn whether or not a crown is there.
        return {OwnerNotice{QStringLiteral("Sub-agent never started"),
                            name
                                + QStringLiteral(" launched without a session \u2014 its CLI could not create one and "
                                                 "fell back to its welcome screen, so it will never take a turn. Open "
                                                 "its tab to see what the CLI reported.")}};
    }
    return {};
}

// Used without a gap, so it says nothing about the crown; title and advice match the waiting case
// of ownerDelivery() and should be changed together with it.
OwnerNotice waitingForOwnerNotice(const QString &name)
{
    return {QStringLiteral("Sub-agent waits for you"),
            name + QStringLiteral(" stopped at a confirmation before its first prompt. Answer it on its tab; its task "
                                  "goes in once you do.")};
}

// With code 1 and two orphans the body reads, after the crown sign and name: exited (code 1). 2
// sub-agents are now running unsupervised, and so on. A missing code is dropped altogether here,
// not shown as "unknown".
OwnerNotice crownDeathNotice(const QString &crownName, std::optional<qint32> exitCode, qint64 orphanCount)
{
    QString body = QStringLiteral("\U0001F451 ") + crownName + QStringLiteral(" exited");
    if (exitCode)
        body += QStringLiteral(" (code ") + QString::number(*exitCode) + QLatin1Char(')');
    // Closes the first sentence whether or not a code was added, so the orphan text can start with
    // a capital or a number.
    body += QStringLiteral(". ");
    // A negative count is treated like zero. One orphan has its own branch because verb and
    // pronoun change along with the noun.
    if (orphanCount <= 0)
        body += QStringLiteral("No sub-agents were running under it.");
    else if (orphanCount == 1)
        body += QStringLiteral("1 sub-agent is now running unsupervised \u2014 nothing will relay its result.");
    else
        body += QString::number(orphanCount)
                + QStringLiteral(" sub-agents are now running unsupervised \u2014 nothing will relay their results.");
    return {QStringLiteral("Crown died"), body};
}

} // namespace OrchestratorNotify
