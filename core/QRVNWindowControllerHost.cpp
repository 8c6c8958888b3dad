// A host project's decisions in its window: a merge goes to the review panel with a gate
// that answers the host, a close to a confirmation sheet. Every closure here holds the
// window and the link weakly: either may be gone by the time the host answers.

#include "QRVNWindowController.h"

#include "NotificationManager.h"
#include "Platform/DialogPresenter.h"
#include "Platform/UserDefaults.h"
#include "QRVNDiffReviewPanel.h"
#include "QRVNStatusBar.h"
#include "QRVNTerminalPane.h"
#include "QRVNUsageStatusView.h"
#include "Remote/HostClientPool.h"
#include "Remote/HostProjectLink.h"
#include "Remote/RemoteProject.h"
#include "RestartCrownCoordinator.h"
#include "Session.h"
#include "SessionManager.h"

// Ties a window to one host project link and turns what the host asks into panels and sheets.
// Attaching installs the link's callbacks, hands the link to the session manager and swaps the
// usage meters. From then on decisions come in through the pending handler, which routes them by
// kind, and answers leave through the link's resolve call. Closing is a second path: a close query
// may be refused while a sheet asks, and m_closingAfterHostClose then lets the repeated close
// through. These paths share the host link kept in the session manager.
void QRVNWindowController::attachHost(HostProjectLink *link)
{
    if (!link || m_sessionManager->hostLink())
        return;
    QPointer<QRVNWindowController> self(this);
    QPointer<HostProjectLink> weakLink(link);
    link->onDecisionPending = [self, weakLink](const HostDecisionInfo &decision) {
        if (self && weakLink)
            self->hostLinkDecisionPending(weakLink, decision);
    };
    link->onDecisionResolved = [self, weakLink](const QString &id, const QString &outcome,
                                                const std::optional<QString> &error) {
        if (self && weakLink)
            self->hostLinkDecisionResolved(weakLink, id, outcome, error);
    };
    // The link's notices (its signal from the event dispatch, or a caller of onNotice) reach
    // the owner through one path.
    connect(link, &HostProjectLink::notice, this, [self, weakLink](const QString &title, const QString &body,
                                                                  const QString &identifier) {
        if (self && weakLink)
            self->hostLinkNotice(weakLink, title, body, identifier);
    });
    link->onNotice = [self, weakLink](const QString &title, const QString &body, const QString &identifier) {
        if (self && weakLink)
            self->hostLinkNotice(weakLink, title, body, identifier);
    };
    // A restart the host runs shows in the restart panel even when another window began it.
    link->onCrownRestart = [self](const HostCrownRestartInfo &info) {
        if (self)
            self->restartCrown()->hostRestartUpdated(info);
    };
    // The decision, notice and restart callbacks are set before the link meets the manager, so
    // what it reports from here on already has a handler.
    link->setManager(m_sessionManager);
    m_sessionManager->setHostLink(link);
    showHostMeters(link);
    m_terminalPane->updateHostBanner();
}

// Sets the override at once to an empty list, then to link->usageSpecs() whenever the link says
// they changed. An empty list is still an override; std::nullopt, as showLocalMeters passes it,
// lifts the override.
void QRVNWindowController::showHostMeters(HostProjectLink *link)
{
    // This computer's meters give way to the host's, which appear as the host reports limits.
    m_statusBar->usageView()->setSpecsOverride(QList<QRVNUsageAgentSpec>());
    QPointer<QRVNWindowController> self(this);
    QPointer<HostProjectLink> weakLink(link);
    link->onUsageSpecsChanged = [self, weakLink] {
        if (self && weakLink)
            self->m_statusBar->usageView()->setSpecsOverride(weakLink->usageSpecs());
    };
}

void QRVNWindowController::showLocalMeters()
{
    m_statusBar->usageView()->setSpecsOverride(std::nullopt);
}

// Builds the link itself, then hands it to the overload above. The order matters: client, project
// and host name go in first because the handlers read from the link (a notice is prefixed with
// hostName()), and start() comes last, when the handlers are installed.
void QRVNWindowController::attachHost(const RemoteProject &project, const QString &hostName)
{
    // The other overload makes the same check, but by then a pooled client would have been
    // acquired and a link built for nothing.
    if (m_sessionManager->hostLink())
        return;
    HostClient *client = HostClientPool::shared().acquire(project.hostID);
    auto *link = new HostProjectLink(this);
    link->setClient(client);
    link->setRemote(project);
    link->setHostName(hostName);
    m_pooledHostID = project.hostID;
    attachHost(link);
    link->start();
}

