#include "QRVNWorktreePrompts.h"

#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Orchestration/InstalledAgentsCache.h"
#include "Platform/DialogPresenter.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Remote/HostProjectLink.h"
#include "Remote/RemoteProject.h"
#include "Session.h"
#include "SessionManager.h"
#include "WorktreeError.h"
#include "WorktreeManager.h"

#include <QApplication>
#include <QFileInfo>
#include <QPointer>

namespace {
const QString worktreeError = QStringLiteral("Worktree Error");

void showError(const QString &text, QWidget *over)
{
    DialogPresenter::Alert alert;
    alert.message = worktreeError;
    alert.informativeText = text;
    DialogPresenter::shared().runAlert(alert, over);
}

// A name made from the task that no branch or worktree folder of the repository uses yet.
// Two tasks that begin with the same four words got the same name, and the second agent
// was started in the first one's worktree, both editing the same files; a branch left from
// an earlier task of those words handed the new task its old commits.
QString untakenName(const QString &name, const QString &root)
{
    const QStringList branches = WorktreeManager::shared().branches(root);
    auto taken = [&](const QString &candidate) {
        return branches.contains(WorktreeManager::managedBranchPrefix() + candidate)
            || QFileInfo::exists(WorktreeManager::worktreesFolder(root) + QLatin1Char('/') + candidate);
    };
    if (!taken(name))
        return name;
    for (int n = 2;; ++n) {
        // The number must fit inside the length the worktree manager keeps.
        const QString suffix = QLatin1Char('-') + QString::number(n);
        QString stem = name.left(WorktreeManager::branchNameLength - suffix.size());
        while (stem.endsWith(QLatin1Char('-')))
            stem.chop(1);
        if (!taken(stem + suffix))
            return stem + suffix;
    }
}

// The worktree's path, or none after the owner was told why there is none. With
// untaken, a name already in use is replaced by a free one, which name then holds.
std::optional<QString> makeWorktree(QRVNWindowController &controller, QString &name, bool untaken = false)
{
    const std::optional<QString> projectDir = controller.sessionManager()->projectDir();
    const std::optional<QString> root =
        projectDir ? WorktreeManager::resolveRepoRoot(*projectDir) : std::nullopt;
    if (!root) {
        // A repository on a drive of another owner (a USB disk, a share, a folder copied as
        // root) is one git declines: told it was no repository, the owner had nothing to go on.
        const std::optional<QString> refused =
            projectDir ? WorktreeManager::refusedRepositoryText(*projectDir) : std::nullopt;
        showError(refused ? QStringLiteral("This project's git repository belongs to another user, and git refuses "
                                           "to use it here.\n\n")
                                + *refused
                          : QStringLiteral("This project isn't inside a git repository."),
                  controller.window());
        return std::nullopt;
    }
    if (untaken)
        name = untakenName(name, *root);
    // git runs here, on the main thread, as the prompt's answer: the window waits for it.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const WorktreeManager::Creation created = WorktreeManager::shared().createWorktree(name, std::nullopt, *root);
    QApplication::restoreOverrideCursor();
    if (created.error) {
        showError(created.error->localizedDescription(), controller.window());
        return std::nullopt;
    }
    return created.path;
}
}

void QRVNWorktreePrompts::startSession(QRVNWindowController &controller, std::shared_ptr<const AgentProvider> agent,
                                       const QString &name, const QString &worktreePath,
                                       const std::optional<QString> &initialPrompt)
{
    QRVNTerminalPane *pane = controller.terminalPane();
    SessionManager *manager = controller.sessionManager() ? controller.sessionManager() : SessionManager::current();
    if (!manager)
        return;
    if (HostProjectLink *link = manager->hostLink()) {
        // The host has its own copy of the repository: the local worktree and the task
        // stay here.
        link->createSession(QStringLiteral("plain"), agent->id(), name, std::nullopt, std::nullopt, {});
        return;
    }
    if (manager->remoteProject()) {
        pane->newRemoteSessionClicked();
        return;
    }
    pane->setSelectedFile(std::nullopt);
    SessionManager::CreateOptions options;
    options.name = name;
    options.worktreePath = worktreePath;
    options.initialPrompt = initialPrompt;
    manager->createSession(std::move(agent), options);
}

