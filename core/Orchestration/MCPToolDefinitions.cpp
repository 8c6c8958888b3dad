/*
 * Builds the list of tools that the bridge shows to an agent, each with a name, a description, an
 * input schema and behaviour hints. toolDefinitions() puts the entries together from the small
 * helpers above it, and annotatedToolDefinitions() adds the hints from toolBehaviour() by tool
 * name. Nothing here runs a tool: the names and arguments travel on to the application, and the
 * descriptions are the agent's guide to using them. The functions keep no state, so the result
 * depends on the agent ids alone.
 */
#include "Orchestration/MCPToolDefinitions.h"

namespace {
// One property of an input schema. An empty values list leaves "enum" out altogether, because an
// empty enum would allow no value at all; this is what happens to "agent" when no agent ids are
// given.
QJsonObject property(const QString &type, const QString &description, const QStringList &values = {})
{
    QJsonObject p{{QStringLiteral("type"), type}, {QStringLiteral("description"), description}};
    if (!values.isEmpty())
        p.insert(QStringLiteral("enum"), QJsonArray::fromStringList(values));
    return p;
}

// "properties" is present even when empty, while "required" is left out when it has no names. A
// tool without arguments thus gets {"properties":{},"type":"object"} as its schema.
QJsonObject tool(const QString &name, const QString &description, const QJsonObject &properties,
                 const QStringList &required)
{
    QJsonObject schema{{QStringLiteral("type"), QStringLiteral("object")}, {QStringLiteral("properties"), properties}};
    if (!required.isEmpty())
        schema.insert(QStringLiteral("required"), QJsonArray::fromStringList(required));
    return {{QStringLiteral("name"), name}, {QStringLiteral("description"), description}, {QStringLiteral("inputSchema"), schema}};
}

// The properties of a tool that takes a session id and nothing else. It does not mark the id as
// required; each caller passes "session_id" in the required list itself.
QJsonObject sessionOnly(const QString &description)
{
    return {{QStringLiteral("session_id"), property(QStringLiteral("string"), description)}};
}

// JSON Schema type names, kept short because they recur in the long property lists below.
const QString S = QStringLiteral("string");
const QString B = QStringLiteral("boolean");
} // namespace

