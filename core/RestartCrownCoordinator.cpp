/*
 * Runs the replacement of a window's crown session, from the request for a brief to the owner's
 * confirmation. Locally, begin() leads to start(), which has a digest built on a pool thread;
 * sendWrapUp() passes it to the crown, poll() watches the brief file on a timer, and
 * presentReview() offers commit() or cancel(). m_plan marks the restart in progress: sendWrapUp()
 * and poll() return when it is empty, so resetting it calls off what is still pending. With a host
 * link, begin() sends a request instead, and hostRestartUpdated() drives the same panel from the
 * host's reports.
 */
#include "RestartCrownCoordinator.h"

#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Platform/DialogPresenter.h"
#include "QRVNRestartCrownPanel.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Remote/HostProjectLink.h"
#include "Session.h"
#include "SessionManager.h"
#include "SessionRecap.h"
#include "SessionRecapBuilder.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>
#include <QThreadPool>
#include <QTimer>


namespace {
const QString kPreparing = QStringLiteral("Собираю выжимку из транскрипта короны…");
const QString kCrownGoneEarly = QStringLiteral("Корона закрылась до того, как получила задание. Перезапуск отменён.");
// Both button titles serve the local and the host review, so the two look alike.
const QString kRestartTitle = QStringLiteral("Перезапустить корону");
const QString kRestartWithoutBrief = QStringLiteral("Перезапустить без брифа");

bool hasText(const std::optional<QString> &brief)
{
    return brief && !brief->trimmed().isEmpty();
}
}

RestartCrownCoordinator::RestartCrownCoordinator(QRVNWindowController *controller, QRVNRestartCrownPanel *panel)
    : m_controller(controller)
    , m_panel(panel)
    , m_startedAt(QDateTime::currentDateTimeUtc())
{
}

RestartCrownCoordinator::~RestartCrownCoordinator() = default;

// Null without a controller as well as without a link. A non-null result sends begin() and
// canRestart() down the host branch.
HostProjectLink *RestartCrownCoordinator::hostLink() const
{
    return m_controller ? m_controller->sessionManager()->hostLink() : nullptr;
}

QString RestartCrownCoordinator::hostName() const
{
    HostProjectLink *link = hostLink();
    return link ? link->hostName() : QStringLiteral("host");
}

Session *RestartCrownCoordinator::crownSession(const QUuid &id) const
{
    return m_controller ? m_controller->sessionManager()->sessionWithId(id) : nullptr;
}

// A snapshot in the session manager's order, from which the plan takes its tabIndex. m_controller
// must be set: begin() and canRestart() test it before they get here.
QList<RestartCrown::CrownCandidate> RestartCrownCoordinator::candidates() const
{
    QList<RestartCrown::CrownCandidate> list;
    for (Session *session : m_controller->sessionManager()->sessions()) {
        list << RestartCrown::CrownCandidate{session->id(),
                                             session->name(),
                                             session->worktreePath(),
                                             session->agent().id(),
                                             session->role(),
                                             session->state() == SessionState::exited,
                                             session->agentTranscriptPath()};
    }
    return list;
}

RestartCrown::Readiness RestartCrownCoordinator::readiness() const
{
    return RestartCrown::readiness(candidates(), m_controller->sessionManager()->projectDir(), isRunning());
}

bool RestartCrownCoordinator::canRestart() const
{
    if (!m_controller)
        return false;
    if (HostProjectLink *link = hostLink()) {
        // A restart already running on the host counts as possible, because begin() then shows its
        // progress. Locally a running restart is a blocker instead.
        if (link->crownRestart())
            return true;
        for (Session *session : m_controller->sessionManager()->sessions()) {
            // Only sessions bound to the host count, by the same test with which beginOnHost()
            // picks the crown.
            if (session->hostBinding() && session->role() == SessionRole::orchestrator
                && session->state() != SessionState::exited)
                return true;
        }
        return false;
    }
    return std::holds_alternative<RestartCrown::Plan>(readiness());
}