// Splits decisions by kind: a close gets a sheet with two buttons, and whatever is not a close
// goes to the diff review panel. The panel receives a gate holding the answers it can send to the
// host, and a loader that fetches the diff when called.
void QRVNWindowController::hostLinkDecisionPending(HostProjectLink *link, const HostDecisionInfo &decision)
{
    if (decision.kind == HostDecisionInfo::Kind::close) {
        presentHostConfirmation(decision, link);
        return;
    }
    QPointer<QRVNWindowController> self(this);
    QPointer<HostProjectLink> weakLink(link);
    // Copied because the closures below run after this call has returned, when the decision
    // reference may no longer be valid.
    const QString id = decision.id;

    QRVNDiffReviewPanel::RemoteGate gate;
    gate.decisionID = id;
    gate.hostName = link->hostName();
    gate.merge = [self, weakLink, id](bool cleanup) {
        if (!weakLink)
            return;
        weakLink->resolveDecision(id, true, cleanup, [self, id](std::optional<HostClient::RequestError> error) {
            if (error && self)
                self->m_diffReview->remoteRequestFailed(id, error->localizedDescription());
        });
    };
    gate.decline = [weakLink, id] {
        if (weakLink)
            weakLink->resolveDecision(id, false, true, {});
    };
    gate.hold = [weakLink, id] {
        if (weakLink)
            weakLink->decisionRequest(QStringLiteral("decision.hold"), id, {});
    };
    // Calls done with std::nullopt when the link is gone, the request failed or the reply has no
    // result, and otherwise with a string. A result without a "diff" key gives an empty string,
    // which stays distinct from std::nullopt.
    auto loadDiff = [weakLink, id](std::function<void(const std::optional<QString> &)> done) {
        if (!weakLink) {
            done(std::nullopt);
            return;
        }
        weakLink->decisionRequest(QStringLiteral("decision.diff"), id, [done](const HostClient::Reply &reply) {
            if (reply.error || !reply.result) {
                done(std::nullopt);
                return;
            }
            const QJsonObject result = reply.result->toObject();
            QString diff = result.value(QStringLiteral("diff")).toString();
            if (result.value(QStringLiteral("truncated")).toBool())
                diff += QStringLiteral("\n\n(… diff truncated by the host)");
            done(diff);
        });
    };
    m_diffReview->presentRemote(decision, std::move(gate), std::move(loadDiff));
}

// Asks the close question on a sheet tied to an entry in m_hostCloseAlerts, keyed by decision id.
// The entry is what makes the sheet current: once it is removed, as hostLinkDecisionResolved does,
// a late answer has no effect.
void QRVNWindowController::presentHostConfirmation(const HostDecisionInfo &decision, HostProjectLink *link)
{
    // A decision listed again at a resync is asked once at a time.
    QWidget *sheetWindow = window();
    if (m_hostCloseAlerts.count(decision.id) || !sheetWindow)
        return;
    DialogPresenter::Alert alert;
    alert.message = decision.title;
    alert.informativeText = decision.message + QStringLiteral("\n\n(on ") + link->hostName() + QLatin1Char(')');
    alert.buttons = {QStringLiteral("Close"), QStringLiteral("Cancel")};
    alert.style = DialogPresenter::Style::informational;

    const QString id = decision.id;
    // Stored before the sheet goes up, so an answer given at once still finds its entry. The map
    // owns the object; the answer closure only compares the raw pointer.
    QObject *sheet = (m_hostCloseAlerts[id] = std::make_unique<QObject>()).get();
    QPointer<QRVNWindowController> self(this);
    QPointer<HostProjectLink> weakLink(link);
    DialogPresenter::shared().showSheetWhile(alert, sheetWindow, sheet, [self, weakLink, id, sheet](int button) {
        if (!self)
            return;
        // The id alone is not enough: if the decision was resolved and then asked again, the same
        // id holds a new object, and the pointer comparison keeps the first sheet's late answer
        // from settling the second.
        const auto entry = self->m_hostCloseAlerts.find(id);
        // Ended by a resolution or a detach: the host needs no answer.
        if (entry == self->m_hostCloseAlerts.end() || entry->second.get() != sheet)
            return;
        self->m_hostCloseAlerts.erase(entry);
        // Button 0 is Close and sends true, button 1 is Cancel and sends false; any other value
        // sends nothing.
        if ((button == 0 || button == 1) && weakLink)
            weakLink->resolveDecision(id, button == 0, true, {});
    });
}

// Tells the panel and the sheets alike without asking which kind it was: an id with no close sheet
// erases nothing from the map.
void QRVNWindowController::hostLinkDecisionResolved(HostProjectLink *, const QString &id, const QString &outcome,
                                                    const std::optional<QString> &error)
{
    m_diffReview->remoteDecisionResolved(id, outcome, error);
    m_hostCloseAlerts.erase(id);
}