// The order of the append calls is the order in which a client receives the tools. Within a tool
// the order of the pairs has no effect, because QJsonObject keeps its keys sorted: spawn's
// properties go out as agent, background, base_branch, branch, model, task, tier. The tool names
// must match those in toolBehaviour(), and "merge" and "close" are also compared by name in the
// bridge runner's exchange().
QJsonArray MCPToolDefinitions::toolDefinitions(const QStringList &agentIds)
{
    QJsonArray tools;
    // Only "task" is required; the description of each other argument says what leaving it out
    // means. "agent" is limited to the ids passed in and "tier" to three fixed words, while
    // "model" stays free text because no list of models is at hand here. Since both "model" and
    // "tier" can be given at once, the texts of both state that "model" wins, and they must keep
    // saying the same.
    tools.append(tool(
        QStringLiteral("spawn"),
        QStringLiteral(
            "Create a new sub-agent session in its own git worktree (branch quorvane/<branch>) and start an agent there "
            "with the given task as its opening prompt. Returns the new session_id, branch and worktree_path, plus "
            "'selection' \u2014 a one-line statement of which agent and model/reasoning effort the worker actually got, "
            "and why. Use this to delegate a unit of work \u2014 one feature/stage = one branch. Say WHAT the work is and "
            "let Quorvane staff it: 'tier' declares the character of the task (tier=light for mechanical/routine chores, "
            "tier=standard for ordinary coding, tier=heavy for architecture/review/hard problems) and the app maps it to "
            "a model for Claude or to a reasoning effort for Codex. WHICH agent runs it is also the app's decision \u2014 "
            "it follows the owner's configured primary agent and moves a worker to the other agent only when the "
            "primary's subscription limit is actually used up, something you cannot see and are not meant to. So pass "
            "'agent' only when the choice itself is the point \u2014 e.g. agent:\"codex\" to get a second opinion from a "
            "different model family \u2014 and 'model' only when a specific model id is; both override the app's choice. "
            "Pass background:true for a worker the owner does not need to watch \u2014 it runs with no tab at all, which "
            "is how you spawn several without burying their tab strip."),
        {{QStringLiteral("task"), property(S, QStringLiteral("The task/prompt handed to the sub-agent as its first message."))},
         {QStringLiteral("branch"),
          property(S, QStringLiteral("Short branch name (becomes quorvane/<branch>). Optional \u2014 a unique name is "
                                     "generated if omitted."))},
         {QStringLiteral("agent"),
          property(S,
                   QStringLiteral(
                       "Force a specific agent, overriding the app's own choice. OMIT IT unless the agent is the point "
                       "of the request: left out, Quorvane picks the owner's configured primary agent and only moves "
                       "the worker to the other one when the primary's subscription quota is exhausted \u2014 it knows "
                       "the remaining limits, the login state and the owner's preference, and you do not. Name one to "
                       "buy something the default cannot: a second opinion from a different model family, or a "
                       "comparison across the two."),
                   agentIds)},
         {QStringLiteral("base_branch"),
          property(S, QStringLiteral("Branch to fork the worktree from. Defaults to the repo's default branch. Pass a "
                                     "worker's branch to run a tester on top of its work."))},
         {QStringLiteral("tier"),
          property(S,
                   QStringLiteral(
                       "How demanding the work is \u2014 the one input only you have, since you wrote the task. light = "
                       "mechanical or routine (renames, boilerplate, doc tweaks), standard = ordinary coding, heavy = "
                       "architecture, reviews, hard problems. The app turns that into whatever its chosen agent's "
                       "capability dial actually is: a model for Claude (haiku/sonnet, heavy = its own strongest "
                       "default), a reasoning effort for Codex (low/medium/high). Ignored when 'model' is set. If a "
                       "tier ends up with no mapping at all, the reply says so in 'tier_note' rather than pretending "
                       "it took effect."),
                   {QStringLiteral("light"), QStringLiteral("standard"), QStringLiteral("heavy")})},
         {QStringLiteral("model"),
          property(S, QStringLiteral(
                          "Exact model id/alias to launch the sub-agent with (e.g. 'haiku', 'sonnet' for claude). "
                          "Overrides 'tier' and the app's own capability choice, so use it only when a specific model "
                          "is the point; 'tier' is the normal way to ask. Omit to use the agent's default model."))},
         {QStringLiteral("background"),
          property(B, QStringLiteral(
                          "Start this worker with no tab in the owner's window (default false). It is identical in "
                          "every other way \u2014 same worktree, same tools, still in list(), still reachable by "
                          "status/result/say \u2014 the owner just doesn't have to look at it. Prefer it whenever you "
                          "are spawning more than one worker at a time, or handing out a long mechanical chore: a "
                          "strip with five tabs the owner never opens is the problem this solves. The app puts a "
                          "hidden worker back on the strip by itself if it ever needs a human (a permission prompt, an "
                          "auth stall, or a death you cannot relay), so hiding one can never strand it. Use restore() "
                          "when the worker is fine but its work is what the owner should now look at."))}},
        {QStringLiteral("task")}));
    // The text names the states and the two special answers, exists:false and exited:true, so that
    // an agent knows when to stop polling. A change to the reply's fields in the application has
    // to be repeated here, as nothing checks the two against each other.
    tools.append(tool(
        QStringLiteral("status"),
        QStringLiteral("Get a session's current state (idle/thinking/generating/userInput/exited) and branch, or "
                       "{exists:false} if it was closed. Works for a sub-agent you spawned and for this window's duty "
                       "watcher. When the agent process has terminated, returns exited:true and exit_code \u2014 stop "
                       "polling and read result()."),
        sessionOnly(QStringLiteral("The session_id returned by spawn.")), {QStringLiteral("session_id")}));
    // Takes no arguments, hence the two empty lists. The description explains the "role" and
    // "hidden" fields because the agent has to tell its own workers from the duty watcher, which
    // it may address but not close or merge.
    tools.append(tool(
        QStringLiteral("list"),
        QStringLiteral(
            "List the sessions this orchestrator can address. Each entry has a role: \"worker\" for a sub-agent you "
            "spawned, or \"duty\" for this window's long-lived duty watcher (the \U0001F6E1 tab that owns production "
            "Monitors) \u2014 delegate long watches to it with say(); you cannot close or merge it. At most one duty "
            "entry, and it is absent when the user has not opened one. Nothing else in the window is listed. Each "
            "entry also carries hidden:true when that session currently has no tab in the owner's window \u2014 it is "
            "running and fully reachable, the owner just isn't looking at it."),
        {}, {}));
    // has_result is part of the described reply so that an agent can tell a session without any
    // answer yet from one whose answer is an empty text.
    tools.append(tool(
        QStringLiteral("result"),
        QStringLiteral("Read a session's most recent answer (from its transcript) \u2014 use it to judge whether a "
                       "sub-agent finished or asked a question, and to summarize its work; on the duty watcher it reads "
                       "back what it acknowledged or what a monitor woke it with. Returns {has_result, text, state}."),
        sessionOnly(QStringLiteral("The session to read.")), {QStringLiteral("session_id")}));
    // Only the target and the text are required. The two flags have opposite defaults, submit true
    // and no_reply false, and as the schema carries no "default" member, the descriptions are the
    // only place where an agent learns them. A refusal is described as an ordinary reply with
    // sent:false and a reason, so the agent is told to look at the reply rather than take delivery
    // for granted.
    tools.append(tool(
        QStringLiteral("say"),
        QStringLiteral(
            "Send text into a session you can address \u2014 a sub-agent you spawned (a clarification or a 'please "
            "rework X' instruction), or this window's duty watcher, to hand it a watch: say what to watch, what counts "
            "as a deviation, and when to wake the user. By default the text is submitted (Enter); pass submit=false to "
            "type without submitting. Set no_reply=true for anything you do not need an answer to \u2014 see that "
            "field. Returns {sent, absorbed_into_current_turn, state}, or {sent:false, reason, state} when the target "
            "could not be typed into."),
        {{QStringLiteral("session_id"), property(S, QStringLiteral("Target session_id."))},
         {QStringLiteral("text"), property(S, QStringLiteral("Text to send."))},
         {QStringLiteral("submit"), property(B, QStringLiteral("Whether to press Enter after the text (default true)."))},
         {QStringLiteral("no_reply"),
          property(B,
                   QStringLiteral(
                       "Mark this as a one-way note rather than an instruction to act on now (default false). The test "
                       "is not what the message says, it is whether you need something back before you can proceed: "
                       "no => no_reply=true. That covers steers, constraints, heads-ups and 'when you're done, also X' "
                       "\u2014 the bulk of what you send. Use the default only for questions and for work you are about "
                       "to wait on. A no_reply note is framed so the sub-agent folds it into what it is already doing "
                       "instead of stopping to answer, and if the target is mid-turn its CLI absorbs the note into that "
                       "turn, costing no extra turn at all \u2014 so prefer sending it while status() says "
                       "generating/thinking. Check absorbed_into_current_turn in the reply to see whether that "
                       "happened. A no_reply note is refused (sent:false) when the target is at a permission prompt or "
                       "has no agent running, since typing there would answer the prompt or run a shell command; fix "
                       "that and resend."))}},
        {QStringLiteral("session_id"), QStringLiteral("text")}));
    // Much of the text sets this apart from "close", since an agent that mixed the two up would
    // end a worker it only meant to hide. The pair to undo it is "restore"; both are marked as
    // acting but not destructive in toolBehaviour().
    tools.append(tool(
        QStringLiteral("dismiss"),
        QStringLiteral(
            "Take a sub-agent YOU spawned off the owner's tab strip WITHOUT ending it. This is not close: the agent "
            "keeps running, keeps its worktree and its uncommitted work, stays in list(), and still answers "
            "status/result/say. Use it to tidy up after a worker whose result you have read but whose branch is not "
            "merged yet, instead of asking to close it. No confirmation is needed \u2014 nothing is destroyed, and the "
            "owner brings it back with one click. The app itself puts a hidden worker back if it needs a human "
            "(permission prompt, auth stall, or an exit nobody is relaying)."),
        sessionOnly(QStringLiteral("Sub-agent to hide.")), {QStringLiteral("session_id")}));
    // The reply is described as hidden:false in both cases, so "changed" is the field that tells
    // whether the call did anything. Calling it for a session that already has a tab is thus no
    // error.
    tools.append(tool(
        QStringLiteral("restore"),
        QStringLiteral("Put a hidden sub-agent of yours back on the owner's tab strip, without switching the owner to "
                       "it. Use it when the worker is fine but its work is what the owner should look at next \u2014 "
                       "e.g. you are about to ask them to review it. Returns {hidden:false, changed} \u2014 "
                       "changed:false means it already had a tab."),
        sessionOnly(QStringLiteral("Hidden sub-agent to show again.")), {QStringLiteral("session_id")}));
    // This call can stay open for as long as the owner takes: exchange() lifts the read deadline
    // for exactly this name and "merge". Under another name it would fail after 900 s without an
    // answer.
    tools.append(tool(
        QStringLiteral("close"),
        QStringLiteral("Close a sub-agent session YOU spawned. This ends the session only \u2014 it does NOT merge or "
                       "delete its branch. Ask the user in one turn and close in a later one, once they have answered; "
                       "the confirmation sheet that appears is not that question. The duty watcher cannot be closed "
                       "this way: it is the user's tab and is meant to outlive you."),
        sessionOnly(QStringLiteral("Session to close.")), {QStringLiteral("session_id")}));
    // Blocks like "close", with no read deadline. The text describes a refusal by the owner as
    // merged:false with declined:true, a normal outcome rather than a failed call, so the agent
    // has to read "merged" before it goes on. It takes a branch and not a session id, unlike the
    // other tools that act on a single worker.
    tools.append(tool(
        QStringLiteral("merge"),
        QStringLiteral(
            "Merge a sub-agent's branch into the project's current branch. Call it only after the user has answered a "
            "merge question you asked in an earlier turn: this tool parks a small highlighted \"Review & Merge\" pill "
            "in the TOP-RIGHT CORNER of their window \u2014 no window opens, nothing is covered; one click on the pill "
            "expands it into the full recap + diff \u2014 and blocks until they decide there. Tell them where it is "
            "(the pill in the top-right corner), not that a panel opened. That review is where they read the diff, "
            "not where they are asked, so it never stands in for asking. Never assume the merge succeeded. After a "
            "successful merge the user is offered to delete the worktree+branch (cleanup). Returns {merged, output, "
            "cleanup} or {merged:false, declined:true} if the user cancels."),
        {{QStringLiteral("branch"),
          property(S, QStringLiteral("Branch to merge, e.g. 'quorvane/fixtest' or just 'fixtest'."))}},
        {QStringLiteral("branch")}));
    return tools;
}

