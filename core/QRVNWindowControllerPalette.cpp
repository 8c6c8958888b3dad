// The project window's commands for the shared palette, built afresh on every opening
// from the window's state at that moment.

#include "QRVNWindowController.h"

#include "Agent/Catalog/ModelCatalog.h"
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Diagnostics/Diag.h"
#include "Orchestration/InstalledAgentsCache.h"
#include "Orchestration/OrchestrationService.h"
#include "Orchestration/ReviewOutcome.h"
#include "Platform/DialogPresenter.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "QRVNCommandPalette.h"
#include "QRVNDashboard.h"
#include "QRVNDiffReviewPanel.h"
#include "QRVNFeedbackWindow.h"
#include "QuickWorkspace/QRVNQuickWorkspacePanel.h"
#include "QRVNSettingsWindow.h"
#include "QRVNTerminalPane.h"
#include "RestartCrownCoordinator.h"
#include "Session.h"
#include "SessionManager.h"
#include "WorktreeManager.h"

#include <QJsonObject>
#include <QLayout>
#include <QPointer>
#include <QRegularExpression>
#include <QThreadPool>

namespace {
// Builds the palette's command list from the window's state and carries out the commands whose
// work lives here. The list draws on installed agents, active and hidden sessions and the model
// catalog, and each entry stores a closure to run later. Closures that need a window or session
// hold it weakly and copy the ids and paths they use. Two commands lead to longer work below: a
// model switch, which is taken back if its text does not arrive, and a reviewed merge, which can
// close sessions and delete a worktree afterwards.
const QString kEm = QStringLiteral("\u2014");
const QString kOpenQuote = QStringLiteral("\u201C");
const QString kCloseQuote = QStringLiteral("\u201D");

QString stateWord(SessionState state)
{
    switch (state) {
    case SessionState::generating: return QStringLiteral("Generating");
    case SessionState::thinking: return QStringLiteral("Thinking");
    case SessionState::userInput: return QStringLiteral("Input");
    case SessionState::idle: return QStringLiteral("Idle");
    case SessionState::needsAttention: return QStringLiteral("Attention");
    case SessionState::exited: return QStringLiteral("Exited");
    }
    return {};
}

// Runs an action on the window while it is still open; a closed window's entry does nothing.
std::function<void()> onWindow(QRVNWindowController *controller, std::function<void(QRVNWindowController &)> action)
{
    // The QPointer turns null when the controller is destroyed, so the check is made when the
    // entry is chosen, not when it is built.
    return [window = QPointer<QRVNWindowController>(controller), action = std::move(action)] {
        if (window)
            action(*window);
    };
}
}

// The first character must be a letter or digit, so an empty id or one such as "-x" or "/x" fails;
// a space anywhere fails too. A slash or colon is accepted after the first character, which lets
// an id like "vendor/model:tag" through.
bool QRVNWindowController::isTypableModelID(const QString &id)
{
    // The id is typed into the agent's prompt: nothing that could end or extend the command.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._:/@\\[\\]-]{0,127}$"));
    return pattern.match(id).hasMatch();
}

// Types a /model command into the session and records the new model right away, before delivery is
// known. Returns std::nullopt when nothing was sent, otherwise the ticket of the send, which may
// be 0. If a failure with a nonzero ticket is posted later, the observer set up here restores the
// previous model.
std::optional<qint64> QRVNWindowController::switchModel(Session *session, const QString &modelID)
{
    if (!session || session->state() == SessionState::exited)
        return std::nullopt;
    if (!ModelCatalog::shared().containsModel(modelID, session->agent()))
        return std::nullopt;
    if (!isTypableModelID(modelID)) {
        Diag::log(DiagLevel::warning, QStringLiteral("invalid_model_id"), QStringLiteral("Palette"),
                  QStringLiteral("A model id that cannot be typed safely was not sent"), {{QStringLiteral("model"), modelID}});
        return std::nullopt;
    }
    const QString previous = session->model();
    const qint64 ticket = session->sendText(QStringLiteral("/model ") + modelID, true).ticket;
    session->setModel(modelID);
    session->postChange(Session::sessionUsageDidChange);
    if (ticket == 0)
        return ticket;
    // The switch only happened if the text arrived; a failed send puts the model back.
    NotificationCenter &center = NotificationCenter::defaultCenter();
    // Held through a shared pointer because the closure has to remove its own observer, and the id
    // exists only after addObserver has returned. The closure copies the pointer first and finds
    // the id in it later.
    auto observer = std::make_shared<NotificationCenter::ObserverId>(0);
    *observer = center.addObserver(
        Session::sessionSendDidFail, session->manager(), session,
        [target = QPointer<Session>(session), id = session->id(), ticket, previous, modelID, observer](const Notification &note) {
            // Another send may fail as well; both the session id and the ticket must match before
            // the model is touched.
            if (note.userInfo.value(QString(Session::sessionIDKey)).value<QUuid>() != id ||
                note.userInfo.value(QString(Session::ticketKey)).toLongLong() != ticket)
                return;
            NotificationCenter::defaultCenter().removeObserver(*observer);
            // Suppose the switch from A to B fails after the user has already moved on to C: the
            // model is C, not B, so it is left alone. Only a model still at B goes back to A.
            if (!target || target->model() != modelID)
                return;
            target->setModel(previous);
            target->postChange(Session::sessionUsageDidChange);
        });
    return ticket;
}

