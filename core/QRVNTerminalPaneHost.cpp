// The pane of a window that mirrors a host-mode project: nothing starts here, every new
// session, crown or duty watcher is asked of the host with "session.create" and comes
// back as a mirrored tab. Also the host's "+" menu and the connection banner.

#include "Agent/Catalog/AgentIcons.h"
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "CrownSessionPickerOverlay.h"
#include "Platform/DialogPresenter.h"
#include "Platform/UrlOpener.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Remote/HostProjectLink.h"
#include "Remote/QRVNRemoteHostsWindow.h"
#include "Remote/RemoteHostReportCache.h"
#include "Session.h"
#include "SessionManager.h"
#include "WindowText.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>

namespace {
constexpr int kBannerHeight = 24;

// A session mirrored from a host that leads there, first in the manager's order.
Session *firstHostCrown(const SessionManager &manager)
{
    for (Session *session : manager.sessions()) {
        if (session->hostBinding() && session->role() == SessionRole::orchestrator)
            return session;
    }
    return nullptr;
}

// An attempt in progress counts as up, so the banner does not offer Reconnect while the client is
// already connecting.
bool isClientUp(const HostClient *client)
{
    if (!client)
        return false;
    const HostClient::State state = client->state();
    return state == HostClient::State::connecting || state == HostClient::State::connected;
}

// The data is the request that hostNewItem reads back on a click: the role first, then optionally
// an agent id.
QAction *addCreateItem(QMenu *menu, const QIcon &icon, const QString &title, const QVariantList &data, bool enabled)
{
    QAction *action = menu->addAction(icon, title);
    action->setData(data);
    action->setEnabled(enabled);
    return action;
}
}

// Narrows the registry to the agents the host's cached report lists. With no remote project, no
// report or no match it returns the full list, so missing knowledge about the host does not empty
// the menu.
QList<AgentRegistry::ProviderRef> QRVNTerminalPane::hostAgents(const HostProjectLink &link)
{
    const QList<AgentRegistry::ProviderRef> &all = AgentRegistry::all();
    const std::optional<RemoteProject> remote = link.remote();
    const std::optional<RemoteHostReport> report =
        remote ? RemoteHostReportCache::shared().report(remote->hostID) : std::nullopt;
    if (!report)
        return all;
    const QStringList found = report->installedAgentIDs(
        {QStringLiteral("claude"), QStringLiteral("codex"), QStringLiteral("grok")});
    QList<AgentRegistry::ProviderRef> kept;
    // Walking the registry rather than the report keeps the agents in registry order.
    for (const AgentRegistry::ProviderRef &agent : all) {
        if (found.contains(agent->id()))
            kept << agent;
    }
    return kept.isEmpty() ? all : kept;
}

