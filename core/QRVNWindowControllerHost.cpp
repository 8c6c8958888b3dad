// A host project's decisions in its window: a merge goes to the review panel with a gate
// that answers the host, a close to a confirmation sheet. Every closure here holds the
// window and the link weakly: either may be gone by the time the host answers.

#include "QRVNWindowController.h"

#include "NotificationManager.h"
#include "Platform/DialogPresenter.h"
#include "Platform/NotificationCenter.h"
#include "QRVNDiffReviewPanel.h"
#include "QRVNTerminalPane.h"
#include "Remote/HostClientPool.h"
#include "Remote/HostProjectLink.h"
#include "Remote/HostUpdater.h"
#include "SessionManager.h"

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
    connect(link, &HostProjectLink::notice, this, [weakLink](const QString &title, const QString &body,
                                                            const QString &identifier) {
        // The host's texts are shown as they are: a notice never reads them as markup.
        if (weakLink)
            NotificationManager::shared().sendNotification(title, weakLink->hostName() + QStringLiteral(": ") + body,
                                                           identifier);
    });
    link->setManager(m_sessionManager);
    m_sessionManager->setHostLink(link);
    // The banner shows an update of this host while it runs.
    NotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(HostUpdater::didChangeNotification), nullptr, link, [self, weakLink](const Notification &note) {
            if (!self || !weakLink || !weakLink->remote()
                || note.userInfo.value(QStringLiteral("hostID")).value<QUuid>() != weakLink->remote()->hostID)
                return;
            const std::optional<HostUpdateState> state = HostUpdater::shared().state(weakLink->remote()->hostID);
            weakLink->setHostUpdateSummary(state && state->isUnderWay() ? std::optional(state->summary()) : std::nullopt);
            self->m_terminalPane->updateHostBanner();
        });
    m_terminalPane->updateHostBanner();
}

void QRVNWindowController::attachHost(const RemoteProject &project, const QString &hostName)
{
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

void QRVNWindowController::hostLinkDecisionPending(HostProjectLink *link, const HostDecisionInfo &decision)
{
    if (decision.kind == HostDecisionInfo::Kind::close) {
        presentHostConfirmation(decision, link);
        return;
    }
    QPointer<QRVNWindowController> self(this);
    QPointer<HostProjectLink> weakLink(link);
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
    QObject *sheet = (m_hostCloseAlerts[id] = std::make_unique<QObject>()).get();
    QPointer<QRVNWindowController> self(this);
    QPointer<HostProjectLink> weakLink(link);
    DialogPresenter::shared().showSheetWhile(alert, sheetWindow, sheet, [self, weakLink, id, sheet](int button) {
        if (!self)
            return;
        const auto entry = self->m_hostCloseAlerts.find(id);
        // Ended by a resolution or a detach: the host needs no answer.
        if (entry == self->m_hostCloseAlerts.end() || entry->second.get() != sheet)
            return;
        self->m_hostCloseAlerts.erase(entry);
        if ((button == 0 || button == 1) && weakLink)
            weakLink->resolveDecision(id, button == 0, true, {});
    });
}

void QRVNWindowController::hostLinkDecisionResolved(HostProjectLink *, const QString &id, const QString &outcome,
                                                    const std::optional<QString> &error)
{
    m_diffReview->remoteDecisionResolved(id, outcome, error);
    m_hostCloseAlerts.erase(id);
}