void RestartCrownCoordinator::begin()
{
    if (!m_controller)
        return;
    if (HostProjectLink *link = hostLink()) {
        beginOnHost(link);
        return;
    }
    const RestartCrown::Readiness ready = readiness();
    // The variant holds a plan or a blocker and nothing else, so the std::get in the else branch
    // cannot throw.
    if (const auto *plan = std::get_if<RestartCrown::Plan>(&ready))
        start(*plan);
    else
        presentAlert(RestartCrown::blockerText(std::get<RestartCrown::Blocker>(ready)));
}

void RestartCrownCoordinator::start(const RestartCrown::Plan &plan)
{
    m_plan = plan;
    m_heldWrapUp.reset();
    // Taken before the crown is asked for anything: poll() compares later dates with it to tell a
    // new brief from one left by an earlier restart. Without a baseline any date counts as
    // written.
    m_baseline = modificationDate(plan.handoffPath);
    m_idlePolls = 0;
    m_stallReported = false;
    m_startedAt = now();
    // The crown's id alone cannot tell two starts for the same crown apart; this number can.
    const quint64 startNumber = ++m_starts;
    // The callbacks may run after this object is gone; the pointer is null by then and they do
    // nothing.
    QPointer<RestartCrownCoordinator> self(this);
    m_panel->presentWaiting(kPreparing, [self] {
        if (self)
            self->cancel();
    });
    const std::optional<QString> transcript = RestartCrown::recapTranscript(plan.agentID, plan.transcriptPath);
    // The digest reads the whole transcript: never on the main thread.
    QThreadPool::globalInstance()->start([self, transcript, plan, startNumber] {
        // Stays empty when there is no usable transcript or no recap comes of it. The wrap-up is
        // sent either way, with a text that admits the gap.
        std::optional<QString> digest;
        if (transcript) {
            if (const std::optional<SessionRecap> recap = SessionRecapBuilder::build(*transcript))
                digest = recap->renderMarkdown(12, 8, 15);
        }
        // Posted to qApp, not to this object, which may be destroyed while the digest is being
        // built. The pool thread only copies `self`; it is tested and used on the application's
        // thread.
        QMetaObject::invokeMethod(
            qApp,
            [self, digest, plan, startNumber] {
                // Cancelled and begun again for the same crown meanwhile: the new start's
                // own digest sends the wrap-up; this one would type it a second time.
                if (self && self->m_starts == startNumber)
                    self->sendWrapUp(digest, plan);
            },
            Qt::QueuedConnection);
    });
}

void RestartCrownCoordinator::sendWrapUp(const std::optional<QString> &recapMarkdown, const RestartCrown::Plan &plan)
{
    // A digest that arrives after a cancel or another restart is dropped here.
    if (!m_plan || m_plan->crownID != plan.crownID)
        return;
    // Looked up afresh by id: the session may have ended or gone while the digest was being built.
    Session *crown = crownSession(plan.crownID);
    if (!crown || crown->state() == SessionState::exited) {
        finishWithNotice(kCrownGoneEarly);
        return;
    }
    const Session::SendReceipt receipt = crown->sendText(RestartCrown::wrapUpPrompt(recapMarkdown, plan.handoffPath), true);
    // The ticket of a held text is kept so that cancel() can pass it to callOff(); a text that was
    // not held leaves none.
    m_heldWrapUp = receipt.held ? std::optional<qint64>(receipt.ticket) : std::nullopt;
    // The clock starts again here, so the times shown by poll() do not include the building of the
    // digest.
    m_startedAt = now();
    m_idlePolls = 0;
    m_panel->setStatus(recapMarkdown ? QStringLiteral("Корона подводит итоги: память, доки, бриф…")
                                     : QStringLiteral("Транскрипт недоступен — корона подводит итоги по памяти…"));
    // Drops a timer still left over, so that two never poll side by side.
    stopTimer();
    m_timer = new QTimer(this);
    m_timer->setInterval(m_pollIntervalMs);
    QPointer<RestartCrownCoordinator> self(this);
    connect(m_timer, &QTimer::timeout, this, [self] {
        if (self)
            self->poll();
    });
    m_timer->start();
}

