// The "merge" tool: a crown asks the owner to merge a worker's branch. The owner decides
// in the review, which runs the merge; a merge with clean-up then closes the worktree's
// tabs and removes the worktree and its branch.

#include "GitRunner.h"
#include "Orchestration/OrchestrationHost.h"
#include "Orchestration/OrchestrationHosts.h"
#include "Orchestration/OrchestrationService.h"
#include "Platform/MainQueue.h"
#include "Session.h"
#include "SessionManager.h"
#include "Updates/CriticalOperation.h"
#include "WorktreeManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <atomic>
#include <chrono>
#include <semaphore>

namespace {
const QString kUncommitted = QStringLiteral("worktree has uncommitted changes");

// The review's one answer, however it is delivered. A second call is ignored: releasing
// the semaphore twice would be undefined.
struct PendingReview
{
    std::binary_semaphore ready{0};
    std::atomic<bool> answered{false};
    ReviewOutcome outcome;

    void answer(const ReviewOutcome &given)
    {
        if (answered.exchange(true))
            return;
        outcome = given;
        ready.release();
    }
    void wait()
    {
        if (!MainQueue::isMainThread()) {
            ready.acquire();
            return;
        }
        // Called on the main thread (never by the socket): the review answers through the
        // main thread's events, so they keep running while we wait.
        while (!ready.try_acquire_for(std::chrono::milliseconds(10)))
            QCoreApplication::processEvents();
    }
};

// Clean-up never throws away work: a worktree with anything git would report as changed
// or untracked is kept whole. Untracked files are asked for by name: an owner's
// "status.showUntrackedFiles = no" hid a worker's new files, and the forced removal
// deleted them. The refusal, or none when the worktree may go.
std::optional<QString> uncommittedWorkRefusal(const QString &worktree)
{
    if (worktree.isEmpty() || !QFileInfo(worktree).isDir())
        return std::nullopt; // removed by hand: nothing there to lose
    GitRunner::Options options;
    options.workingDirectory = worktree;
    options.environment = GitRunner::environmentWithoutGitVariables();
    const ProcessRunner::Result r =
        GitRunner::run({QStringLiteral("-C"), worktree, QStringLiteral("status"), QStringLiteral("--porcelain"),
                        QStringLiteral("--untracked-files=normal")},
                       GitRunner::Limit::untimed, options);
    if (r.exitCode != 0)
        return QStringLiteral("could not check the worktree for uncommitted changes: ")
               + (r.stdErr.trimmed().isEmpty() ? QStringLiteral("git status failed") : r.stdErr.trimmed());
    if (!r.stdOut.trimmed().isEmpty())
        return kUncommitted;
    // git does not look into a submodule's work tree here: its repository is the worker's
    // to configure. One that is checked out may hold changes, so the worktree stays.
    const ProcessRunner::Result index =
        GitRunner::run({QStringLiteral("-C"), worktree, QStringLiteral("ls-files"), QStringLiteral("--stage"),
                        QStringLiteral("-z")},
                       GitRunner::Limit::untimed, options);
    if (index.exitCode != 0)
        return QStringLiteral("could not check the worktree for submodules: ")
               + (index.stdErr.trimmed().isEmpty() ? QStringLiteral("git ls-files failed") : index.stdErr.trimmed());
    for (const QByteArray &entry : index.rawStdOut.split('\0')) {
        const qsizetype tab = entry.indexOf('\t');
        if (tab < 0 || !entry.startsWith("160000 "))
            continue;
        const QString path = QFile::decodeName(entry.mid(tab + 1));
        if (QFileInfo::exists(worktree + QLatin1Char('/') + path + QStringLiteral("/.git")))
            return QStringLiteral("worktree has a checked-out submodule (%1) whose changes cannot be checked").arg(path);
    }
    return std::nullopt;
}

// Nor is a branch deleted while it holds commits the project's HEAD lacks: the merge takes
// the reviewed commit only, and the worker may go on committing after it. "branch -D"
// would drop those. The refusal, or none.
std::optional<QString> unmergedWorkRefusal(const QString &root, const QString &branch)
{
    const std::optional<qint64> ahead = WorktreeManager::commitsNotIn(branch, QStringLiteral("HEAD"), root);
    if (ahead && *ahead == 0)
        return std::nullopt;
    if (!ahead) {
        if (!WorktreeManager::shared().branches(root).contains(branch))
            return std::nullopt; // already gone: nothing there to lose
        return QStringLiteral("could not check the branch for commits that are not merged");
    }
    return *ahead == 1 ? QStringLiteral("branch has 1 commit that is not merged")
                       : QStringLiteral("branch has %1 commits that are not merged").arg(*ahead);
}

QJsonObject refusal(const QString &error)
{
    return {{QStringLiteral("removed"), false}, {QStringLiteral("error"), error}};
}

QString worktreeOf(const QString &root, const QString &branch)
{
    for (const WorktreeManager::Worktree &w : WorktreeManager::shared().runWorktreeList(root)) {
        if (w.branch == branch)
            return w.path;
    }
    return {};
}
} // namespace

