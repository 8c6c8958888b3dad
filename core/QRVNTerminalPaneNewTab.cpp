// The pane's "+" menu and the actions that open a new session: every one decides in the
// same order where the session belongs (the host, the remote dialog, or a local tab).

#include "Agent/Catalog/AgentIcons.h"
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Providers/ShellProvider.h"
#include "NewTabMenuModel.h"
#include "Orchestration/InstalledAgentsCache.h"
#include "Platform/DialogPresenter.h"
#include "QRVNTerminalPane.h"
#include "Remote/HostProjectLink.h"
#include "Remote/QRVNRemoteHostsWindow.h"
#include "Remote/QRVNRemoteSessionDialog.h"
#include "Remote/RemoteHostStore.h"
#include "Remote/RemoteProject.h"
#include "Remote/RemoteSessionSpec.h"
#include "SessionManager.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPushButton>

// Picks the place for a new session and builds the "+" menu whose items lead there. The agent,
// terminal and duty actions go through routeNewSession, which asks for the route at the moment of
// the click, so a menu opened earlier does not fix the outcome. On the local route the manager
// creates the session at once; in a remote project the dialog comes first, and its choice callback
// creates the session. Both clear m_selectedFile before creating, because a selected file counts
// as the pane's current tab ahead of any session.
QRVNTerminalPane::NewSessionRoute QRVNTerminalPane::newSessionRoute() const
{
    SessionManager *manager = sessionManager();
    // Tested before the remote project, so a manager that has both sends new sessions to the host
    // and the remote dialog is not opened.
    if (manager->hostLink())
        return NewSessionRoute::host;
    if (manager->remoteProject())
        return NewSessionRoute::remoteDialog;
    return NewSessionRoute::local;
}

// Takes two descriptions of the same session, and callers must keep them in step: hostRole and
// hostAgent are read only on the host route, while agent, name and role are read only on the local
// one. The remote dialog route uses none of them, since the dialog collects its own choice.
void QRVNTerminalPane::routeNewSession(const QString &hostRole, const std::optional<QString> &hostAgent,
                                       std::shared_ptr<const AgentProvider> agent, const std::optional<QString> &name,
                                       SessionRole role)
{
    switch (newSessionRoute()) {
    case NewSessionRoute::host:
        createOnHost(hostRole, hostAgent);
        return;
    case NewSessionRoute::remoteDialog:
        newRemoteSessionClicked();
        return;
    case NewSessionRoute::local:
        break;
    }
    // Left set, the file would stay the current tab: closeActiveTab would still aim at it and the
    // overflow menu would tick no session.
    m_selectedFile.reset();
    SessionManager::CreateOptions options;
    options.name = name;
    options.role = role;
    // The new tab arrives through the manager's notifications; nothing to do with it here.
    sessionManager()->createSession(std::move(agent), options);
}

// Carries what routeNewSession has no parameters for: a worktree path, launch arguments and the id
// and transcript of an already known agent session. In a remote project all of these are dropped
// and the remote dialog opens instead.
void QRVNTerminalPane::createSessionStep(std::shared_ptr<const AgentProvider> agent, SessionRole role,
                                         const std::optional<QString> &name, const std::optional<QString> &worktreePath,
                                         const QStringList &launchArgs, const std::optional<QString> &knownAgentSessionID,
                                         const std::optional<QString> &knownTranscriptPath)
{
    if (sessionManager()->remoteProject()) {
        newRemoteSessionClicked();
        return;
    }
    m_selectedFile.reset();
    SessionManager::CreateOptions options;
    options.name = name;
    options.worktreePath = worktreePath;
    options.launchArgs = launchArgs;
    options.role = role;
    options.knownAgentSessionID = knownAgentSessionID;
    options.knownTranscriptPath = knownTranscriptPath;
    sessionManager()->createSession(std::move(agent), options);
}

void QRVNTerminalPane::newRemoteSessionClicked()
{
    std::optional<QRVNRemoteSessionDialog::Preset> preset;
    // Stays empty when the dialog is opened from a local project's menu; a remote project fills in
    // its own host and path.
    if (const std::optional<RemoteProject> project = sessionManager()->remoteProject())
        preset = QRVNRemoteSessionDialog::Preset{project->hostID, project->path};
    const QList<RemoteHost> hosts = RemoteHostStore::shared().load();
    if (hosts.isEmpty()) {
        DialogPresenter::Alert alert;
        alert.message = QStringLiteral("No remote hosts yet");
        alert.informativeText = QStringLiteral("Add your remote machine (address, port, SSH key) first.");
        alert.buttons = {QStringLiteral("Open Remote Hosts…"), QStringLiteral("Cancel")};
        // The answer is the position in alert.buttons, so 0 opens the hosts window. Either answer
        // ends the method: after adding a host, the owner has to ask for the session again.
        if (DialogPresenter::shared().runAlert(alert, window()) == 0) {
            QRVNRemoteHostsWindow &hostsWindow = QRVNRemoteHostsWindow::shared();
            hostsWindow.reloadHosts(std::nullopt);
            hostsWindow.present(std::nullopt, std::nullopt);
        }
        return;
    }
    const QRVNRemoteSessionDialog dialog(hosts, QRVNRemoteSessionDialog::Mode::newSession, preset);
    // QPointer turns null when the pane is destroyed, so a choice that arrives after that creates
    // nothing.
    QPointer<QRVNTerminalPane> self(this);
    dialog.show(window(), [self](const QRVNRemoteSessionDialog::Choice &choice) {
        if (!self)
            return;
        // One id names both the tab and its tmux session.
        const QUuid id = QUuid::createUuid();
        const RemoteSessionSpec spec = RemoteSessionSpec::make(choice, id);
        // Cleared here and not before the dialog, so an open file stays selected until a choice
        // has been made.
        self->m_selectedFile.reset();
        self->sessionManager()->createRemoteSession(spec, std::nullopt, true, false, id);
    });
}