// Builds a new menu on each call, with the pane as its parent. Names, agents and the enabled state
// are taken at that moment; a menu already built does not follow later connection changes.
QMenu *QRVNTerminalPane::hostNewTabMenu(HostProjectLink &link)
{
    auto *menu = new QMenu(this);
    const bool connected = link.client() && link.client()->state() == HostClient::State::connected;
    const QString host = link.hostName();
    const QList<AgentRegistry::ProviderRef> agents = hostAgents(link);
    QList<AgentRegistry::ProviderRef> crownable;
    for (const AgentRegistry::ProviderRef &agent : agents) {
        if (agent->canBeCrowned())
            crownable << agent;
    }

    const QIcon crownIcon = AgentIcons::crown().toIcon();
    // Three cases: an existing host crown gets an entry that leads to it, two or more crownable
    // agents get one entry each, and otherwise there is a single entry. With claude alone
    // crownable, that entry carries its id.
    if (const Session *crown = firstHostCrown(*sessionManager())) {
        QAction *goTo = menu->addAction(crownIcon, QStringLiteral("Go to Crown (") + crown->name() + QLatin1Char(')'));
        goTo->setEnabled(connected);
        // The crown is looked up again on the click instead of being captured, since the session
        // may have ended while the menu was open.
        connect(goTo, &QAction::triggered, this, [this] { hostGoToCrown(); });
    } else if (crownable.size() >= 2) {
        for (const AgentRegistry::ProviderRef &agent : std::as_const(crownable)) {
            addCreateItem(menu, crownIcon,
                          QStringLiteral("Crown with ") + agent->displayName() + QStringLiteral(" on ") + host,
                          {QStringLiteral("crown"), agent->id()}, connected);
        }
    } else {
        // An empty second element stands for no agent: the host picks its own.
        const QVariant agent = crownable.isEmpty() ? QVariant() : QVariant(crownable.first()->id());
        addCreateItem(menu, crownIcon, QStringLiteral("Crown This Project on ") + host, {QStringLiteral("crown"), agent},
                      connected);
    }
    addCreateItem(menu, AgentIcons::shield().toIcon(), QStringLiteral("Duty Watcher"),
                  {QStringLiteral("duty"), QStringLiteral("claude")}, connected);
    menu->addSeparator();
    for (const AgentRegistry::ProviderRef &agent : agents) {
        addCreateItem(menu, AgentIcons::mark(agent->markStyle(), agent->accentColor(), 18).toIcon(),
                      QStringLiteral("New ") + agent->displayName() + QStringLiteral(" Session"),
                      {QStringLiteral("plain"), agent->id()}, connected);
    }
    addCreateItem(menu, AgentIcons::terminal().toIcon(), QStringLiteral("Shell on ") + host, {QStringLiteral("shell")},
                  connected);
    // Items are told apart by their data: separators and the Go to Crown entry have none and are
    // skipped, the latter having its own handler. The loop has to stay above the two entries added
    // below, which bring handlers as well.
    for (QAction *action : menu->actions()) {
        if (action->data().isValid())
            connect(action, &QAction::triggered, this, [this, action] { hostNewItem(action); });
    }
    menu->addSeparator();
    // These two do not depend on the connection, so they stay enabled while the host is down.
    menu->addAction(AgentIcons::terminal().toIcon(), QStringLiteral("Remote Terminal (tmux)…"), this,
                    [this] { newRemoteSessionClicked(); });
    menu->addAction(QStringLiteral("Remote Hosts…"), this, [this] { remoteHostsClicked(); });
    return menu;
}

// Turns an item's data back into a request. A null item, an empty list or a role that is not a
// string does nothing. A second element that is missing, as for the shell entry, or not a string,
// as for a crown without an agent, means no agent is named.
void QRVNTerminalPane::hostNewItem(const QAction *item)
{
    const QVariantList data = item ? item->data().toList() : QVariantList();
    if (data.isEmpty() || data.first().typeId() != QMetaType::QString)
        return;
    std::optional<QString> agent;
    if (data.size() > 1 && data.at(1).typeId() == QMetaType::QString)
        agent = data.at(1).toString();
    createOnHost(data.first().toString(), agent);
}

// The one place in this pane's host code that asks for a session. It returns at once; the outcome
// arrives in the callback, possibly after the pane has gone, so the host name is copied beforehand
// for the message.
void QRVNTerminalPane::createOnHost(const QString &role, const std::optional<QString> &agent,
                                    const std::optional<QString> &name, const std::optional<CrownSessionEntry> &resume)
{
    HostProjectLink *link = sessionManager()->hostLink();
    if (!link)
        return;
    // The file selection is dropped before the request, as launchCrown does for a local crown, so
    // a selected file tab does not stay in front of the new session.
    m_selectedFile.reset();
    const QPointer<QRVNTerminalPane> self(this);
    const QString host = link->hostName();
    link->createSession(role, agent, name, std::nullopt, resume,
                        [self, host](const HostProjectLink::Result<Session *> &result) {
                            if (!self)
                                return;
                            // Success takes all three: no error, a value present, and a session
                            // pointer in it that is not null.
                            if (!result.error && result.value && *result.value) {
                                self->rebuildTabs();
                                return;
                            }
                            // An answer with neither an error nor a session is treated as
                            // malformed, so the alert has a reason to show.
                            const HostClient::RequestError error = result.error.value_or(
                                HostClient::RequestError{HostClient::RequestError::Kind::malformed, {}});
                            DialogPresenter::Alert alert;
                            alert.message = QStringLiteral("Could not start it on ") + host;
                            alert.informativeText = error.localizedDescription();
                            alert.style = DialogPresenter::Style::warning;
                            // A pane outside any window is its own top level: modal then.
                            QWidget *over = self->window() != self ? self->window() : nullptr;
                            DialogPresenter::shared().showSheet(alert, over, {});
                        });
}

