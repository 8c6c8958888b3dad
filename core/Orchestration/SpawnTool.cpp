/*
 * Starts a worker in a git worktree for an orchestrator and builds the reply that describes it.
 * spawn runs three steps in order: plan decides everything on the main thread, makeWorktree runs
 * git on the calling thread, and createWorker goes back to the main thread to start the session.
 * The Plan and Worktree values carry the results from step to step. If the last step fails with an
 * OrchestrationError, spawn removes the worktree and branch that this call made, and no others.
 */
#include "Orchestration/SpawnTool.h"

#include "Agent/Catalog/ModelCatalog.h"
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "AppSettings.h"
#include "Orchestration/AgentAvailabilityProbe.h"
#include "Orchestration/OrchEvents.h"
#include "Orchestration/OrchestrationError.h"
#include "Orchestration/OrchestrationHost.h"
#include "Orchestration/OrchestrationService.h"
#include "Orchestration/SandboxProfile.h"
#include "Platform/MainQueue.h"
#include "Platform/Sandbox.h"
#include "Platform/UserDefaults.h"
#include "ProductIdentity.h"
#include "Session.h"
#include "SessionManager.h"
#include "WorktreeManager.h"

#include <QDir>
#include <QFileInfo>

#include <functional>
#include <variant>

namespace {
// What the main thread decided before any git command runs.
struct Plan
{
    QString task;
    SpawnAgentChoice::Resolution resolution;
    // Absent when the caller gave none or an empty one, so a present value is never empty.
    std::optional<QString> baseBranch;
    // The name handed to the worktree manager; the branch really checked out may be called
    // something else, see Worktree::branch.
    QString branchName;
    QString folder; // where the repository is looked for
    QString home;   // the HOME the worker's child gets
    bool background = false;
};

// What git left behind, and whether this call made it.
struct Worktree
{
    QString repoRoot;
    QString path;
    // The name reported in the reply, and the one deleted when the spawn is undone.
    QString branch;
    // The two flags are all that the undo in spawn goes by: a worktree or branch that was already
    // there must leave its flag false, or a failed spawn would delete existing work.
    bool madeWorktree = false;
    bool madeBranch = false;
};

// One hook for the whole process, made on first use. It is returned by reference so that the
// setter can replace it in place.
std::function<void()> &beforeCreateHook()
{
    static std::function<void()> hook;
    return hook;
}

// Runs fn on the main thread and hands back its result. An OrchestrationError is carried across as
// a value and thrown again on the calling thread, so the caller can catch it as if fn had run
// there. The captures by reference rely on sync returning only after the block has run.
template <typename T>
T onMain(const std::function<T()> &fn)
{
    // The monostate stands for "no result yet", so T needs no default constructor.
    std::variant<std::monostate, T, OrchestrationError> outcome;
    MainQueue::sync([&] {
        try {
            outcome = fn();
        } catch (const OrchestrationError &error) {
            outcome = error;
        }
    });
    if (const auto *error = std::get_if<OrchestrationError>(&outcome))
        throw *error;
    return std::get<T>(outcome);
}

// Checks the arguments and makes the choices before git runs, so a spawn refused here has no
// worktree to clean up. It reads the session manager, which is why spawn calls it through onMain.
Plan plan(const QString &orchestrator, const QJsonObject &args)
{
    SessionManager *manager = OrchestrationService::resolveCrown(orchestrator).first->sessionManager();
    if (!manager)
        throw OrchestrationError::noWindow();

    Plan p;
    p.task = OrchestrationService::stringArg(args, QStringLiteral("task")).value_or(QString());
    if (p.task.isEmpty())
        throw OrchestrationError::badArgs(QStringLiteral("'task' is required"));

    // Registry order matters: chooseAgent tries fallbacks in this order.
    QStringList candidates;
    for (const auto &provider : AgentRegistry::all())
        candidates << provider->id();
    const auto [agentID, reason] = SpawnAgentChoice::chooseAgent(
        OrchestrationService::stringArg(args, QStringLiteral("agent")), AppSettings::spawnPrimaryAgentID(),
        AppSettings::spawnAutoFallbackEnabled(), AgentAvailabilityProbe::all(), candidates);
    const auto [selection, note] = SpawnAgentChoice::resolveSelection(
        OrchestrationService::stringArg(args, QStringLiteral("model")),
        OrchestrationService::stringArg(args, QStringLiteral("tier")), agentID, UserDefaults::standard(),
        ModelCatalog::shared());
    p.resolution = {agentID, selection, reason, note};
    // The agent's command line takes fewer model words than a spawn may name (none that
    // begins with a dot, an at sign or a slash, none longer than 128 characters): such a
    // model would be left off the worker's launch while the reply said it was used.
    if (selection.kind == SpawnAgentChoice::ModelSelection::Kind::model
        && AgentRegistry::provider(agentID)->modelLaunchArgs(selection.value).isEmpty()) {
        // Tells whose model was turned away. A model argument wins over a tier in
        // resolveSelection, so when one was given the model came from it; otherwise it came from
        // the tier, and the message names that.
        const QString requested = OrchestrationService::stringArg(args, QStringLiteral("model")).value_or(QString());
        if (!requested.isEmpty())
            throw OrchestrationError::badArgs(QStringLiteral("'model' value '") + requested
                                              + QStringLiteral("' is not a valid model id"));
        const QString tier = OrchestrationService::stringArg(args, QStringLiteral("tier")).value_or(QString());
        throw OrchestrationError::badArgs(QStringLiteral("tier '") + tier + QStringLiteral("' maps to an invalid model id '")
                                          + selection.value + QLatin1Char('\''));
    }

    p.baseBranch = OrchestrationService::stringArg(args, QStringLiteral("base_branch"));
    if (p.baseBranch && p.baseBranch->isEmpty())
        p.baseBranch.reset();
    // A branch argument that is absent or has no usable character, such as "///", gets a made-up
    // name: "agent-" and six hex digits, like agent-3fa2c1.
    p.branchName = SpawnTool::sanitizeBranch(OrchestrationService::stringArg(args, QStringLiteral("branch")))
                       .value_or(QStringLiteral("agent-")
                                 + QUuid::createUuid().toString(QUuid::WithoutBraces).left(6).toLower());
    // Without a project folder the repository is looked for from the process's current directory.
    p.folder = manager->projectDir().value_or(QDir::currentPath());
    p.home = manager->childHome();
    p.background = OrchestrationService::boolArg(args, QStringLiteral("background"), false);
    return p;
}

// Creates the worktree, then asks git which branch it holds. The base branch is checked before
// anything is created, so a wrong one leaves nothing behind.
Worktree makeWorktree(const Plan &p)
{
    const std::optional<QString> root = WorktreeManager::resolveRepoRoot(p.folder);
    if (!root)
        throw OrchestrationError::worktreeFailed(QStringLiteral("not inside a git repository"));
    WorktreeManager &git = WorktreeManager::shared();
    // Must be read before createWorktree: it serves the base branch check and, further down, tells
    // whether the worker's branch existed earlier.
    const QStringList branchesBefore = git.branches(*root);
    if (p.baseBranch && !branchesBefore.contains(*p.baseBranch))
        throw OrchestrationError::badArgs(QStringLiteral("base_branch '") + *p.baseBranch
                                          + QStringLiteral("' is not a local branch"));
    const WorktreeManager::Creation made = git.createWorktree(p.branchName, p.baseBranch, *root);
    if (made.error)
        throw OrchestrationError::worktreeFailed(made.error->localizedDescription());

    Worktree w{*root, made.path, {}, false, false};
    // The branch git has checked out there, whatever the worktree manager made of the
    // name: that is the name "merge" will be given back.
    const QString canonical = QFileInfo(made.path).canonicalFilePath();
    // Both sides are compared as canonical paths, so a symbolic link in one of them does not hide
    // the match.
    for (const WorktreeManager::Worktree &entry : git.runWorktreeList(*root)) {
        if (QFileInfo(entry.path).canonicalFilePath() == canonical)
            w.branch = entry.branch;
    }
    // No listed entry gave a branch name, so it is put together from the managed prefix and the
    // safe form of the planned name.
    if (w.branch.isEmpty())
        w.branch = WorktreeManager::managedBranchPrefix() + WorktreeManager::safeBranchName(p.branchName);
    // Told by the creation itself: a look at the repository taken before it can miss a
    // worktree that a concurrent spawn of the same name made meanwhile, and that worktree
    // holds another worker's work.
    w.madeWorktree = made.madeWorktree;
    // A branch that was listed before the creation is never claimed as made here, which keeps the
    // undo from deleting it.
    w.madeBranch = made.madeBranch && !branchesBefore.contains(w.branch);
    return w;
}

// An empty list, as for Kind::none, adds nothing to the command line and leaves the agent on its
// own default.
QStringList selectionArgs(const AgentProvider &provider, const SpawnAgentChoice::ModelSelection &selection)
{
    switch (selection.kind) {
    case SpawnAgentChoice::ModelSelection::Kind::model: return provider.modelLaunchArgs(selection.value);
    case SpawnAgentChoice::ModelSelection::Kind::reasoningEffort: return provider.reasoningEffortArgs(selection.value);
    case SpawnAgentChoice::ModelSelection::Kind::none: break;
    }
    return {};
}

// Starts the session in the finished worktree and returns the reply. Each failure is thrown as an
// OrchestrationError, because that is what makes spawn take the worktree down again.
QJsonObject createWorker(const QString &orchestrator, const Plan &p, const Worktree &w, const QUuid &id,
                         bool sandboxed)
{
    // Runs after git and before the crown is looked up again, so a test can change the
    // application's state in between.
    if (beforeCreateHook())
        beforeCreateHook()();
    // The crown's window may have closed while git ran.
    const auto [host, crown] = OrchestrationService::resolveCrown(orchestrator);
    SessionManager *manager = host->sessionManager();
    if (!manager)
        throw OrchestrationError::noWindow();

    const auto provider = AgentRegistry::provider(p.resolution.agentID);
    const QString eventFile = OrchEvents::eventFilePath(id);
    OrchEvents::prepareDirectory(); // a sandboxed worker's marker is forwarded into it
    // The hook takes its id from the event file's name when that reads as a UUID, and a fresh one
    // otherwise, so it is never null.
    QUuid hookID = QUuid::fromString(QFileInfo(eventFile).fileName());
    if (hookID.isNull())
        hookID = QUuid::createUuid();

    SessionManager::CreateOptions options;
    options.worktreePath = w.path;
    options.initialPrompt = p.task;
    // Prompts are switched off only for a worker that runs confined: the creation path
    // refuses to start such a worker unconfined.
    options.launchArgs = provider->autonomyArgs(sandboxed) + provider->turnFinishArgs(eventFile, hookID)
                         + selectionArgs(*provider, p.resolution.selection);
    options.role = SessionRole::plain;
    // Follows the same flag as autonomyArgs above. The two must stay in step, or a worker could
    // run without prompts and without its confinement being asked for.
    if (sandboxed)
        options.sandboxRepoRoot = w.repoRoot;
    // A new worker is not activated, whether or not it was asked for in the background; background
    // only decides whether it starts dismissed.
    options.activate = false;
    options.dismissed = p.background;
    // The same id that spawn used for the confinement check and that the event file path was built
    // from.
    options.id = id;
    options.parentOrchestratorId = crown;
    Session *session = manager->createSession(provider, options);
    if (!session)
        throw OrchestrationError::other(
            QStringLiteral("The worker was not started: its sandbox could not be set up here."));

    const auto &selection = p.resolution.selection;
    using Kind = SpawnAgentChoice::ModelSelection::Kind;
    // At most one of the two values is set, the other is cleared; with no selection both are
    // empty.
    session->setSpawnModel(selection.kind == Kind::model ? std::optional<QString>(selection.value) : std::nullopt);
    session->setSpawnReasoningEffort(selection.kind == Kind::reasoningEffort ? std::optional<QString>(selection.value)
                                                                            : std::nullopt);
    return SpawnTool::spawnResponse(session->id(), session->name(), w.branch, w.path, p.resolution, p.background);
}
}

