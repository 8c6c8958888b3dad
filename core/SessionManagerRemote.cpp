// Remote tmux tabs: the session manager's side of a tab whose terminal runs ssh into a
// tmux session on a saved host.

#include "SessionManager.h"

#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Terminal/ClaudeStateMonitor.h"
#include "Agent/Terminal/NullStateMonitor.h"
#include "AppSettings.h"
#include "Diagnostics/Diag.h"
#include "Platform/MainQueue.h"
#include "Platform/UserHome.h"
#include "Remote/RemoteCommand.h"
#include "Remote/RemoteHostStore.h"
#include "Remote/RemoteWakeReconnector.h"
#include "Session.h"
#include "SessionEnvironment.h"
#include "SessionNamer.h"

#include <QPointer>
#include <QSet>

namespace {
// A yellow notice line of ours in the tab, as the tab's other link notices are drawn.
void showNotice(AgentTerminalView *view, const QString &text)
{
    view->showText(QByteArrayLiteral("\r\n\x1b[33m[quorvane] ") + text.toUtf8() + QByteArrayLiteral("\x1b[0m\r\n"));
}

QString displayName(const RemoteHost &host)
{
    const QString name = host.name.trimmed();
    return name.isEmpty() ? host.host : name;
}

// The tab cannot reach its host at all: nothing runs, Enter tries again.
void failToStart(Session *session, AgentTerminalView *view, const QString &text)
{
    showNotice(view, text);
    session->setRemoteLink(RemoteLinkState::disconnected(RemoteExit::failed(-1)));
    session->setState(SessionState::exited);
    session->postChange(QString(Session::sessionStateDidChange));
}

void connectRemote(const QPointer<Session> &session, const QPointer<AgentTerminalView> &view)
{
    if (!session || !view || !session->remote())
        return;
    RemoteSessionSpec spec = *session->remote();
    const std::optional<RemoteHost> host = RemoteHostStore::shared().host(spec.hostID);
    if (!host) {
        failToStart(session, view,
                    QStringLiteral("Host \u201c") + Session::cleanName(spec.hostName)
                        + QStringLiteral("\u201d is no longer in Remote Hosts. Add it again (same entry), then press "
                                         "Enter."));
        return;
    }
    spec.hostName = displayName(*host);
    session->setRemote(spec);

    // An entry that fails validation never reaches ssh; the owner reads why in the tab.
    const RemoteCommand::SshLine line = RemoteCommand::remoteTabSSHArguments(*host, spec, UserHome::path());
    if (!line.ok()) {
        Diag::Details details = session->diagDetails();
        details.insert(QStringLiteral("reason"), line.refusal);
        Diag::log(DiagLevel::warning, QStringLiteral("remote_session_refused"), QStringLiteral("Remote"),
                  QStringLiteral("remote tab's host entry is refused"), details);
        failToStart(session, view,
                    QStringLiteral("Cannot connect to ") + Session::cleanName(spec.hostName) + QStringLiteral(": ")
                        + line.refusal + QStringLiteral(". Fix the entry in Remote Hosts, then press Enter."));
        return;
    }

    session->noteRemoteConnecting();
    const QStringList environment = SessionEnvironment::toList(
        RemoteCommand::sshEnvironment(SessionEnvironment::processEnvironment()));
    if (const std::optional<QString> error =
            view->startProcess(RemoteCommand::sshProgram(), line.arguments, environment, QString())) {
        Diag::log(DiagLevel::error, QStringLiteral("process_launch_failed"), QStringLiteral("Remote"), *error,
                  session->diagDetails());
        failToStart(session, view, QStringLiteral("Could not start ssh: ") + *error + QStringLiteral("."));
        return;
    }
    session->setRemoteLink(RemoteLinkState::connected());
}
}

std::unique_ptr<AgentStateMonitor> SessionManager::remoteStateMonitor(const AgentProvider &provider,
                                                                     const QUuid &sessionID)
{
    std::unique_ptr<AgentStateMonitor> monitor = provider.makeStateMonitor(sessionID);
    if (monitor && monitor->reportsPromptReadiness() && dynamic_cast<ClaudeStateMonitor *>(monitor.get()))
        return monitor;
    return std::make_unique<NullStateMonitor>();
}

Session *SessionManager::createRemoteSession(const RemoteSessionSpec &spec, const std::optional<QString> &name,
                                             bool activate, bool dismissed, const std::optional<QUuid> &id)
{
    const AgentRegistry::ProviderRef provider = AgentRegistry::provider(spec.agentID);
    const QUuid sessionID = unusedId(id);
    QString tabName;
    if (name) {
        tabName = *name;
    } else {
        QSet<QString> taken;
        for (const Session *session : std::as_const(m_sessions))
            taken.insert(session->name());
        tabName = SessionNamer::next(taken, m_sessions.size() + 1, AppSettings::prioritySessionNames());
    }
    auto *session = new Session(tabName, std::nullopt, provider, sessionID, remoteStateMonitor(*provider, sessionID));
    session->setManager(this);
    session->setRemote(spec);
    session->setRole(SessionRole::plain);

    auto ownedView = std::make_unique<AgentTerminalView>();
    AgentTerminalView *view = ownedView.get();
    view->setInputTraceLabel(session->name() + QLatin1Char('@') + spec.hostName);
    view->setPtyTraceSessionID(sessionID);
    view->setTmuxBacked(true);
    session->setTerminalView(std::move(ownedView));

    QPointer<Session> weakSession(session);
    QPointer<AgentTerminalView> weakView(view);
    view->setOnPtyData([weakSession](const QByteArray &chunk) {
        if (weakSession)
            weakSession->receiveTerminalOutput(chunk);
    });
    session->stateMonitor().setScreenProvider([weakView] { return weakView ? weakView->currentScreenText() : QString(); });
    // While the link is down the tab is a notice, not a terminal: letters are swallowed
    // and Enter connects again.
    view->setOnInputWhileDown([weakSession](const QByteArray &bytes) {
        if (!weakSession || !weakSession->isRemoteDisconnected())
            return false;
        if (bytes.contains('\r') && weakSession->isRemoteDisconnected() && weakSession->reconnectRemote())
            weakSession->reconnectRemote()();
        return true;
    });
    session->setReconnectRemote([weakSession, weakView] { connectRemote(weakSession, weakView); });
    view->setOnProcessTerminated([weakSession](std::optional<int> code) {
        MainQueue::async([weakSession, code] {
            if (weakSession)
                weakSession->noteRemoteProcessEnded(code ? std::optional<qint32>(*code) : std::nullopt);
        });
    });

    connectRemote(weakSession, weakView);
    RemoteWakeReconnector::shared().track(session);
    registerSession(session, activate, dismissed);
    return session;
}
