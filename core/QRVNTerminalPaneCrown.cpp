// Crowning from the pane: one crown per window, revealed when it exists; otherwise the
// owner picks a past crown conversation (or a new one) and the crown starts locally. A
// host-linked window asks its host, a remote project opens the remote dialog.

#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "CrownSessionPickerOverlay.h"
#include "Orchestration/InstalledAgentsCache.h"
#include "Platform/SystemLog.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Remote/HostProjectLink.h"
#include "Session.h"
#include "SessionManager.h"
#include "SessionVisibility.h"

#include <QPointer>
#include <QRegularExpression>

namespace {
// The first session with the role in tab order (hidden ones after the visible ones).
std::optional<QUuid> firstInTabOrder(const QList<Session *> &sessions, const std::function<bool(const Session &)> &match)
{
    QList<qsizetype> order = SessionVisibility::groupedVisibleOrder(sessions);
    for (qsizetype i = 0; i < sessions.size(); ++i) {
        if (!order.contains(i))
            order << i;
    }
    for (const qsizetype i : order) {
        if (match(*sessions.at(i)))
            return sessions.at(i)->id();
    }
    return std::nullopt;
}

// A conversation id reaches the agent's command line and its log lookup: nothing that
// could read as an option or a path.
bool isSafeConversationID(const QString &id)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$"));
    return pattern.match(id).hasMatch();
}
}

void QRVNTerminalPane::newOrchestratorForAgent(const QString &agentID)
{
    newOrchestratorSession(agentID.isEmpty() ? std::nullopt : std::optional<QString>(agentID));
}

bool QRVNTerminalPane::revealCrownTab()
{
    const std::optional<QUuid> crown = firstInTabOrder(
        sessionManager()->sessions(), [](const Session &s) { return s.role() == SessionRole::orchestrator; });
    if (crown)
        revealSession(*crown);
    return crown.has_value();
}

void QRVNTerminalPane::newOrchestratorSession(const std::optional<QString> &agentID,
                                              const std::optional<QString> &worktreePath)
{
    SessionManager *manager = sessionManager();
    if (HostProjectLink *link = manager->hostLink()) {
        const std::optional<QUuid> hostCrown = firstInTabOrder(manager->sessions(), [](const Session &s) {
            return s.hostBinding() && s.role() == SessionRole::orchestrator;
        });
        if (hostCrown)
            revealSession(*hostCrown);
        else if (m_crownSteps.crownOnHost)
            m_crownSteps.crownOnHost(*link, agentID);
        else
            crownOnHost(*link, agentID);
        return;
    }
    if (manager->remoteProject()) {
        newRemoteSessionClicked();
        return;
    }

    AgentRegistry::ProviderRef agent;
    if (agentID) {
        agent = AgentRegistry::provider(*agentID);
    } else {
        InstalledAgentsCache &cache = m_installedAgents ? *m_installedAgents : InstalledAgentsCache::shared();
        const QList<AgentRegistry::ProviderRef> installed = cache.filter(AgentRegistry::crownable());
        if (!installed.isEmpty())
            agent = installed.first();
    }
    if (!agent || !agent->canBeCrowned()) {
        const QString line = QStringLiteral("no crownable agent for ") + agentID.value_or(QStringLiteral("(default)"));
        if (m_crownSteps.log)
            m_crownSteps.log(QStringLiteral("[Orchestration] ") + line);
        else
            SystemLog::write(SystemLog::Level::Info, QStringLiteral("Orchestration"), line);
        return;
    }

    if (revealCrownTab())
        return;
    // A second request while the first waits for its history or picker would start a
    // second crown when both answer.
    if (m_crownLaunchInFlight)
        return;

    QRVNWindowController *controller = QRVNWindowController::forWindow(window());
    // The past conversations offered are those held for the folder the crown will run in.
    const std::optional<QString> historyDir = worktreePath ? worktreePath : manager->projectDir();
    if (!historyDir || !controller) {
        launchCrown(agent, worktreePath, {}, std::nullopt, std::nullopt);
        return;
    }
    m_crownLaunchInFlight = true;
    const quint64 launch = ++m_crownLaunchGeneration;
    QPointer<QRVNTerminalPane> self(this);
    // A picker that is replaced, or whose window closes, destroys the completion uncalled:
    // the mark goes with its last copy, so the window can be crowned again.
    std::shared_ptr<void> mark(nullptr, [self, launch](void *) {
        if (self && self->m_crownLaunchGeneration == launch)
            self->m_crownLaunchInFlight = false;
    });
    CrownSessionFlow::Completion answered = [self, agent, worktreePath, launch,
                                             mark](std::optional<CrownSessionPickerChoice> choice) {
        if (!self || self->m_crownLaunchGeneration != launch)
            return;
        self->m_crownLaunchInFlight = false;
        self->crownPickerAnswered(agent, worktreePath, choice);
    };
    mark.reset();
    if (m_crownSteps.presentHistory)
        m_crownSteps.presentHistory(*agent, *historyDir, std::move(answered));
    else
        CrownSessionFlow::presentHistoryIfAny(*agent, *historyDir, *manager, *controller->crownSessionPicker(),
                                              std::move(answered));
}

