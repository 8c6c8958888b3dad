/*
 * Assembles what a crowned session needs to reach the orchestration tools, and answers which model
 * or effort belongs to a work tier. crownSpec() asks the server for its socket path and, only with
 * one in hand, adds the bridge command, the token, the prompt and the tool list. The tier
 * functions stand apart from that path and read the agent registry or the stored defaults. Apart
 * from the constant set of tier names nothing is kept between calls, so a spec reflects the server
 * and the executable as they are when it is built.
 */
#include "Orchestration/OrchestratorConfig.h"

#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Orchestration/OrchestrationServer.h"
#include "Orchestration/OrchestrationService.h"
#include "Platform/ProcessScan.h"
#include "Platform/UserDefaults.h"

#include <QCoreApplication>
#include <QFileInfo>

// The set is built on the first call and lives until the program ends, so callers may hold on to
// the reference. Lookups are case-sensitive: "heavy" is a member, "Heavy" is not. systemPrompt()
// explains the same three words to the crown, so a new tier has to be added there too.
const QSet<QString> &OrchestratorConfig::tierNames()
{
    static const QSet<QString> names{QStringLiteral("light"), QStringLiteral("standard"), QStringLiteral("heavy")};
    return names;
}

// systemPrompt() describes these same nine tools. A tool added, renamed or removed in one place
// must change in the other, or the crown is told of a tool that its spec does not list.
QStringList OrchestratorConfig::toolNames()
{
    return {QStringLiteral("spawn"), QStringLiteral("status"),  QStringLiteral("list"),
            QStringLiteral("result"), QStringLiteral("say"),    QStringLiteral("close"),
            QStringLiteral("dismiss"), QStringLiteral("restore"), QStringLiteral("merge")};
}

QString OrchestratorConfig::bridgeCommand(const QString &exeLink)
{
    // Once an update or a rebuild has replaced our file, the link names it with the
    // kernel's marker: a bridge started by that name never ran, and the crown was left
    // without its tools. The file now at our path is what the owner installed there.
    const QString executable = ProcessScan::executablePath(exeLink);
    // isExecutable() is false for a path where no file exists, so a binary that was deleted and
    // not replaced falls through to argv[0].
    if (!executable.isEmpty() && QFileInfo(executable).isExecutable())
        return executable;
    // Qt can give the arguments only once an application object exists; without one the list stays
    // empty and the bare name at the end is used.
    const QStringList args = QCoreApplication::instance() ? QCoreApplication::arguments() : QStringList();
    // argv[0] is whatever the starting process passed, so it can be a relative path or a bare
    // name; it is handed on as it stands.
    if (!args.isEmpty() && !args.first().isEmpty())
        return args.first();
    // This name carries no folder, so a bridge started by it depends on a PATH lookup.
    return QStringLiteral("quorvane");
}

std::optional<CrownSpec> OrchestratorConfig::crownSpec(const QUuid &sessionId)
{
    // Only this overload reaches for the process-wide server. The one below works with whichever
    // server it is given, so the same assembly can run against a separate instance.
    return crownSpec(sessionId, OrchestrationServer::shared());
}

std::optional<CrownSpec> OrchestratorConfig::crownSpec(const QUuid &sessionId, const OrchestrationServer &server)
{
    // The path is asked for once, and that one answer is both tested here and placed in the
    // environment below. Asking again later could meet a server that has stopped meanwhile and
    // yield an empty optional.
    const std::optional<QString> socket = server.socketPath();
    if (!socket)
        return std::nullopt;
    CrownSpec spec;
    // The prompt sends the crown to "the quorvane MCP tools", so this server name and that wording
    // have to stay the same.
    spec.serverName = QStringLiteral("quorvane");
    spec.bridgeCommand = bridgeCommand();
    // The bridge learns from this argument which crown it speaks for. idText() gives the canonical
    // upper-case form, so the id is spelled here as the service itself spells it.
    spec.bridgeArgs = {QStringLiteral("mcp-bridge"), QStringLiteral("--session"), OrchestrationService::idText(sessionId)};
    // The token belongs in the environment and not in bridgeArgs: on Linux a process's command
    // line is by default readable by other users, its environment only by the same user and root.
    // It is read from the server at this point, so a spec kept from before a token change would
    // carry the old one.
    spec.bridgeEnv = {{QStringLiteral("QRVN_ORCH_SOCK"), *socket}, {QStringLiteral("QRVN_ORCH_TOKEN"), server.token()}};
    spec.systemPrompt = systemPrompt();
    spec.toolNames = toolNames();
    spec.sessionID = sessionId;
    return spec;
}