void QRVNWindowController::showCommandPalette()
{
    QRVNCommandPalette::shared().present(paletteCommands(InstalledAgentsCache::shared()));
}

// Conditions are tested once, while the list is built. An entry stays listed even if its condition
// changes before it is chosen, so an action added here should copy what it needs or check again
// when it runs.
QList<PaletteCommand> QRVNWindowController::paletteCommands(InstalledAgentsCache &cache)
{
    // Comes before both filter calls, so that each works from the cache as this call leaves it.
    cache.refreshIfStale(AgentRegistry::all());
    QList<PaletteCommand> commands;
    const QString session = QStringLiteral("Session");

    for (const AgentRegistry::ProviderRef &agent : cache.filter(AgentRegistry::all())) {
        const QString name = agent->displayName();
        commands.append({QStringLiteral("New ") + name + QStringLiteral(" Session"), QStringLiteral("Start a ") + name + QStringLiteral(" session"),
                         session, QStringLiteral("bubble.left.and.bubble.right"),
                         onWindow(this, [id = agent->id()](QRVNWindowController &c) { c.terminalPane()->newSessionForAgent(id); })});
    }
    const InstalledAgentsCache::Agents crownable = cache.filter(AgentRegistry::crownable());
    for (const AgentRegistry::ProviderRef &agent : crownable) {
        // With one crownable agent installed the title is plain "New Orchestrator"; with two, each
        // title carries its agent's name in brackets, so the entries can be told apart.
        const QString title = crownable.size() == 1 ? QStringLiteral("New Orchestrator")
                                                    : QStringLiteral("New Orchestrator (") + agent->displayName() + QLatin1Char(')');
        commands.append({title, QStringLiteral("Crowned agent that delegates to sub-agents"), session, QStringLiteral("crown"),
                         onWindow(this, [id = agent->id()](QRVNWindowController &c) { c.terminalPane()->newOrchestratorSession(id); })});
    }

    commands.append({QStringLiteral("New Duty Session"), QStringLiteral("Long-lived watcher that owns production monitors"), session,
                     QStringLiteral("shield"), onWindow(this, [](QRVNWindowController &c) { c.terminalPane()->newDutySession(); })});
    commands.append({QStringLiteral("New Worktree + Session"), QStringLiteral("Create a worktree and open a session in it"),
                     QStringLiteral("Worktree"), QStringLiteral("arrow.triangle.branch"),
                     onWindow(this, [](QRVNWindowController &c) { c.promptNewWorktreeSession(); })});
    commands.append({QStringLiteral("New Task in Worktree\u2026"),
                     QStringLiteral("Describe a task ") + kEm + QStringLiteral(" spawns an agent on it in a fresh worktree"),
                     QStringLiteral("Worktree"), QStringLiteral("sparkles"),
                     onWindow(this, [](QRVNWindowController &c) { c.promptNewTaskSession(); })});
    commands.append({QStringLiteral("Open Project\u2026"), QStringLiteral("Open another folder in a new window"), QStringLiteral("App"),
                     QStringLiteral("folder"), onWindow(this, [](QRVNWindowController &c) { c.promptOpenProject(); })});
    commands.append({QStringLiteral("Settings"), QStringLiteral("Font, theme, sessions, inbox"), QStringLiteral("App"),
                     QStringLiteral("gearshape"), [] { QRVNSettingsWindow::present(); }});
    commands.append({QStringLiteral("Send Feedback\u2026"), QStringLiteral("Report a bug or idea ") + kEm + QStringLiteral(" app context attached"),
                     QStringLiteral("App"), QStringLiteral("bubble.left"),
                     onWindow(this, [](QRVNWindowController &c) { QRVNFeedbackWindow::shared().present(c.sessionManager()); })});
    commands.append({QStringLiteral("Toggle Dashboard"), QStringLiteral("Session overview"), QStringLiteral("View"),
                     QStringLiteral("rectangle.grid.2x2"), onWindow(this, [](QRVNWindowController &c) { c.toggleDashboard(); })});
    commands.append({QStringLiteral("Toggle Sidebar"), QStringLiteral("Project + worktrees + sessions"), QStringLiteral("View"),
                     QStringLiteral("sidebar.left"), onWindow(this, [](QRVNWindowController &c) { c.toggleSidebar(); })});
    commands.append({QStringLiteral("Toggle Right Column"), QStringLiteral("Files + player"), QStringLiteral("View"),
                     QStringLiteral("sidebar.right"), onWindow(this, [](QRVNWindowController &c) { c.toggleRightColumn(); })});
    commands.append({QStringLiteral("Quick Workspace"), QStringLiteral("Floating shell tabs"), QStringLiteral("View"),
                     QStringLiteral("terminal"), onWindow(this, [](QRVNWindowController &c) { c.toggleQuickWorkspace(); })});

    Session *active = m_sessionManager->activeSession();
    if (active) {
        commands.append({QStringLiteral("Hide Session ") + kOpenQuote + active->name() + kCloseQuote,
                         QStringLiteral("Keep it running, without a tab ") + kEm + QStringLiteral(" bring it back from the sidebar"), session,
                         QStringLiteral("eye.slash"), onWindow(this, [](QRVNWindowController &c) { c.terminalPane()->hideActiveSession(); })});
    }
    for (Session *hidden : m_sessionManager->dismissedSessions()) {
        QString subtitle = QStringLiteral("Hidden ") + kEm + QLatin1Char(' ') + stateWord(hidden->state());
        // A branch that is unset or empty adds nothing; with one set, an idle session reads
        // "Hidden — Idle on main".
        if (const std::optional<QString> branch = hidden->branch(); branch && !branch->isEmpty())
            subtitle += QStringLiteral(" on ") + *branch;
        commands.append({QStringLiteral("Show ") + kOpenQuote + hidden->name() + kCloseQuote, subtitle, session, QStringLiteral("eye"),
                         onWindow(this, [id = hidden->id()](QRVNWindowController &c) { c.terminalPane()->revealSession(id); })});
    }
    if (restartCrown()->canRestart()) {
        commands.append({QStringLiteral("Restart Crown\u2026"), QStringLiteral("Wrap up the crowned session and reopen it with a hand-off brief"),
                         session, QStringLiteral("crown"), onWindow(this, [](QRVNWindowController &c) { c.restartCrown()->begin(); })});
    }
    // Both paths are optional and are dereferenced just below, so a session without a worktree, or
    // a manager without a project folder, must stop here.
    if (active && active->worktreePath() && m_sessionManager->projectDir()) {
        const QString worktree = *active->worktreePath();
        const QString root = *m_sessionManager->projectDir();
        const std::optional<QString> branch = WorktreeManager::shared().detectDefaultBranch(worktree);
        // Only a branch under this prefix gets a merge entry: "quorvane/fix-login" does, while
        // "main" or an undetected branch does not.
        if (branch && branch->startsWith(QLatin1String("quorvane/"))) {
            // Worktree, root and branch are copied, so the entry reviews what was active when the
            // palette opened, even if another session is active by the time it runs.
            commands.append({QStringLiteral("Review & Merge ") + *branch, QStringLiteral("Diff and merge the active worktree"),
                             QStringLiteral("Worktree"), QStringLiteral("arrow.triangle.pull"),
                             onWindow(this, [worktree, root, branch = *branch](QRVNWindowController &c) {
                                 c.reviewAndMerge(worktree, branch, root);
                             })});
        }
    }
    if (active) {
        const AgentProvider &agent = active->agent();
        const QString current = ModelCatalog::shared().displayModelID(active->model(), agent);
        for (const QString &model : ModelCatalog::shared().modelIDs(agent)) {
            // The session's model went through displayModelID first, so that it compares with the
            // ids the catalog lists. Case is ignored: "Opus" and "opus" count as the same model.
            const bool isCurrent = model.compare(current, Qt::CaseInsensitive) == 0;
            // The mark is only a label: choosing the current model still sends the command. The
            // closure holds the session, not the window, and a session gone by then reaches
            // switchModel as null, which returns at once.
            commands.append({QStringLiteral("Switch to ") + model + (isCurrent ? QStringLiteral(" (current)") : QString()),
                             QStringLiteral("Change ") + agent.displayName() + QStringLiteral(" model in-session ") + kEm +
                                 QStringLiteral(" context preserved"),
                             QStringLiteral("Model"), QStringLiteral("cpu"),
                             [target = QPointer<Session>(active), model] { switchModel(target.data(), model); }});
        }
    }
    return commands;
}

