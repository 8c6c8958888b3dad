// The views an empty project window shows in the pane, made once and wired to the
// pane's own actions.
#include "QRVNTerminalPane.h"

#include "Agent/Providers/AgentProvider.h"
#include "Orchestration/InstalledAgentsCache.h"
#include "Platform/DialogPresenter.h"
#include "Platform/UrlOpener.h"
#include "Platform/UserDefaults.h"
#include "ProductIdentity.h"
#include "QRVNOnboardingView.h"
#include "QRVNProjectQuickStart.h"
#include "QRVNWindowController.h"
#include "Remote/QRVNRemoteProjectEmptyView.h"
#include "Updates/QRVNWhatsNewWindow.h"
#include "Updates/WhatsNewFeed.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>
#include <QPushButton>

// Builds the quick-start view on the first call and returns the same one afterwards, so its
// callbacks are wired exactly once. Each callback only forwards to a pane action; the pane decides
// there where and how the session starts.
QRVNProjectQuickStart *QRVNTerminalPane::ensureQuickStart()
{
    if (m_quickStart)
        return m_quickStart;
    m_quickStart = new QRVNProjectQuickStart(m_parking);
    // The views live in the pane's parking, but their callbacks may still be queued when
    // the pane goes: each holds it weakly.
    const QPointer<QRVNTerminalPane> pane(this);
    // Only the agent's id is passed on, and newOrchestratorSession looks the provider up again. A
    // null agent is dropped here, since reading its id would dereference null.
    m_quickStart->onStartOrchestrator = [pane](std::shared_ptr<const AgentProvider> agent) {
        if (pane && agent)
            pane->newOrchestratorSession(agent->id());
    };
    m_quickStart->onStartDuty = [pane] {
        if (pane)
            pane->newDutySession();
    };
    m_quickStart->onStartAgent = [pane](std::shared_ptr<const AgentProvider> agent) {
        if (pane && agent)
            pane->newSessionForAgent(agent->id());
    };
    m_quickStart->onOpenTerminal = [pane] {
        if (pane)
            pane->openTerminalTab();
    };
    m_quickStart->onInstallAgent = [pane] {
        if (pane)
            pane->installAgentClicked();
    };
    m_quickStart->onWhatsNew = [pane] {
        if (pane)
            pane->showWhatsNew();
    };
    // A getter rather than a stored pointer, so the view gets whatever cache the pane holds at
    // that moment. It gives null when the pane is gone or has no cache of its own;
    // newOrchestratorSession takes that second case to mean the shared cache.
    m_quickStart->installedAgents = [pane]() -> InstalledAgentsCache * {
        return pane ? pane->m_installedAgents : nullptr;
    };
    return m_quickStart;
}

QRVNRemoteProjectEmptyView *QRVNTerminalPane::ensureRemoteEmpty()
{
    if (m_remoteEmpty)
        return m_remoteEmpty;
    m_remoteEmpty = new QRVNRemoteProjectEmptyView(m_parking);
    const QPointer<QRVNTerminalPane> pane(this);
    m_remoteEmpty->onNewSession = [pane] {
        if (pane)
            pane->newRemoteSessionClicked();
    };
    // No agent is named. newOrchestratorSession tests for a host link first and a remote project
    // second, and for the latter opens the same dialog as onNewSession.
    m_remoteEmpty->onCrown = [pane] {
        if (pane)
            pane->newOrchestratorSession(std::nullopt);
    };
    m_remoteEmpty->onAgent = [pane] {
        if (pane)
            pane->newSessionForAgent(std::nullopt);
    };
    return m_remoteEmpty;
}

// Does nothing when the pane's window has no controller or the controller has no onboarding view.
void QRVNTerminalPane::installAgentClicked()
{
    QRVNWindowController *controller = QRVNWindowController::forWindow(window());
    if (!controller || !controller->onboarding())
        return;
    controller->onboarding()->present(QStringLiteral("Done"));
}

void QRVNTerminalPane::showWhatsNew()
{
    // The pane serves only as the sheet's parent here. The notes window is shared, so an answer
    // that arrives after the pane has gone is still shown.
    const QPointer<QRVNTerminalPane> pane(this);
    WhatsNewFeed::fetch([pane](std::optional<QList<ReleaseNote>> notes) {
        if (notes && !notes->isEmpty()) {
            // With no stored value the last seen build counts as 0.
            const qint64 lastSeen = UserDefaults::standard()
                                        .integerValue(QString::fromLatin1(QRVNWhatsNewWindow::lastSeenBuildKey))
                                        .value_or(0);
            QRVNWhatsNewWindow::shared().present(WhatsNewFeed::toShow(*notes, lastSeen));
            return;
        }
        // Reached when the fetch gave no notes or an empty list: the releases page takes the place
        // of the notes window.
        const QUrl page = WhatsNewFeed::releasesPageURL(ProductIdentity::current().channel);
        // A desktop with no browser would otherwise answer the click with nothing at all.
        const auto giveAddress = [pane, page] {
            DialogPresenter::Alert alert;
            alert.message = QStringLiteral("No browser opened the release notes");
            alert.informativeText = QStringLiteral("They are at ") + page.toString() +
                                    QStringLiteral("\n\nOpen that address in a browser to read them.");
            alert.buttons = {QStringLiteral("Copy Address"), QStringLiteral("Close")};
            alert.style = DialogPresenter::Style::informational;
            DialogPresenter::shared().showSheet(alert, pane ? pane->window() : nullptr, [page](int answer) {
                if (answer == 0)
                    QGuiApplication::clipboard()->setText(page.toString());
            });
        };
        // giveAddress covers two ways of failing: open gets it as a callback, and it runs directly
        // when open returns false.
        if (!UrlOpener::shared().open(page, giveAddress))
            giveAddress();
    });
}