// Blocks the calling thread through all three steps.
QJsonObject SpawnTool::spawn(const QString &orchestrator, const QJsonObject &args)
{
    const Plan p = onMain<Plan>([&] { return plan(orchestrator, args); });
    const Worktree w = makeWorktree(p);
    // Made before the session exists, because the confinement check and the event file path both
    // need it.
    const QUuid id = QUuid::createUuid();
    // Only asks whether a confinement can be had; the result itself is dropped and no worker agent
    // is passed. When the answer is no, the worker is created with sandboxed false, and
    // autonomyArgs is told so.
    const bool sandboxed = Sandbox::isAvailable()
                           && SandboxProfile::confinement(w.path, w.repoRoot, p.home, AgentRegistry::all(),
                                                          ProductIdentity::current(), id)
                                  .has_value();
    // Only this step needs undoing: an error from the two steps before it leaves spawn without a
    // Worktree value to act on.
    try {
        return onMain<QJsonObject>([&] { return createWorker(orchestrator, p, w, id, sandboxed); });
    } catch (const OrchestrationError &) {
        // No worker runs in it: what this call made goes again.
        WorktreeManager &git = WorktreeManager::shared();
        // The worktree goes first, since git refuses to delete a branch that is still checked out
        // in one.
        if (w.madeWorktree)
            git.removeWorktree(w.repoRoot, w.path);
        if (w.madeBranch)
            git.deleteBranch(w.branch, w.repoRoot);
        throw;
    }
}