void QRVNTerminalPane::crownPickerAnswered(std::shared_ptr<const AgentProvider> agent,
                                           const std::optional<QString> &worktreePath,
                                           const std::optional<CrownSessionPickerChoice> &choice)
{
    if (!choice)
        return;
    if (!choice->resume) {
        launchCrown(agent, worktreePath, {}, std::nullopt, std::nullopt);
        return;
    }
    const CrownSessionEntry &entry = *choice->resume;
    SessionManager *manager = sessionManager();
    for (const Session *session : manager->sessions()) {
        if (session->role() == SessionRole::orchestrator && session->agentSessionID() == entry.sessionID) {
            revealSession(session->id());
            return;
        }
    }
    if (!isSafeConversationID(entry.sessionID)) {
        CrownSessionFlow::presentResumeFailedAlert(*agent);
        return;
    }
    const std::optional<QSet<QString>> live =
        m_crownSteps.liveSessionIDs ? m_crownSteps.liveSessionIDs(*agent) : agent->liveSessionIDs();
    if (live && live->contains(entry.sessionID)) {
        CrownSessionFlow::presentConversationRunningAlert(*agent);
        return;
    }
    const QString workingDirectory = worktreePath ? *worktreePath : manager->projectDir().value_or(QString());
    if (!agent->hasResumableLog(entry.sessionID, entry.transcriptPath, workingDirectory, agent->sessionLogRoot())) {
        CrownSessionFlow::presentResumeFailedAlert(*agent);
        return;
    }
    launchCrown(agent, worktreePath, agent->resumeArguments(entry.sessionID), entry.sessionID, entry.transcriptPath);
}

void QRVNTerminalPane::launchCrown(std::shared_ptr<const AgentProvider> agent, const std::optional<QString> &worktreePath,
                                   const QStringList &launchArgs,
                                   const std::optional<QString> &knownAgentSessionID,
                                   const std::optional<QString> &knownTranscriptPath)
{
    // A crown may have arrived while the picker was open (restored, or made elsewhere).
    if (revealCrownTab())
        return;
    if (worktreePath) {
        // A crown in a worktree is named by the manager, like every session made there.
        createSessionStep(std::move(agent), SessionRole::orchestrator, std::nullopt, worktreePath, launchArgs,
                          knownAgentSessionID, knownTranscriptPath);
        return;
    }
    m_selectedFile.reset();
    SessionManager::CreateOptions options;
    options.name = QStringLiteral("orchestrator");
    options.launchArgs = launchArgs;
    options.role = SessionRole::orchestrator;
    options.knownAgentSessionID = knownAgentSessionID;
    options.knownTranscriptPath = knownTranscriptPath;
    sessionManager()->createSession(std::move(agent), options);
}