// Leads to the review in two cases: the crown is gone, or the brief has been written and the crown
// has stayed idle for two polls. Otherwise it only updates the status line.
void RestartCrownCoordinator::poll()
{
    if (!m_plan)
        return;
    const RestartCrown::Plan plan = *m_plan;
    Session *crown = crownSession(plan.crownID);
    const bool alive = crown && crown->state() != SessionState::exited;
    // A crown can look idle for a moment between two turns, so the count must reach two in a row:
    // busy, idle, busy, idle, idle gives 0, 1, 0, 1, 2, and only the last is enough.
    if (crown && RestartCrown::isBusy(crown->state()))
        m_idlePolls = 0;
    else
        ++m_idlePolls;
    const std::optional<QDateTime> modified = modificationDate(plan.handoffPath);
    // Any other date is a write: a brief left dated ahead of the clock (set back since)
    // would otherwise hide every new one until the clock passed it.
    const bool written = modified && (!m_baseline || *modified != *m_baseline);
    const double elapsed = m_startedAt.msecsTo(now()) / 1000.0;

    // Tested first because a crown that has gone will write nothing more, so waiting for a brief
    // or for idle polls would be pointless.
    if (!alive) {
        stopTimer();
        presentReview(plan, QStringLiteral("Корона завершилась, не дописав ритуал. Вот что успела оставить:"));
    } else if (written && m_idlePolls >= 2) {
        // m_plan stays set during the review, so a timer left running would present it again at
        // the next tick.
        stopTimer();
        presentReview(plan, QStringLiteral("Корона закончила за ") + formatElapsed(elapsed) + QStringLiteral("."));
    } else if (elapsed < stallSeconds) {
        const QString phase = written ? QStringLiteral("Бриф записан, жду, пока корона договорит")
                                      : QStringLiteral("Корона подводит итоги");
        m_panel->setStatus(phase + QStringLiteral(" — ") + formatElapsed(elapsed) + QStringLiteral("…"));
    } else if (!m_stallReported) {
        // Said once, with the time frozen at that moment. Polling goes on, so a brief that arrives
        // late still leads to the review. A crown that has written its brief but stays busy past
        // the limit ends up here too.
        m_stallReported = true;
        m_panel->setStatus(QStringLiteral("Корона молчит уже ") + formatElapsed(elapsed)
                           + QStringLiteral(" — можно подождать ещё или отменить."));
    }
}

void RestartCrownCoordinator::presentReview(const RestartCrown::Plan &plan, const QString &status)
{
    // Read for display and for judging only; commit() reads the file again.
    const std::optional<QString> brief = readBrief(plan.handoffPath);
    QPointer<RestartCrownCoordinator> self(this);
    QRVNRestartCrownPanel::Review review;
    review.status = status + QLatin1Char(' ') + RestartCrown::briefSummary(brief)
                    + QStringLiteral(" → .quorvane/handoff.md");
    review.issues = describe(RestartCrown::issues(brief));
    review.brief = brief.value_or(QString());
    // A missing or blank brief does not prevent the restart; the button just says that it goes
    // ahead without one.
    review.primaryTitle = hasText(brief) ? kRestartTitle : kRestartWithoutBrief;
    // The callback carries its own copy of the plan and does not depend on m_plan when it is
    // pressed.
    review.onPrimary = [self, plan] {
        if (self)
            self->commit(plan);
    };
    review.onCancel = [self] {
        if (self)
            self->cancel();
    };
    m_panel->presentReview(review);
}

void RestartCrownCoordinator::commit(const RestartCrown::Plan &plan)
{
    // The file as it is now, not as it was shown: the crown may have finished it since.
    const std::optional<QString> brief = readBrief(plan.handoffPath);
    // A lookup set on this object takes precedence over the registry.
    std::shared_ptr<const AgentProvider> agent =
        m_providerLookup ? m_providerLookup(plan.agentID) : AgentRegistry::provider(plan.agentID);
    Session *crown = m_controller->sessionManager()->replaceCrown(plan, brief, std::move(agent));
    // The replacement may come back null; nothing is revealed then, but the restart is still
    // cleared and the panel dismissed.
    if (crown && m_controller->terminalPane())
        m_controller->terminalPane()->revealSession(crown->id());
    m_heldWrapUp.reset();
    m_plan.reset();
    stopTimer();
    m_panel->dismiss();
}