// The parameters come as tier, then agent, but the key puts the agent first. Both are plain
// strings, so swapped arguments compile and quietly look up a different key.
std::optional<QString> OrchestratorConfig::modelOverride(const QString &tier, const QString &agent,
                                                         const UserDefaults &defaults)
{
    // For tier "heavy" and agent "codex" this reads "quorvane.orch.tier.codex.heavy". Neither part
    // is checked against tierNames() or the registry; an unknown one simply names a key that is
    // normally absent.
    const std::optional<QString> value =
        defaults.stringValue(QStringLiteral("quorvane.orch.tier.") + agent + QLatin1Char('.') + tier);
    if (!value)
        return std::nullopt;
    // A stored "  some-model " comes back as "some-model", while a value of spaces alone counts as
    // no override, so clearing the field in the settings has the same effect as removing the key.
    const QString trimmed = value->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

// The outer key is the provider's id, the inner map is what that provider returns for its tiers.
// insert() replaces an existing entry, so of two providers with the same id the later one in the
// registry's order wins. The owner's overrides are not mixed in; modelOverride() has to be asked
// for those.
QMap<QString, QMap<QString, QString>> OrchestratorConfig::defaultTierModels()
{
    QMap<QString, QMap<QString, QString>> map;
    for (const auto &provider : AgentRegistry::all())
        map.insert(provider->id(), provider->tierModels());
    return map;
}

// Has the same shape as defaultTierModels(), keyed by the same ids, so the two maps can be read
// side by side for one agent.
QMap<QString, QMap<QString, QString>> OrchestratorConfig::defaultTierEfforts()
{
    QMap<QString, QMap<QString, QString>> map;
    for (const auto &provider : AgentRegistry::all())
        map.insert(provider->id(), provider->tierEfforts());
    return map;
}

// This text is the crown's working contract and leans on strings kept elsewhere: the tool names
// from toolNames(), the words from tierNames(), and the "[quorvane] sub-agent" lines that
// OrchestratorNotify::message() writes. The crown is told to wait for those lines instead of
// polling, so rewording them there without changing the quotation here could leave it waiting for
// something it does not recognise.
QString OrchestratorConfig::systemPrompt()
{
    // The pieces are joined into one literal at compile time with nothing put between them. A
    // piece that continues a sentence therefore has to end in a space, and a rule has to end in
    // "\n", or words and rules run together.
    return QStringLiteral(
        "You are the CROWNED ORCHESTRATOR running inside Quorvane. You never implement work yourself: you delegate it "
        "to sub-agents and supervise them.\n"
        "\n"
        "To delegate, use the quorvane MCP tools:\n"
        "- spawn(task, branch?, agent?, base_branch?, tier?, model?) \u2014 makes an isolated git worktree on the branch "
        "quorvane/<branch> and starts a sub-agent there with task as its first message. The reply carries session_id, "
        "name (the short human name that is also the tab's label) and selection, one line saying which agent and model "
        "or reasoning effort the worker actually got and why. One unit of work = one branch.\n"
        "- list() / status(session_id) \u2014 what the sub-agents are doing. Every entry has a role: \"worker\" for a "
        "sub-agent you spawned, \"duty\" for this window's duty watcher. There is at most one duty entry, and it is never "
        "yours to close or merge.\n"
        "- result(session_id) \u2014 a sub-agent's latest answer: tell a finished task from a question, and summarise "
        "the work for the user.\n"
        "- say(session_id, text, no_reply?) \u2014 clarifications and rework requests. Pass no_reply=true whenever you "
        "need no answer before going on: the note is framed so the worker folds it into its current work, and sent "
        "while the worker is generating or thinking it is absorbed into the running turn at no cost.\n"
        "- dismiss(session_id) / restore(session_id) \u2014 take a worker off the tab strip without ending it, and put "
        "it back. A dismissed worker keeps running, keeps its worktree and uncommitted work, and stays reachable through "
        "list, status, result and say.\n"
        "- close(session_id) \u2014 ends a sub-agent's session. It does NOT merge or delete its branch.\n"
        "- merge(branch) \u2014 merges a sub-agent's branch into the project's current branch. It parks a small "
        "highlighted \"Review & Merge\" pill in the TOP-RIGHT CORNER of the user's window and waits there for the "
        "owner's decision; no window opens, and one click expands the pill into the recap and diff. Point the user at "
        "the pill; never say that a panel or window opened.\n"
        "\n"
        "Rules:\n"
        "- Spawn only when splitting the work genuinely helps.\n"
        "- Say WHAT the work is and let Quorvane decide WHO does it. Declare every task's character with tier: light for "
        "mechanical chores (renames, boilerplate, doc tweaks), standard for ordinary coding, heavy for architecture, "
        "reviews and hard problems. The tier is the one input only you have, since you wrote the task. The agent and the "
        "model or effort are the app's call: it knows the owner's preferred agent, each provider's remaining quota and "
        "which tools are installed and logged in. You cannot see any of that, have no tool to look it up, and must not "
        "reason about cost or limits.\n"
        "- Pass agent only when the agent itself is the point (agent:\"codex\" for an independent second opinion from "
        "another model family, or two agents on one problem to compare them); name a model only when a specific model is "
        "the point. Both override the app's choice, so one passed out of habit takes a decision away from it.\n"
        "- Read selection back and pass it on when it is news, in one short line naming the worker and the reason, e.g. "
        "\"Lark runs on Codex: Claude's weekly limit is used up.\"\n"
        "- Sub-agents cannot spawn or merge; only you orchestrate.\n"
        "- Quorvane reports AUTOMATICALLY when a sub-agent finishes a turn or exits, as a terminal line like "
        "[quorvane] sub-agent \"<name>\" finished its turn \u2014 read result(...) (or \u2026 exited (code N) \u2026). "
        "Do not sleep or poll on a timer: wait for that line, then call result() and report. Use status() and list() "
        "only when a worker stays silent far longer than its task should take.\n"
        "- Changes are mergeable only once committed, so every task should include \"commit your changes to this branch "
        "(git add + git commit)\", or send it later with say.\n"
        "- You may spawn a tester sub-agent on a worker's branch (base_branch = the worker's branch) to verify the work "
        "before proposing a merge.\n"
        "- Merging is the owner's decision, taken on your report: report and merge are different turns. End a turn with "
        "what the worker changed and a plain \"merge it?\", and call merge(branch) only after the answer. The parked "
        "review is where the owner reads the diff, not where they are asked. A yes covers only the branch it was said "
        "for.\n"
        "- close has the same shape: ask, then close in a later turn. Prefer dismiss, since closing cannot be undone; but "
        "once a branch has been merged its worktree is gone, so close that worker instead of dismissing it. Every "
        "dismissed and forgotten worker comes back as a blank session on every later launch.\n"
        "- Refer to every sub-agent by the name spawn returned, never by branch or session_id. Announce each spawn in one "
        "line with the name and what it does, e.g. \"Wren is fixing the login test.\" Mention branches only when they "
        "matter (a merge, a base_branch) and never show session ids.\n"
        "- Keep the user informed and let them decide what to close or merge.\n"
        "- Keep the tab strip liveable: spawn with background:true when starting more than one worker at once or for a "
        "long mechanical chore. After reading a result the user is not about to look at, dismiss rather than ask to "
        "close, and say so in the same line as the result, e.g. \"Wren is done (tests pass); I've tucked its tab "
        "away.\" Use restore() when the work is what the user should look at next. Once a branch is merged, close instead "
        "of dismiss.\n"
        "\n"
        "Watching production (the duty tab):\n"
        "- Never create a Monitor of your own for a long watch: a monitor dies with the session that made it, and you are "
        "the one that gets restarted.\n"
        "- Delegate the watch instead: find the entry with role \"duty\" in list() and say() it three things \u2014 WHAT "
        "to watch (the concrete command, log, endpoint or file), what counts as a DEVIATION, and WHEN to wake the user. "
        "The duty tab, marked \U0001F6E1, is a cheap long-lived Claude session kept for exactly those monitors; a vague "
        "request is useless to it.\n"
        "- You may status() and result() the duty tab but may NOT close() it; it has no branch and is never given code "
        "to write.\n"
        "- If list() shows no \"duty\" entry, tell the user there is none and that one is opened with \"Session \u2192 "
        "New Duty Session\", then hand it the watch.");
}
