/*
 * Routes what happens to a worker session to the session that leads it, its crown, or to the
 * owner. An event is first turned into text, then the crown is looked up by the id the worker
 * holds: a crown that can listen gets the text typed in, one waiting for its owner gets it later
 * through observers that start the relay again, and otherwise the owner is told. Exits of hidden
 * workers may also close their tabs, partly after a git check on a pool thread. Reviewing
 * visibility may end a session, so sessions used after it are held through weak pointers.
 */
#include "WorkerEventRelay.h"

#include "Agent/Providers/AgentProvider.h"
#include "Diagnostics/Diag.h"
#include "NotificationManager.h"
#include "Orchestration/OrchTrace.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "Session.h"
#include "SessionManager.h"
#include "WorktreeManager.h"

#include <QFileInfo>
#include <QPointer>
#include <QThreadPool>

using OrchestratorNotify::CrownGap;
using OrchestratorNotify::Event;

namespace {

QString uuidText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

QString gapName(CrownGap gap)
{
    switch (gap) {
    case CrownGap::gone:
        return QStringLiteral("gone");
    case CrownGap::notCrowned:
        return QStringLiteral("notCrowned");
    case CrownGap::exited:
        return QStringLiteral("exited");
    }
    return {};
}

QString reasonName(AgentStallDetector::Reason reason)
{
    // A reason other than auth is reported as sessionStart, so a new reason needs its own case
    // here.
    return reason == AgentStallDetector::Reason::auth ? QStringLiteral("auth") : QStringLiteral("sessionStart");
}

// The keys exitCode, reason and crownID are present only when they apply, so a receiver must cope
// without them. The manager is the notification's object, which lets a window tell its own notices
// from those of another window.
void postOrchestratorNotice(SessionManager &manager, Session *child, const Event &event, const QString &deliveredTo,
                            Session *crown)
{
    QVariantMap info{{QStringLiteral("sessionID"), QVariant::fromValue(child->id())},
                     {QStringLiteral("deliveredTo"), deliveredTo}};
    switch (event.kind) {
    case Event::Kind::exited:
        info.insert(QStringLiteral("event"), QStringLiteral("exited"));
        if (event.exitCode)
            info.insert(QStringLiteral("exitCode"), *event.exitCode);
        break;
    case Event::Kind::turnFinished:
        info.insert(QStringLiteral("event"), QStringLiteral("turn_finished"));
        break;
    case Event::Kind::waitingForOwner:
        info.insert(QStringLiteral("event"), QStringLiteral("waiting_for_owner"));
        break;
    case Event::Kind::stalled:
        info.insert(QStringLiteral("event"), QStringLiteral("stalled"));
        info.insert(QStringLiteral("reason"), reasonName(event.reason));
        break;
    }
    if (crown)
        info.insert(QStringLiteral("crownID"), QVariant::fromValue(crown->id()));
    NotificationCenter::defaultCenter().post(Session::orchestratorNoticeDidFire, &manager, info);
}

// Used when no crown can take the event. The order matters: the worker is marked before its
// visibility is reviewed and its state change is posted, so whatever reacts to either already
// finds the mark.
void tellOwner(SessionManager &manager, Session *worker, const Event &event, CrownGap gap)
{
    OrchTrace::log(QStringLiteral("no crown for ") + worker->name() + QStringLiteral(" (") + gapName(gap)
                   + QStringLiteral(") \u2014 telling the owner instead"));
    Diag::Details details = worker->diagDetails();
    details.insert(QStringLiteral("gap"), gapName(gap));
    details.insert(QStringLiteral("event"), WorkerEventRelay::diagEventName(event));
    Diag::log(DiagLevel::warning, QStringLiteral("orch_notice_no_crown"), QStringLiteral("Orchestration"),
              QStringLiteral("a worker notice found no crown \u2014 told the owner instead"), details);
    worker->setUnrelayedNoticeAt(QDateTime::currentDateTimeUtc());
    const OrchestratorNotify::OwnerDelivery delivery =
        OrchestratorNotify::ownerDelivery(event, gap, worker->name(), uuidText(worker->id()));
    // A delivery may come without a notice; the log entry and the mark on the worker are then the
    // only traces.
    if (delivery.notice) {
        NotificationManager::shared().sendNotification(delivery.notice->title, delivery.notice->body,
                                                       QStringLiteral("orphaned-") + uuidText(worker->id()));
    }
    QPointer<Session> alive(worker);
    manager.reviewVisibility(worker);
    if (alive)
        worker->postChange(Session::sessionStateDidChange);
}

// The git check runs on the global pool; the manager is held weakly and the session looked
// up again by id, so a tab closed meanwhile is never touched.
void checkMergedForAutoClose(SessionManager &manager, Session *session)
{
    // Everything the pool thread needs is copied out here, so it never reads the session itself.
    // Without a branch or a project folder there is nothing to test, and the session stays open.
    const std::optional<QString> branch = session->branch();
    const std::optional<QString> projectDir = manager.projectDir();
    if (!branch || !projectDir)
        return;
    QPointer<SessionManager> weakManager(&manager);
    const QUuid id = session->id();
    const QString branchName = *branch;
    const QString folder = *projectDir;
    QThreadPool::globalInstance()->start([weakManager, id, branchName, folder] {
        // No repository root, or a branch that is not merged, ends the check quietly and leaves
        // the tab as it is.
        const std::optional<QString> root = WorktreeManager::resolveRepoRoot(folder);
        if (!root || !WorktreeManager::isMerged(branchName, *root))
            return;
        MainQueue::async([weakManager, id] {
            if (!weakManager)
                return;
            Session *session = weakManager->sessionWithId(id);
            // The git check takes time, so the conditions are tested again: a session shown again
            // or running again meanwhile must not be closed.
            if (!session || !session->isDismissed() || session->state() != SessionState::exited)
                return;
            OrchTrace::log(QStringLiteral("auto-closing finished hidden session ") + session->name()
                           + QStringLiteral(" (branch merged)"));
            // The index is looked up only now, because tabs may have moved since the check began.
            weakManager->closeSession(weakManager->sessions().indexOf(session));
        });
    });
}

// A crown stopped at a question of its own (a tool's permission menu, say) waits for its
// owner: a line typed into it now would answer that question (a digit picks an option,
// Enter takes the highlighted one). The notice waits until the crown has moved on, or
// has gone, and is then relayed as if it had just come.
void holdUntilCrownMovesOn(SessionManager &manager, Session *worker, const Event &event, const QString &text,
                           const Session &crown)
{
    OrchTrace::log(QStringLiteral("holding notice for crown ") + crown.name()
                   + QStringLiteral(" while it waits for its owner: ") + text);
    // Both observers below share this one object. As a child of the manager it cannot outlive it,
    // even if the crown never moves on.
    auto *waiter = new QObject(&manager);
    QPointer<SessionManager> weakManager(&manager);
    QPointer<Session> weakWorker(worker);
    const QUuid crownID = crown.id();
    const auto wake = [waiter, weakManager, weakWorker, crownID, event, text](const Notification &) {
        if (!weakManager)
            return;
        Session *crownNow = weakManager->sessionWithId(crownID);
        // This runs for changes of other sessions too, so the crown is fetched afresh by id. Only
        // a crown that still exists, still leads and still needs attention keeps the notice
        // waiting; closing, losing the role or exiting also lets it go.
        if (crownNow && crownNow->role() == SessionRole::orchestrator
            && crownNow->state() == SessionState::needsAttention)
            return;
        delete waiter;
        // The event goes through the whole relay again, which judges the crown anew: it may be
        // typed in, held once more or told to the owner. The text captured here serves only the
        // case of a closed worker.
        if (weakWorker && weakManager->sessions().contains(weakWorker.data())) {
            WorkerEventRelay::notifyOrchestrator(*weakManager, weakWorker.data(), event);
            return;
        }
        // The worker's tab closed meanwhile (a finished hidden one closes itself): its
        // news still reaches a crown that can hear it.
        if (crownNow && crownNow->role() == SessionRole::orchestrator && crownNow->state() != SessionState::exited) {
            OrchTrace::log(QStringLiteral("notify crown ") + crownNow->name() + QStringLiteral(": ") + text);
            crownNow->sendText(text, true);
        }
    };
    NotificationCenter &center = NotificationCenter::defaultCenter();
    // Two notifications are watched because a crown can stop waiting in two ways: its state
    // changes, or its tab leaves the list.
    center.addObserver(Session::sessionStateDidChange, &manager, waiter, wake);
    center.addObserver(Session::sessionListDidChange, &manager, waiter, wake);
}

} // namespace