void RestartCrownCoordinator::cancel()
{
    // Comes before the resets because it needs both the crown's id and the held ticket. A digest
    // that arrives later finds m_plan empty and is dropped.
    if (m_plan)
        callOff(crownSession(m_plan->crownID), m_heldWrapUp);
    m_heldWrapUp.reset();
    m_plan.reset();
    stopTimer();
    m_panel->dismiss();
}

// Unlike cancel(), this does not call anything off at the crown: sendWrapUp() uses it when there
// is no living crown left. The panel goes before the alert appears.
void RestartCrownCoordinator::finishWithNotice(const QString &text)
{
    m_heldWrapUp.reset();
    m_plan.reset();
    stopTimer();
    m_panel->dismiss();
    presentAlert(text);
}

void RestartCrownCoordinator::presentAlert(const QString &text)
{
    DialogPresenter::Alert alert;
    alert.message = QStringLiteral("Перезапуск короны");
    alert.informativeText = text;
    alert.buttons = {QStringLiteral("OK")};
    alert.style = DialogPresenter::Style::informational;
    QWidget *window = m_controller ? m_controller->window() : nullptr;
    // A sheet needs a window to hang from; without one the alert runs on its own.
    if (window)
        DialogPresenter::shared().showSheet(alert, window, nullptr);
    else
        DialogPresenter::shared().runAlert(alert);
}

// Drops the state only. No cancel goes to the host or the crown, and the panel is left alone; a
// late digest finds no plan and stops there.
void RestartCrownCoordinator::resolvePendingOnWindowClose()
{
    m_heldWrapUp.reset();
    m_plan.reset();
    m_hostRestartCrown.reset();
    stopTimer();
}

void RestartCrownCoordinator::stopTimer()
{
    if (!m_timer)
        return;
    m_timer->stop();
    // Deleted later because poll() gets here from inside this timer's own timeout signal, where
    // deleting the sender at once would pull it from under the running emission.
    m_timer->deleteLater();
    m_timer = nullptr;
}

// Host-linked windows: the host runs the restart; this window sends the owner's word and
// mirrors the host's progress.

void RestartCrownCoordinator::beginOnHost(HostProjectLink *link)
{
    QPointer<RestartCrownCoordinator> self(this);
    // Set only when the link has no handler yet, so repeated calls do not replace it.
    if (!link->onCrownRestart) {
        link->onCrownRestart = [self](const HostCrownRestartInfo &info) {
            if (self)
                self->hostRestartUpdated(info);
        };
    }
    // Joins a restart already under way on the host instead of asking for a second one.
    if (const std::optional<HostCrownRestartInfo> running = link->crownRestart()) {
        hostRestartUpdated(*running);
        return;
    }
    const QList<Session *> &sessions = m_controller->sessionManager()->sessions();
    Session *crown = nullptr;
    for (Session *session : sessions) {
        if (session->hostBinding() && session->role() == SessionRole::orchestrator
            && session->state() != SessionState::exited) {
            crown = session;
            break;
        }
    }
    if (!crown) {
        RestartCrown::Blocker blocker = RestartCrown::Blocker::noCrown;
        // An exited crown wins over a duty session in either order: if duty comes first,
        // crownExited overwrites dutyOnly; if it comes second, the test for noCrown fails.
        for (Session *session : sessions) {
            if (!session->hostBinding())
                continue;
            if (session->role() == SessionRole::orchestrator)
                blocker = RestartCrown::Blocker::crownExited;
            else if (session->role() == SessionRole::duty && blocker == RestartCrown::Blocker::noCrown)
                blocker = RestartCrown::Blocker::dutyOnly;
        }
        presentAlert(RestartCrown::blockerText(blocker));
        return;
    }
    const QUuid id = crown->id();
    // Set before the request goes out, so cancelling from the waiting panel already has an id to
    // send.
    m_hostRestartCrown = id;
    m_panel->presentWaiting(QStringLiteral("Хост ") + link->hostName()
                                + QStringLiteral(" собирает выжимку из транскрипта короны…"),
                            [self] {
                                if (self)
                                    self->cancelOnHost();
                            });
    link->restartRequest(QStringLiteral("crown.restart"), id,
                         [self](const HostProjectLink::Result<HostCrownRestartInfo> &result) {
                             // Success needs no action here: progress arrives through
                             // onCrownRestart. Only an error ends the wait, with the panel closed
                             // before the alert.
                             if (!self || !result.error)
                                 return;
                             self->m_hostRestartCrown.reset();
                             self->m_panel->dismiss();
                             self->presentAlert(result.error->localizedDescription());
                         });
}