void QRVNWindowController::hostLinkNotice(HostProjectLink *link, const QString &title, const QString &body,
                                          const QString &identifier)
{
    NotificationManager::shared().sendNotification(title, link->hostName() + QStringLiteral(": ") + body, identifier);
}

// Answers a close query: true lets the window close now, false means a sheet has taken over and
// the window stays open. The early returns cover the cases with nothing to ask: no host, a close
// already agreed, the reminder switched off, no session bound to the host, or no window to carry a
// sheet.
bool QRVNWindowController::hostAllowsClose()
{
    HostProjectLink *link = m_sessionManager->hostLink();
    if (!link || m_closingAfterHostClose)
        return true;
    if (UserDefaults::standard().boolValue(QString::fromLatin1(keepRunningSuppressedKey)).value_or(false))
        return true;
    const QList<Session *> sessions = m_sessionManager->sessions();
    if (std::none_of(sessions.begin(), sessions.end(), [](Session *s) { return s->hostBinding().has_value(); }))
        return true;
    QWidget *sheetWindow = window();
    if (!sheetWindow)
        return true;

    DialogPresenter::Alert alert;
    alert.message = QStringLiteral("Close the window? Everything keeps running on ") + link->hostName() + QLatin1Char('.');
    alert.informativeText = QStringLiteral("The crown and its workers carry on without this computer; reopening the project "
                                           "shows them again. To stop them, use File ▸ Close Project on Host.");
    alert.buttons = {QStringLiteral("Close Window"), QStringLiteral("Close Project on Host…"), QStringLiteral("Cancel")};
    alert.style = DialogPresenter::Style::informational;
    alert.checkbox = DialogPresenter::Alert::CheckBox{QStringLiteral("Don't tell me again"), false};
    QPointer<QRVNWindowController> self(this);
    DialogPresenter::shared().showFieldSheet(alert, sheetWindow, [self](const DialogPresenter::FieldAnswer &answer) {
        if (!self)
            return;
        // The tick counts whatever the button.
        if (answer.checked)
            UserDefaults::standard().setValue(QString::fromLatin1(keepRunningSuppressedKey), true);
        // Both wait until this sheet is gone: the close query that asked is still running
        // when a sheet answers at once, and the next sheet wants the window to itself.
        if (answer.button == 0) {
            // Set before the queued close, which brings the same query back and must get true this
            // time.
            self->m_closingAfterHostClose = true;
            QMetaObject::invokeMethod(
                self, [self] {
                    if (self && self->window())
                        self->window()->close();
                },
                Qt::QueuedConnection);
        } else if (answer.button == 1) {
            QMetaObject::invokeMethod(
                self, [self] {
                    if (self)
                        self->closeProjectOnHost();
                },
                Qt::QueuedConnection);
        }
    });
    return false;
}

// Asks for confirmation, then has the host stop the project; the window closes only once the host
// has replied without an error. A failed request leaves the window open and
// m_closingAfterHostClose untouched, so a later close is questioned as usual.
void QRVNWindowController::closeProjectOnHost()
{
    HostProjectLink *link = m_sessionManager->hostLink();
    QWidget *sheetWindow = window();
    if (!link || !sheetWindow)
        return;
    const QString hostName = link->hostName();
    const QString project = link->remote() ? link->remote()->displayName(hostName) : link->projectPath();
    DialogPresenter::Alert alert;
    alert.message = QStringLiteral("Close ") + project + QStringLiteral(" on ") + hostName + QLatin1Char('?');
    alert.informativeText = QStringLiteral("Every agent of this project on the host stops — the crown and its workers "
                                           "included. Their sessions are saved and come back the next time the project "
                                           "is opened. Pending merge questions are declined.");
    alert.buttons = {QStringLiteral("Close on Host"), QStringLiteral("Cancel")};
    alert.style = DialogPresenter::Style::warning;
    QPointer<QRVNWindowController> self(this);
    QPointer<HostProjectLink> weakLink(link);
    DialogPresenter::shared().showSheet(alert, sheetWindow, [self, weakLink, hostName](int button) {
        if (button != 0 || !self || !weakLink)
            return;
        weakLink->closeProjectOnHost([self, hostName](std::optional<HostClient::RequestError> error) {
            if (!self)
                return;
            if (!error) {
                // Detaching follows from the close itself.
                self->m_closingAfterHostClose = true;
                if (QWidget *w = self->window())
                    w->close();
                return;
            }
            DialogPresenter::Alert failed;
            failed.message = QStringLiteral("Could not close it on ") + hostName;
            failed.informativeText = error->localizedDescription();
            failed.style = DialogPresenter::Style::warning;
            DialogPresenter::shared().showSheet(failed, self->window(), {});
        });
    });
}