void QRVNWorktreePrompts::newWorktreeSession(QRVNWindowController &controller)
{
    QWidget *window = controller.window();
    if (!window)
        return;
    DialogPresenter::TextPrompt prompt;
    prompt.message = QStringLiteral("New Session with Worktree");
    prompt.informativeText = QStringLiteral("Enter a branch name for the new worktree:");
    prompt.placeholder = QStringLiteral("feature-name");
    prompt.confirmTitle = QStringLiteral("Create");
    const QPointer<QWidget> guard(window);
    QRVNWindowController *owner = &controller;
    DialogPresenter::shared().promptText(prompt, window, [guard, owner](std::optional<QString> answer) {
        if (!guard || !answer)
            return;
        const QString name = answer->trimmed();
        if (name.isEmpty())
            return;
        if (HostProjectLink *link = owner->sessionManager()->hostLink()) {
            // The host's git gets the branch-safe form, as a local worktree would, never
            // the owner's raw text.
            const QPointer<HostProjectLink> linkGuard(link);
            link->createSession(QStringLiteral("plain"), std::nullopt, std::nullopt, WorktreeManager::safeBranchName(name),
                                std::nullopt, [guard, linkGuard](const HostProjectLink::Result<Session *> &result) {
                                    std::optional<HostClient::RequestError> error = result.error;
                                    if (!error && (!result.value || !*result.value))
                                        error = HostClient::RequestError{HostClient::RequestError::Kind::malformed, {}};
                                    if (!error || !guard)
                                        return;
                                    DialogPresenter::Alert alert;
                                    alert.message = worktreeError;
                                    alert.informativeText = (linkGuard ? linkGuard->hostName() : QString())
                                                            + QStringLiteral(": ") + error->localizedDescription();
                                    DialogPresenter::shared().showSheet(alert, guard, {});
                                });
            return;
        }
        QString worktreeName = name;
        const std::optional<QString> path = makeWorktree(*owner, worktreeName);
        if (path)
            startSession(*owner, AgentRegistry::defaultProvider(), name, *path, std::nullopt);
    });
}

void QRVNWorktreePrompts::newTaskSession(QRVNWindowController &controller, InstalledAgentsCache *cache)
{
    const InstalledAgentsCache::Agents installed =
        (cache ? *cache : InstalledAgentsCache::shared()).filter(AgentRegistry::all());
    QWidget *window = controller.window();
    if (installed.isEmpty()) {
        DialogPresenter::Alert alert;
        alert.message = QStringLiteral("No Agent Installed");
        alert.informativeText = QStringLiteral("Install an agent first — Agents ▸ Check Dependencies….");
        alert.buttons = {QStringLiteral("OK")};
        if (window)
            DialogPresenter::shared().showSheet(alert, window, {});
        else
            DialogPresenter::shared().runAlert(alert, nullptr);
        return;
    }
    if (!window)
        return;
    DialogPresenter::TaskPrompt prompt;
    prompt.message = QStringLiteral("New Task in Worktree");
    prompt.informativeText = QStringLiteral("Describe the task. A worktree is created and an agent starts on it.");
    for (const auto &agent : installed)
        prompt.agents << agent->displayName();
    const QPointer<QWidget> guard(window);
    QRVNWindowController *owner = &controller;
    DialogPresenter::shared().promptTask(prompt, window, [guard, owner, installed](std::optional<DialogPresenter::TaskAnswer> answer) {
        if (!guard || !answer)
            return;
        const QString task = answer->task.trimmed();
        if (task.isEmpty())
            return;
        const QString typedBranch = answer->branch.trimmed();
        QString branch = typedBranch.isEmpty() ? WorktreeManager::branchNameFromTask(task)
                                               : WorktreeManager::safeBranchName(typedBranch);
        const auto agent = answer->agentIndex >= 0 && answer->agentIndex < installed.size()
                               ? installed.at(answer->agentIndex)
                               : installed.first();
        // A typed branch is the owner's choice, an existing worktree of it included; one
        // made from the task was never chosen, and must not land in another task's work.
        const std::optional<QString> path = makeWorktree(*owner, branch, typedBranch.isEmpty());
        if (path)
            startSession(*owner, agent, branch, *path, task);
    });
}

void QRVNWindowController::promptNewWorktreeSession()
{
    QRVNWorktreePrompts::newWorktreeSession(*this);
}

void QRVNWindowController::promptNewTaskSession()
{
    QRVNWorktreePrompts::newTaskSession(*this);
}