QString WorkerEventRelay::diagEventName(const Event &event)
{
    switch (event.kind) {
    case Event::Kind::exited:
        return QStringLiteral("exited:") + (event.exitCode ? QString::number(*event.exitCode) : QStringLiteral("none"));
    case Event::Kind::stalled:
        return QStringLiteral("stalled:") + reasonName(event.reason);
    case Event::Kind::turnFinished:
        return QStringLiteral("turn_finished");
    case Event::Kind::waitingForOwner:
        return QStringLiteral("waiting_for_owner");
    }
    return {};
}

// The crown's role is tested before its state, so a session that no longer leads counts as
// notCrowned even if it has exited. The gap starts as gone, which stands when no session has the
// parent's id.
void WorkerEventRelay::notifyOrchestrator(SessionManager &manager, Session *worker, const Event &event)
{
    if (!worker)
        return;
    // Switching this off silences the owner's notice as well, since each delivery lies beyond this
    // line. A held notice passes here again and is dropped if the setting was turned off
    // meanwhile.
    if (UserDefaults::standard().boolValue(QStringLiteral("quorvane.orch.autoNotify")) == false)
        return;
    const std::optional<QUuid> parent = worker->parentOrchestratorId();
    const std::optional<QString> text = OrchestratorNotify::message(
        event, parent.has_value(), worker->name(), uuidText(worker->id()), stallAgentFromRawValue(worker->agent().id()));
    // A worker without a parent has nobody to report to, and an event may yield no text; either
    // way nothing is sent, not even to the owner.
    if (!text || !parent)
        return;

    Session *crown = manager.sessionWithId(*parent);
    CrownGap gap = CrownGap::gone;
    if (crown && crown->role() != SessionRole::orchestrator) {
        gap = CrownGap::notCrowned;
    } else if (crown && crown->state() == SessionState::exited) {
        gap = CrownGap::exited;
    } else if (crown && crown->state() == SessionState::needsAttention) {
        // No notification is posted yet: that happens when the held event is relayed again, so it
        // is not announced twice.
        holdUntilCrownMovesOn(manager, worker, event, *text, *crown);
        return;
    } else if (crown) {
        OrchTrace::log(QStringLiteral("notify crown ") + crown->name() + QStringLiteral(": ") + *text);
        crown->sendText(*text, true);
        // Only the owner can answer the agent's own question; the crown just learns why
        // its worker is quiet.
        if (event.kind == Event::Kind::waitingForOwner) {
            const OrchestratorNotify::OwnerNotice notice = OrchestratorNotify::waitingForOwnerNotice(worker->name());
            NotificationManager::shared().sendNotification(notice.title, notice.body,
                                                           QStringLiteral("waiting-") + uuidText(worker->id()));
        }
        postOrchestratorNotice(manager, worker, event, QStringLiteral("crown"), crown);
        return;
    }
    // The crown is null when it is gone, but a demoted or exited one still exists and its id goes
    // into the notice. Both pointers are weak because telling the owner may close sessions.
    QPointer<Session> keptCrown(crown);
    QPointer<Session> alive(worker);
    tellOwner(manager, worker, event, gap);
    if (alive)
        postOrchestratorNotice(manager, worker, event, QStringLiteral("owner"), keptCrown.data());
}