QJsonObject OrchestrationService::mergeResponse(const QString &branch, const QString &into, const ReviewOutcome &outcome)
{
    switch (outcome.kind) {
    case ReviewOutcome::Kind::merged:
        return {{QStringLiteral("merged"), true},
                {QStringLiteral("branch"), branch},
                {QStringLiteral("into"), into},
                {QStringLiteral("output"), outcome.output}};
    case ReviewOutcome::Kind::failed:
        return {{QStringLiteral("merged"), false}, {QStringLiteral("error"), outcome.output}};
    case ReviewOutcome::Kind::declined:
        break;
    }
    return {{QStringLiteral("merged"), false}, {QStringLiteral("declined"), true}};
}

QJsonObject OrchestrationService::merge(const QString &orchestrator, const QJsonObject &args)
{
    const QString requested = stringArg(args, QStringLiteral("branch")).value_or(QString());
    if (requested.isEmpty())
        throw OrchestrationError::badArgs(QStringLiteral("'branch' is required"));

    // The crown's host and folder are read on the main thread; git runs here, so the main
    // thread never waits for it.
    const QString folder = runOnMain([&] {
        const SessionManager *manager = resolveCrown(orchestrator).first->sessionManager();
        return QJsonObject{{QStringLiteral("dir"), manager->projectDir().value_or(QDir::currentPath())}};
    })[QStringLiteral("dir")].toString();
    const std::optional<QString> root = WorktreeManager::resolveRepoRoot(folder);
    if (!root)
        throw OrchestrationError::badArgs(QStringLiteral("not inside a git repository"));
    WorktreeManager &worktrees = WorktreeManager::shared();
    const QStringList local = worktrees.branches(*root);
    QString branch = requested;
    if (!local.contains(branch)) {
        branch = QStringLiteral("quorvane/") + requested;
        if (!local.contains(branch))
            throw OrchestrationError::badArgs(QLatin1Char('\'') + requested + QStringLiteral("' is not a local branch"));
    }
    const QString path = worktreeOf(*root, branch);
    if (path.isEmpty())
        throw OrchestrationError::badArgs(QLatin1Char('\'') + branch
                                          + QStringLiteral("' has no worktree to review; merge it from the sidebar instead"));
    const QString into = worktrees.detectDefaultBranch(*root).value_or(QStringLiteral("the current branch"));

    auto pending = std::make_shared<PendingReview>();
    runOnMain([&] {
        resolveCrown(orchestrator).first->presentAgentMergeReview(
            path, branch, *root, [pending](const ReviewOutcome &outcome) { pending->answer(outcome); });
        return QJsonObject();
    });
    // No time-out: the call stays open until the owner has decided.
    pending->wait();

    QJsonObject reply = mergeResponse(branch, into, pending->outcome);
    if (pending->outcome.kind == ReviewOutcome::Kind::merged && pending->outcome.cleanupRequested) {
        const CriticalOperation critical;
        reply.insert(QStringLiteral("cleanup"), performWorktreeCleanup(*root, branch, orchestrator));
    }
    return reply;
}

QJsonObject OrchestrationService::performWorktreeCleanup(const QString &root, const QString &branch,
                                                         const QString &orchestrator)
{
    const QString path = worktreeOf(root, branch);
    // Checked before any tab closes: a refused clean-up leaves everything as it was.
    if (const std::optional<QString> refused = uncommittedWorkRefusal(path))
        return refusal(*refused);
    if (const std::optional<QString> refused = unmergedWorkRefusal(root, branch))
        return refusal(*refused);
    if (!path.isEmpty()) {
        runOnMain([&] {
            OrchestrationHost *host = OrchestrationHosts::hostOwning(QUuid::fromString(orchestrator.trimmed()));
            if (!host)
                return QJsonObject();
            SessionManager *manager = host->sessionManager();
            QList<QUuid> inWorktree;
            for (const Session *s : manager->sessions()) {
                if (s->worktreePath() == path)
                    inWorktree.append(s->id());
            }
            // Whoever started them: every tab working there goes before its folder does.
            for (const QUuid &id : inWorktree) {
                const qsizetype index = manager->sessions().indexOf(manager->sessionWithId(id));
                if (index >= 0)
                    manager->closeSession(index);
            }
            return QJsonObject();
        });
    }
    return removeMergedWorktree(root, path, branch);
}

QJsonObject OrchestrationService::removeMergedWorktree(const QString &root, const QString &path, const QString &branch)
{
    WorktreeManager &worktrees = WorktreeManager::shared();
    if (!path.isEmpty()) {
        if (const std::optional<QString> refused = uncommittedWorkRefusal(path))
            return refusal(*refused);
    }
    if (const std::optional<QString> refused = unmergedWorkRefusal(root, branch))
        return refusal(*refused);
    if (!path.isEmpty()) {
        if (const std::optional<WorktreeError> error = worktrees.removeWorktree(root, path))
            return refusal(error->localizedDescription());
    }
    const std::optional<QString> branchError = worktrees.deleteBranch(branch, root);
    return {{QStringLiteral("removed"), true},
            {QStringLiteral("worktree_removed"), !path.isEmpty()},
            {QStringLiteral("branch_deleted"), !branchError}};
}