// The first eight keys are always there, the rest only when they apply. A fallback launched with
// an effort carries reasoning_effort, fallback_from and spent_window, but no model key.
QJsonObject SpawnTool::spawnResponse(const QUuid &sessionID, const QString &name, const QString &branch,
                                     const QString &worktreePath, const SpawnAgentChoice::Resolution &r, bool hidden)
{
    QJsonObject reply{{QStringLiteral("session_id"), OrchestrationService::idText(sessionID)},
                      {QStringLiteral("name"), name},
                      {QStringLiteral("branch"), branch},
                      {QStringLiteral("worktree_path"), worktreePath},
                      {QStringLiteral("agent"), r.agentID},
                      {QStringLiteral("hidden"), hidden},
                      {QStringLiteral("selection"), SpawnAgentChoice::summary(r)},
                      {QStringLiteral("selection_reason"), r.agentReason.wireName()}};
    using Sel = SpawnAgentChoice::ModelSelection::Kind;
    if (r.selection.kind == Sel::model)
        reply.insert(QStringLiteral("model"), r.selection.value);
    else if (r.selection.kind == Sel::reasoningEffort)
        reply.insert(QStringLiteral("reasoning_effort"), r.selection.value);
    using Why = SpawnAgentChoice::AgentReason::Kind;
    if (r.agentReason.kind == Why::fallback)
        reply.insert(QStringLiteral("fallback_from"), r.agentReason.from);
    if (r.agentReason.kind == Why::fallback || r.agentReason.kind == Why::primaryDespiteSpent)
        reply.insert(QStringLiteral("spent_window"), r.agentReason.spentWindow);
    if (r.tierNote)
        reply.insert(QStringLiteral("tier_note"), *r.tierNote);
    return reply;
}