// Maps each phase reported by the host to the panel. Phases still under way keep the crown's id
// for cancelOnHost(); cancelled, failed and done clear it and close the panel.
void RestartCrownCoordinator::hostRestartUpdated(const HostCrownRestartInfo &info)
{
    using Phase = HostCrownRestartInfo::Phase;
    QPointer<RestartCrownCoordinator> self(this);
    auto cancelHere = [self] {
        if (self)
            self->cancelOnHost();
    };
    switch (info.phase) {
    case Phase::preparing:
    case Phase::waiting:
    case Phase::stalled:
        // Taken from the report because a restart joined in beginOnHost() has not set it.
        m_hostRestartCrown = info.crown;
        // A visible panel only gets a new status line; presenting is left to a hidden one.
        if (m_panel->isHidden())
            m_panel->presentWaiting(info.status, cancelHere);
        else
            m_panel->setStatus(info.status);
        break;
    case Phase::ready:
    case Phase::crownGone: {
        // A crown that has gone still leads to a review, as in poll(), so the owner can go on with
        // whatever brief there is.
        m_hostRestartCrown = info.crown;
        QRVNRestartCrownPanel::Review review;
        review.status = info.status + QLatin1Char(' ') + info.summary + QStringLiteral(" → ") + info.handoff
                        + QStringLiteral(" (на ") + hostName() + QStringLiteral(")");
        review.issues = info.issues;
        review.brief = info.brief.value_or(QString());
        review.primaryTitle = info.hasBrief ? kRestartTitle : kRestartWithoutBrief;
        // Copied because `info` is a reference that need not outlive this call, while the button
        // may be pressed much later.
        const QUuid crown = info.crown;
        review.onPrimary = [self, crown] {
            if (self)
                self->commitOnHost(crown);
        };
        review.onCancel = cancelHere;
        m_panel->presentReview(review);
        break;
    }
    case Phase::cancelled:
        m_hostRestartCrown.reset();
        m_panel->dismiss();
        break;
    case Phase::failed:
        m_hostRestartCrown.reset();
        m_panel->dismiss();
        presentAlert(info.status);
        break;
    case Phase::done:
        m_hostRestartCrown.reset();
        m_panel->dismiss();
        // Revealed only if this window has a session with the reported id.
        if (m_controller && crownSession(info.crown) && m_controller->terminalPane())
            m_controller->terminalPane()->revealSession(info.crown);
        break;
    }
}

// The panel stays up until the host reports done or failed. If the request itself fails, the alert
// appears and the review remains, so the owner can try again or cancel.
void RestartCrownCoordinator::commitOnHost(const QUuid &crown)
{
    HostProjectLink *link = hostLink();
    if (!link)
        return;
    QPointer<RestartCrownCoordinator> self(this);
    link->restartRequest(QStringLiteral("crown.restart.commit"), crown,
                         [self](const HostProjectLink::Result<HostCrownRestartInfo> &result) {
                             if (self && result.error)
                                 self->presentAlert(result.error->localizedDescription());
                         });
}

void RestartCrownCoordinator::cancelOnHost()
{
    HostProjectLink *link = hostLink();
    // The answer is ignored and the panel closes without waiting for it. With no link left, the
    // local state is still cleared; a second call finds no id and sends nothing.
    if (m_hostRestartCrown && link)
        link->restartRequest(QStringLiteral("crown.restart.cancel"), *m_hostRestartCrown,
                             [](const HostProjectLink::Result<HostCrownRestartInfo> &) {});
    m_hostRestartCrown.reset();
    m_panel->dismiss();
}