// The hints by tool name, in the form of MCP's tool annotations. They only inform the client, for
// instance when it decides whether to ask before a call; nothing in the bridge enforces them.
QJsonObject MCPToolDefinitions::toolBehaviour()
{
    // destructiveHint is left out here because MCP gives it a meaning only for tools that are not
    // read-only.
    const QJsonObject readOnly{{QStringLiteral("readOnlyHint"), true}, {QStringLiteral("openWorldHint"), false}};
    // Both hints are written out as false because MCP's defaults for them are true: a tool that
    // merely left them out would count as destructive and open to the outside world.
    const QJsonObject acting{{QStringLiteral("readOnlyHint"), false},
                             {QStringLiteral("destructiveHint"), false},
                             {QStringLiteral("openWorldHint"), false}};
    const QJsonObject destructive{{QStringLiteral("readOnlyHint"), false},
                                  {QStringLiteral("destructiveHint"), true},
                                  {QStringLiteral("openWorldHint"), false}};
    // A new tool needs an entry here as well as in toolDefinitions(). "merge" stands with the
    // acting tools although it changes the project's branch; its description leaves the decision
    // to the owner's review. "close" is the only one marked destructive, as it ends a session.
    return {{QStringLiteral("status"), readOnly}, {QStringLiteral("list"), readOnly},
            {QStringLiteral("result"), readOnly}, {QStringLiteral("spawn"), acting},
            {QStringLiteral("say"), acting},     {QStringLiteral("dismiss"), acting},
            {QStringLiteral("restore"), acting}, {QStringLiteral("merge"), acting},
            {QStringLiteral("close"), destructive}};
}

// The list for "tools/list". The bridge builds it once, when its message handler is made, so the
// agent ids are fixed for the life of that process.
QJsonArray MCPToolDefinitions::annotatedToolDefinitions(const QStringList &agentIds)
{
    const QJsonObject behaviour = toolBehaviour();
    QJsonArray annotated;
    for (const QJsonValue &value : toolDefinitions(agentIds)) {
        // A copy, since values taken from a QJsonArray are not changed in place; the completed
        // object goes into the new array, which keeps the order of the definitions.
        QJsonObject t = value.toObject();
        const QJsonValue name = t.value(QStringLiteral("name"));
        // A tool without an entry in the table still goes out, just without annotations, so a
        // forgotten entry shows up as MCP's cautious defaults and not as a missing tool.
        if (name.isString() && behaviour.contains(name.toString()))
            t.insert(QStringLiteral("annotations"), behaviour.value(name.toString()));
        annotated.append(t);
    }
    return annotated;
}