// Asks the host for past crown conversations before creating anything. A pane whose window has no
// controller has no picker to show them in, so it asks for a new crown directly. Whether a crown
// already exists is checked earlier, in newOrchestratorSession.
void QRVNTerminalPane::crownOnHost(HostProjectLink &link, const std::optional<QString> &agentID)
{
    if (!QRVNWindowController::forWindow(window())) {
        createOnHost(QStringLiteral("crown"), agentID);
        return;
    }
    const QPointer<QRVNTerminalPane> self(this);
    const QString historyDir = link.projectPath();
    link.crownHistory(agentID, [self, agentID, historyDir](const HostProjectLink::Result<HostCrownHistory> &result) {
        if (!self)
            return;
        // Looked up again rather than captured, because the window may have changed or closed
        // while the host was answering.
        QRVNWindowController *controller = QRVNWindowController::forWindow(self->window());
        CrownSessionPickerOverlay *picker = controller ? controller->crownSessionPicker() : nullptr;
        // History is only an extra: a failed request, an empty list or a missing picker leads to a
        // new crown. If the host cannot be reached at all, createOnHost reports it.
        if (result.error || !result.value || result.value->entries.isEmpty() || !picker) {
            self->createOnHost(QStringLiteral("crown"), agentID);
            return;
        }
        const HostCrownHistory history = *result.value;
        // A past conversation continues with the agent that wrote it, whatever was asked.
        const std::optional<QString> historyAgent =
            history.agent.isEmpty() ? agentID : std::optional<QString>(history.agent);
        // Deleting is the host's business: its transcripts are not on this machine.
        picker->present(history.entries, history.open, history.live, historyDir, false,
                        [self, agentID, historyAgent](std::optional<CrownSessionPickerChoice> choice) {
                            // Closing the picker without a choice starts nothing.
                            if (!self || !choice)
                                return;
                            // Only a resumed conversation uses the history's agent. If codex was
                            // asked for and the history names claude, resuming sends claude while
                            // a new conversation sends codex.
                            if (choice->resume)
                                self->createOnHost(QStringLiteral("crown"), historyAgent, std::nullopt, choice->resume);
                            else
                                self->createOnHost(QStringLiteral("crown"), agentID);
                        });
    });
}

// Does nothing when the crown has gone since the menu was built.
void QRVNTerminalPane::hostGoToCrown()
{
    if (const Session *crown = firstHostCrown(*sessionManager()))
        revealSession(crown->id());
}

// Accepts https to any host, but plain http only to this machine under one of three spellings.
// Port 8080 on localhost passes over http, while another machine's name does not. A file URL
// without a host already fails the first test.
bool QRVNTerminalPane::isOfferableLoginURL(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    if (scheme != QLatin1String("http"))
        return false;
    const QString host = url.host().toLower();
    return host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1") || host == QLatin1String("::1");
}