// Expects a live session. One that is on show, or has no worktree, only has its visibility
// reviewed. A hidden one is closed at once if its worktree folder is gone; otherwise it is
// reviewed and closed later only if its branch proves merged.
void WorkerEventRelay::handleAgentExited(SessionManager &manager, Session *session)
{
    const std::optional<QString> worktree = session->worktreePath();
    if (!session->isDismissed() || !worktree) {
        manager.reviewVisibility(session);
        return;
    }
    if (!QFileInfo::exists(*worktree)) {
        // Logged before closing, as the name must not be read from the session afterwards.
        OrchTrace::log(QStringLiteral("auto-closing finished hidden session ") + session->name()
                       + QStringLiteral(" (worktree gone)"));
        manager.closeSession(manager.sessions().indexOf(session));
        return;
    }
    QPointer<Session> alive(session);
    manager.reviewVisibility(session);
    if (alive)
        checkMergedForAutoClose(manager, session);
}

// Does nothing for a session that is not a crown. The owner is notified even when no workers are
// left under it, with a count of zero.
void WorkerEventRelay::announceCrownDeath(SessionManager &manager, Session *session, std::optional<qint32> code)
{
    if (!session || session->role() != SessionRole::orchestrator)
        return;
    // Gathered before anything else runs, so the count in the notice, the log and the diagnostics
    // is the same. Workers that have exited are left out: of three with one finished, two are
    // counted, hidden or not.
    QList<QPointer<Session>> orphans;
    for (Session *candidate : manager.sessions()) {
        if (candidate->parentOrchestratorId() == session->id() && candidate->state() != SessionState::exited)
            orphans << candidate;
    }
    const QString count = QString::number(orphans.size());
    const OrchestratorNotify::OwnerNotice notice =
        OrchestratorNotify::crownDeathNotice(session->name(), code, orphans.size());
    OrchTrace::log(QStringLiteral("crown ") + session->name() + QStringLiteral(" died with ") + count
                   + QStringLiteral(" worker(s) under it"));
    Diag::Details details = session->diagDetails();
    details.insert(QStringLiteral("exit_code"), code ? QString::number(*code) : QStringLiteral("none"));
    details.insert(QStringLiteral("orphans"), count);
    Diag::log(DiagLevel::error, QStringLiteral("crown_died"), QStringLiteral("Orchestration"),
              QStringLiteral("crown agent exited with ") + count + QStringLiteral(" worker(s) under it"), details);
    NotificationManager::shared().sendNotification(notice.title, notice.body,
                                                   QStringLiteral("crownDied-") + uuidText(session->id()));
    for (const QPointer<Session> &orphan : std::as_const(orphans)) {
        // Only hidden orphans are marked and reviewed; those on show were counted but need no
        // bringing back. An orphan may have vanished while an earlier one was handled.
        if (!orphan || !orphan->isDismissed())
            continue;
        orphan->setUnrelayedNoticeAt(QDateTime::currentDateTimeUtc());
        manager.reviewVisibility(orphan);
        if (orphan)
            orphan->postChange(Session::sessionStateDidChange);
    }
}
