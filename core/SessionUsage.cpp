// Session: what the agent reports of its usage, and switching its model or effort.

#include "Session.h"

#include "Agent/Catalog/ModelCatalog.h"
#include "Agent/Catalog/ModelIdentifierRules.h"
#include "Agent/Catalog/ShortModelName.h"
#include "Agent/Limits/ClaudeStatusLineRegistry.h"
#include "Agent/Limits/ClaudeStatusLineSnapshot.h"
#include "Agent/Limits/ClaudeStatusLineWatcher.h"
#include "Agent/Limits/UsageSnapshot.h"
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Watchers/LocalCommandReporting.h"
#include "Agent/Watchers/StallReporting.h"
#include "Agent/Watchers/UsageWatching.h"
#include "AuthStallCoordinator.h"
#include "CrownSessionJournal.h"
#include "Diagnostics/TerminalTrace.h"
#include "Orchestration/OrchestrationHosts.h"
#include "Orchestration/OrchestratorNotify.h"
#include "SessionOwner.h"

namespace {
// The status-line watcher stands below the sessions and cannot name them: they give it
// the way to the tab a document names, wherever that tab lives, as the process starts.
void applyStatusLineToSession(const QUuid &sessionID, const ClaudeStatusLineSnapshot &snapshot)
{
    if (const auto found = OrchestrationHosts::session(sessionID)) {
        Session *session = found->first;
        // A document names its transcript; a worker can write its own document, so the
        // path counts only inside that session's own transcript folder.
        ClaudeStatusLineSnapshot trusted = snapshot;
        trusted.transcriptPath = ClaudeStatusLineWatcher::sessionTranscriptPath(
            snapshot.transcriptPath, session->effectiveWorkingDirectory().value_or(QString()));
        session->applyStatusLine(trusted);
    }
}

const bool g_statusLineRouted = (ClaudeStatusLineWatcher::setSessionRoute(&applyStatusLineToSession), true);
}

void Session::applyStatusLine(const ClaudeStatusLineSnapshot &s)
{
    PTYTrace::statusFile(m_id, s.modelID, s.contextUsedPercent, s.costUSD);
    if (s.modelID)
        setModel(shortModelName(*s.modelID));
    // An absent effort clears it: the agent no longer reports one.
    m_effort = s.effort;
    if (s.contextUsedPercent)
        m_contextPercent = s.contextUsedPercent;
    if (s.contextTokens)
        m_contextTokens = s.contextTokens;
    if (s.contextWindowSize)
        m_contextWindowSize = s.contextWindowSize;
    if (s.costUSD)
        m_costUSD = s.costUSD;
    if (s.limits)
        m_limits = s.limits;
    adoptAgentSession(s.sessionID, s.transcriptPath);
    postChange(sessionUsageDidChange);
}

void Session::startUsageWatcher(const QString &directory, const std::optional<QString> &chosenConversation)
{
    QPointer<Session> self(this);
    const std::optional<QString> conversation = m_agentSessionID ? m_agentSessionID : chosenConversation;
    m_usageWatcher = m_agent->makeUsageWatcher(directory, m_id, conversation, m_agentTranscriptPath,
                                               [self](const UsageSnapshot &snapshot) {
                                                   if (self)
                                                       self->applyUsage(snapshot);
                                               });
    if (!m_usageWatcher)
        return;
    if (auto *local = dynamic_cast<LocalCommandReporting *>(m_usageWatcher.get())) {
        local->setOnLocalCommandOutput([self](std::optional<QDateTime> at) {
            if (self)
                self->noteLocalCommandOutput(at);
        });
    }
    if (auto *stalls = dynamic_cast<StallReporting *>(m_usageWatcher.get())) {
        stalls->setOnStall([self](const AgentStallDetector::Stall &stall) {
            if (!self)
                return;
            // The crown hears first; the coordinator then marks the tab and tells the owner.
            if (SessionOwner *manager = self->m_manager.data())
                manager->notifyOrchestrator(self, OrchestratorNotify::Event::stalled(stall.reason));
            if (self)
                AuthStallCoordinator::shared().report(stall, self);
        });
        stalls->setOnAlive([self] {
            if (self)
                AuthStallCoordinator::shared().reportAlive(self);
        });
        m_stateMonitor->setOnScreenRead([self](const QString &screen) {
            if (!self)
                return;
            if (auto *watcher = dynamic_cast<StallReporting *>(self->m_usageWatcher.get()))
                watcher->observeScreen(screen);
        });
    }
}

void Session::applyUsage(const UsageSnapshot &u)
{
    m_tokensIn = u.tokensIn;
    m_tokensOut = u.tokensOut;
    const std::shared_ptr<ClaudeStatusLineRegistry> registry = ClaudeStatusLineRegistry::shared();
    const bool statusLineWorks = registry->verdict(m_id).source == ClaudeUsageSource::statusLine;
    if (u.model) {
        if (m_agent->id() == QLatin1String("claude"))
            registry->noteModelReply(m_id);
        // A working status line owns a Claude Code session's model.
        if (!statusLineWorks)
            setModel(*u.model);
    }
    if (u.limits)
        m_limits = u.limits;
    if (u.contextPercent)
        m_contextPercent = u.contextPercent;
    // It owns the conversation too: the watcher stays on the transcript it started with,
    // and after a /clear or /resume inside the tab it would hand back the conversation
    // the owner left, which the next restore would then resume.
    if (!statusLineWorks || u.sessionID == m_agentSessionID)
        adoptAgentSession(u.sessionID, u.transcriptPath);
    postChange(sessionUsageDidChange);
}

void Session::adoptAgentSession(const std::optional<QString> &id, const std::optional<QString> &transcriptPath)
{
    if (id && id != m_agentSessionID) {
        m_agentSessionID = id;
        if (transcriptPath)
            m_agentTranscriptPath = transcriptPath;
        if (m_manager)
            m_manager->autosave(1.0);
        if (m_role == SessionRole::orchestrator) {
            if (const std::optional<QString> dir = effectiveWorkingDirectory()) {
                if (auto journal = CrownSessionJournal::open(CrownSessionJournal::defaultPath()))
                    journal->record(*id, *dir, QDateTime::currentDateTimeUtc());
            }
        }
        return;
    }
    if (transcriptPath && transcriptPath != m_agentTranscriptPath)
        m_agentTranscriptPath = transcriptPath;
}

void Session::switchModel(const QString &model)
{
    if (m_state == SessionState::exited || !ModelCatalog::shared().containsModel(model, *m_agent))
        return;
    // The catalog's file may still carry words that an older build took from a source
    // unchecked: only a plain model word is typed into the agent's prompt.
    if (!ModelIdentifierRules::isAcceptableModelID(model))
        return;
    sendText(QStringLiteral("/model ") + model, true);
    setModel(model);
    postChange(sessionUsageDidChange);
}

void Session::switchEffort(const QString &effort)
{
    if (m_state == SessionState::exited || !ModelCatalog::shared().containsEffort(effort, *m_agent))
        return;
    const std::optional<QString> command = m_agent->effortCommand(effort);
    if (!command)
        return;
    sendText(*command, true);
    m_effort = effort;
    postChange(sessionUsageDidChange);
}