// Works the whole banner out again from the link's current state, so it can run any number of
// times. Besides direct calls it runs on each change of the link and after its destruction. The
// login page it stores is what hostReconnectClicked opens.
void QRVNTerminalPane::updateHostBanner()
{
    SessionManager *manager = sessionManager();
    HostProjectLink *link = manager->hostLink();
    // Connections move only when the link is a different one. Connecting on every pass would add
    // another copy each time, and one change would then run this method repeatedly.
    if (link != m_bannerLink) {
        if (m_bannerLink)
            disconnect(m_bannerLink, nullptr, this, nullptr);
        m_bannerLink = link;
        if (link) {
            connect(link, &HostProjectLink::changed, this, &QRVNTerminalPane::updateHostBanner);
            // Queued: the manager's pointer to a link being destroyed is cleared only
            // once the destruction is complete.
            connect(link, &QObject::destroyed, this, &QRVNTerminalPane::updateHostBanner, Qt::QueuedConnection);
        }
    }

    const bool up = link && isClientUp(link->client());
    std::optional<QString> text;
    std::optional<QString> loginText; // the sign-in page as the host reported it
    if (link) {
        text = link->bannerText();
        // The link's own banner text comes first, and the sign-in text is used only when there is
        // none. The login page is taken only along with the sign-in text and while the client is
        // up, so a lost connection leaves the button free for reconnecting.
        if (!text) {
            text = link->authBannerText();
            if (text && up) {
                if (const std::optional<HostProjectLink::AuthNeed> need = link->authNeed())
                    loginText = need->loginURL;
            }
        }
    }
    // Cleared on every pass, or the button would keep opening a page from an earlier state.
    m_hostBannerLoginURL.reset();
    if (loginText) {
        // A page of any other kind (a file, another program's scheme, plain http to
        // another machine) is shown in the tooltip but never opened from here.
        const QUrl url(*loginText);
        if (isOfferableLoginURL(url))
            m_hostBannerLoginURL = url;
    }

    m_hostBannerLabel->setText(text.value_or(QString()));
    QStringList tip;
    if (text)
        tip << *text;
    if (loginText)
        tip << *loginText;
    // The address as reported goes into the tooltip even when it was refused above, so it can
    // still be read. Qt may render tooltip text that looks like HTML as rich text, hence the
    // plainToolTip call on text that comes from the host.
    m_hostBannerLabel->setToolTip(WindowText::plainToolTip(tip.join(QLatin1Char('\n'))));
    m_hostBannerView->setVisible(text.has_value());
    m_hostBannerView->setFixedHeight(text ? kBannerHeight : 0);

    const std::optional<HostProjectLink::BannerAction> action =
        link ? link->bannerAction() : std::optional<HostProjectLink::BannerAction>();
    // The order here has to match the order of the tests in hostReconnectClicked: login page,
    // update, Remote Hosts, reconnect. If one changes alone, the button does something other than
    // it says.
    if (m_hostBannerLoginURL)
        m_hostBannerButton->setText(QStringLiteral("Open Login Page"));
    else if (action == HostProjectLink::BannerAction::updateHost)
        m_hostBannerButton->setText(QStringLiteral("Install / Update"));
    else if (action == HostProjectLink::BannerAction::remoteHosts)
        m_hostBannerButton->setText(QStringLiteral("Remote Hosts\u2026"));
    else
        m_hostBannerButton->setText(QStringLiteral("Reconnect"));
    // The button needs something to do: a page, an action, or a link whose client is down. A
    // connected host with a purely informative text shows the banner without a button, and with no
    // link the button is hidden.
    m_hostBannerButton->setVisible(m_hostBannerLoginURL || action || (link && !up));

    // With no active session the content area is brought up to date along with the banner.
    if (!manager->activeSession())
        showContent();
}

// The action is asked of the link at the moment of the click, while the login page is the one kept
// by the last banner update. Only when neither applies does the click reconnect.
void QRVNTerminalPane::hostReconnectClicked()
{
    if (m_hostBannerLoginURL) {
        UrlOpener::shared().open(*m_hostBannerLoginURL);
        return;
    }
    HostProjectLink *link = sessionManager()->hostLink();
    if (!link)
        return;
    // This case ends here even when the link has no remote project to update; it does not fall
    // through to reconnecting.
    if (link->bannerAction() == HostProjectLink::BannerAction::updateHost) {
        if (const std::optional<RemoteProject> remote = link->remote())
            QRVNRemoteHostsWindow::shared().updateHost(remote->hostID, window(), link->hostName());
        return;
    }
    // A key ssh refuses is settled in Remote Hosts; reconnecting would meet the same refusal.
    if (link->bannerAction() == HostProjectLink::BannerAction::remoteHosts) {
        if (const std::optional<RemoteProject> remote = link->remote())
            QRVNRemoteHostsWindow::shared().present(remote->hostID, std::nullopt);
        return;
    }
    // Without a client there is nothing to reconnect and the click has no effect.
    if (HostClient *client = link->client())
        client->reconnectNow();
}