void QRVNTerminalPane::remoteHostsClicked()
{
    QRVNRemoteHostsWindow::shared().present(std::nullopt, std::nullopt);
}

void QRVNTerminalPane::openTerminalTab()
{
    // A terminal has no agent to name, so the host is told what to open by the role text alone.
    routeNewSession(QStringLiteral("shell"), std::nullopt, std::make_shared<ShellProvider>(),
                    QStringLiteral("terminal"), SessionRole::plain);
}

void QRVNTerminalPane::newSessionForAgent(const std::optional<QString> &agentID)
{
    // No id means the registry's default. The host is then sent the id of the provider found here,
    // not the empty argument, so both routes ask for the same agent. The provider is dereferenced
    // on the next statement, so a given id must be one the registry knows.
    const AgentRegistry::ProviderRef agent =
        agentID ? AgentRegistry::provider(*agentID) : AgentRegistry::defaultProvider();
    routeNewSession(QStringLiteral("plain"), agent->id(), agent, std::nullopt, SessionRole::plain);
}

void QRVNTerminalPane::newDutySession()
{
    // The agent is named twice, as an id for the host and as a provider for the local tab. Change
    // both together, or the duty session would differ by route.
    routeNewSession(QStringLiteral("duty"), QStringLiteral("claude"), AgentRegistry::provider(QStringLiteral("claude")),
                    QStringLiteral("duty"), SessionRole::duty);
}

// The menus built here belong to the pane but are not shown or deleted here; addTabClicked does
// both. The tests run in the order of newSessionRoute, so the items offered match where a click
// will lead.
QMenu *QRVNTerminalPane::makeNewTabMenu()
{
    if (HostProjectLink *link = sessionManager()->hostLink())
        return hostNewTabMenu(*link);
    auto *menu = new QMenu(this);
    auto addRemoteItems = [this, menu] {
        menu->addAction(AgentIcons::terminal().toIcon(), QStringLiteral("New Remote Session…"), this,
                        [this] { newRemoteSessionClicked(); });
        menu->addAction(QStringLiteral("Remote Hosts…"), this, [this] { remoteHostsClicked(); });
    };
    if (sessionManager()->remoteProject()) {
        menu->addAction(AgentIcons::terminal().toIcon(), QStringLiteral("New Remote Session…"), this,
                        [this] { newRemoteSessionClicked(); });
        menu->addSeparator();
        menu->addAction(QStringLiteral("Remote Hosts…"), this, [this] { remoteHostsClicked(); });
        return menu;
    }

    // A cache set on the pane takes the place of the shared one. Refresh and filter must use the
    // same cache, or the entries would come from one that was not refreshed.
    InstalledAgentsCache &cache = m_installedAgents ? *m_installedAgents : InstalledAgentsCache::shared();
    cache.refreshIfStale(AgentRegistry::all());
    for (const NewTabMenuEntry &entry : NewTabMenuModel::entries(cache.filter(AgentRegistry::all()))) {
        if (entry.kind == NewTabMenuEntry::Kind::separator) {
            menu->addSeparator();
            continue;
        }
        // The keys are shown in the menu's shortcut column only: the window's shortcut
        // filter acts on them, and a QKeySequence would spell Ctrl+Alt+Shift.
        QString title = entry.title;
        // Qt menus put what follows a tab character in the shortcut column. The key is raised to
        // upper case for display, so "t" is spelled as "T".
        if (!entry.keyEquivalent.isEmpty())
            title += QLatin1Char('\t') + KeyMapper::spell(entry.modifiers, entry.keyEquivalent.toUpper());
        auto *action = new QAction(title, menu);
        // Copied because entry is gone once the loop ends, while the lambdas below run when an
        // item is clicked.
        const QString agentID = entry.agentID;
        switch (entry.kind) {
        case NewTabMenuEntry::Kind::orchestrator:
            action->setIcon(AgentIcons::crown().toIcon());
            connect(action, &QAction::triggered, this, [this, agentID] { newOrchestratorForAgent(agentID); });
            break;
        case NewTabMenuEntry::Kind::agentSession: {
            const AgentRegistry::ProviderRef provider = AgentRegistry::provider(agentID);
            action->setIcon(AgentIcons::mark(provider->markStyle(), provider->accentColor(), 18).toIcon());
            connect(action, &QAction::triggered, this, [this, agentID] { newSessionForAgent(agentID); });
            break;
        }
        case NewTabMenuEntry::Kind::terminal:
            action->setIcon(AgentIcons::terminal().toIcon());
            connect(action, &QAction::triggered, this, [this] { openTerminalTab(); });
            break;
        case NewTabMenuEntry::Kind::duty:
            action->setIcon(AgentIcons::shield().toIcon());
            connect(action, &QAction::triggered, this, [this] { newDutySession(); });
            break;
        // Handled by the continue above and never reached; it is listed so that the switch names
        // this kind too.
        case NewTabMenuEntry::Kind::separator:
            break;
        }
        menu->addAction(action);
    }
    menu->addSeparator();
    addRemoteItems();
    return menu;
}

void QRVNTerminalPane::addTabClicked()
{
    QMenu *menu = makeNewTabMenu();
    // popup returns at once, so the menu cannot be deleted here. Without this attribute each click
    // would leave one more menu alive until the pane itself goes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // The menu's top left corner goes 4 pixels under the button: for a button 24 high, that is 28
    // below its top.
    menu->popup(m_addButton->mapToGlobal(QPoint(0, m_addButton->height() + 4)));
}