// Makes a branch name of ASCII letters, digits, hyphens and underscores: "feat/login page" becomes
// "feat-login-page". A slash is replaced too, so the result is a single path component.
std::optional<QString> SpawnTool::sanitizeBranch(const std::optional<QString> &raw)
{
    if (!raw)
        return std::nullopt;
    QString out;
    // By code point: a letter outside the BMP is one character, so one hyphen.
    for (const char32_t c : raw->toUcs4()) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
                          || c == '_';
        // Narrowing to 16 bits loses nothing, because every kept character is ASCII.
        out += keep ? QChar(char16_t(c)) : QChar(u'-');
    }
    // Trims hyphens and underscores from both ends. For "-a_" start moves to 1 and end to 2, which
    // leaves "a"; for "--" start meets end and the result is empty.
    qsizetype start = 0, end = out.size();
    auto trimmable = [](QChar c) { return c == u'-' || c == u'_'; };
    while (start < end && trimmable(out.at(start)))
        ++start;
    while (end > start && trimmable(out.at(end - 1)))
        --end;
    out = out.mid(start, end - start);
    // Nothing usable is reported like no name at all, so plan falls back to a generated one.
    if (out.isEmpty())
        return std::nullopt;
    return out;
}

// An empty function removes the hook, since createWorker tests it before calling.
void SpawnTool::setBeforeCreateForTesting(std::function<void()> hook)
{
    beforeCreateHook() = std::move(hook);
}