void QRVNWindowController::toggleDashboard()
{
    m_dashboard->setHidden(!m_dashboard->isHidden());
    if (m_dashboard->isHidden())
        return;
    // Activating the layout settles the sizes left pending by the show, so the rebuild below
    // starts from current geometry.
    if (QLayout *layout = m_dashboard->layout())
        layout->activate();
    m_dashboard->rebuildCards();
}

void QRVNWindowController::toggleQuickWorkspace()
{
    if (m_quickWorkspace->isHidden())
        m_quickWorkspace->show();
    else
        m_quickWorkspace->hide();
}

// Opens the review panel, and after a merge with cleanup requested goes through three steps: the
// sessions in the worktree are closed, the worktree is removed on a pool thread, and a failure is
// reported back on the main queue. Any other outcome leaves sessions and worktree as they are.
void QRVNWindowController::reviewAndMerge(const QString &worktree, const QString &branch, const QString &root)
{
    m_diffReview->present(worktree, branch, root, false,
                          [window = QPointer<QRVNWindowController>(this), worktree, branch, root](const ReviewOutcome &outcome) {
                              if (outcome.kind != ReviewOutcome::Kind::merged || !outcome.cleanupRequested)
                                  return;
                              // A window gone by now skips only the closing of sessions; the
                              // removal below needs just the copied paths and runs anyway.
                              if (window) {
                                  SessionManager *manager = window->sessionManager();
                                  // Ids are gathered before anything is closed, so the session
                                  // list does not change while it is being looped over.
                                  QList<QUuid> inWorktree;
                                  for (Session *s : manager->sessions()) {
                                      if (s->worktreePath() == worktree)
                                          inWorktree << s->id();
                                  }
                                  // By id: each closing shifts the positions of those after it.
                                  for (const QUuid &id : inWorktree) {
                                      // With matching sessions at positions 0 and 2, closing the
                                      // first moves the other to 1, and this lookup finds it
                                      // there. A session already gone gives -1 and is skipped.
                                      const qsizetype index = manager->sessions().indexOf(manager->sessionWithId(id));
                                      if (index >= 0)
                                          manager->closeSession(index);
                                  }
                              }
                              // git may take a while to delete a large folder: off the main thread,
                              // and a failure is told instead of leaving the worktree silently.
                              QThreadPool::globalInstance()->start([window, worktree, branch, root] {
                                  // On the pool thread the window pointer is only passed along; it
                                  // is read again on the main queue, since widgets belong to the
                                  // main thread.
                                  const QJsonObject result =
                                      OrchestrationService::shared().removeMergedWorktree(root, worktree, branch);
                                  // A result without "removed" counts as success; only an explicit
                                  // false goes on to the log entry and the alert.
                                  if (result.value(QStringLiteral("removed")).toBool(true))
                                      return;
                                  const QString error = result.value(QStringLiteral("error")).toString();
                                  MainQueue::async([window, worktree, error] {
                                      Diag::log(DiagLevel::warning, QStringLiteral("merged_worktree_cleanup_failed"),
                                                QStringLiteral("Review"),
                                                QStringLiteral("cleanup after a merge failed"),
                                                {{QStringLiteral("worktree"), worktree},
                                                 {QStringLiteral("error"), error}});
                                      DialogPresenter::Alert alert;
                                      alert.message = QStringLiteral("Remove Failed");
                                      alert.informativeText = error;
                                      DialogPresenter::shared().runAlert(alert, window ? window->window() : nullptr);
                                  });
                              });
                          });
}
