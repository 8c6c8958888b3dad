/*
 * Builds the list of past crown conversations on a pool thread, then returns to the main queue to
 * offer it. One overload hands the list to a callback, the other to the window's overlay together
 * with the sets of open and running conversations. With an empty list both skip the picker and
 * give the completion an empty choice, which means a new conversation. The two alerts at the end
 * stand apart from that path.
 */
#include "CrownSessionFlow.h"

#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Watchers/ClaudeTranscriptLocator.h"
#include "CrownSessionJournal.h"
#include "CrownSessionPickerOverlay.h"
#include "Platform/DialogPresenter.h"
#include "Platform/MainQueue.h"
#include "Session.h"
#include "SessionManager.h"

#include <QPointer>
#include <QThreadPool>

namespace {
// Off the main thread: touches the agent, the journal and the transcripts, nothing else.
QList<CrownSessionEntry> buildHistory(const AgentProvider &agent, const QString &historyDir)
{
    // The journal is opened afresh for each build. An agent that cannot supply a history ends up
    // as an empty list, so callers handle it like a project without past conversations.
    const auto journal = CrownSessionJournal::open(CrownSessionJournal::defaultPath());
    return CrownSessionHistoryBuilder::build(agent, historyDir, *journal, ClaudeTranscriptLocator::projectsRoot())
        .value_or(QList<CrownSessionEntry>());
}
}

void CrownSessionFlow::presentHistoryIfAny(const AgentProvider &agent, const QString &historyDir,
                                           Completion completion, Picker picker)
{
    // The worker thread holds its own reference: the caller's provider may go first.
    const AgentRegistry::ProviderRef provider = AgentRegistry::provider(agent.id());
    // The lambda is mutable so that both callbacks can be moved on to the main queue; captures of
    // a const lambda would be copied instead.
    QThreadPool::globalInstance()->start([provider, historyDir, completion = std::move(completion),
                                          picker = std::move(picker)]() mutable {
        const QList<CrownSessionEntry> entries = buildHistory(*provider, historyDir);
        MainQueue::async([entries, completion = std::move(completion), picker = std::move(picker)] {
            // An empty std::function throws when called, so both callbacks are tested first.
            // Entries without a picker therefore also lead to a new conversation.
            if (!entries.isEmpty() && picker)
                picker(entries, completion);
            else if (completion)
                completion(CrownSessionPickerChoice{});
        });
    });
}

void CrownSessionFlow::presentHistoryIfAny(const AgentProvider &agent, const QString &historyDir, SessionManager &sm,
                                           CrownSessionPickerOverlay &picker, Completion completion)
{
    const AgentRegistry::ProviderRef provider = AgentRegistry::provider(agent.id());
    // The worker only carries these pointers and never looks through them. They are tested back on
    // the main queue, where each reads as null if its object was destroyed during the build.
    QPointer<SessionManager> manager(&sm);
    QPointer<CrownSessionPickerOverlay> window(&picker);
    QThreadPool::globalInstance()->start([provider, historyDir, manager, window,
                                          completion = std::move(completion)]() mutable {
        // When the provider cannot tell which sessions are running, the set below stays empty and
        // no conversation is passed on as live.
        const QList<CrownSessionEntry> entries = buildHistory(*provider, historyDir);
        // Only worth its few seconds when there is a list to mark.
        const QSet<QString> live =
            entries.isEmpty() ? QSet<QString>() : provider->liveSessionIDs().value_or(QSet<QString>());
        MainQueue::async([entries, live, historyDir, manager, window, completion = std::move(completion)]() mutable {
            // Tested before the empty case, so a closed window does not start a new conversation
            // either.
            if (!window)
                return;
            if (entries.isEmpty()) {
                if (completion)
                    completion(CrownSessionPickerChoice{});
                return;
            }
            // Read now, not before the build: a crown tab opened meanwhile counts as open.
            const QSet<QString> open = manager ? openCrownConversations(*manager) : QSet<QString>();
            window->present(entries, open, live, historyDir, true, std::move(completion));
        });
    });
}

QSet<QString> CrownSessionFlow::openCrownConversations(const SessionManager &sm)
{
    QSet<QString> open;
    for (const Session *session : sm.sessions()) {
        // A crown tab that has no conversation id yet is left out, since there is nothing to match
        // against an entry.
        if (session->role() == SessionRole::orchestrator && session->agentSessionID())
            open.insert(*session->agentSessionID());
    }
    return open;
}

void CrownSessionFlow::presentConversationRunningAlert(const AgentProvider &agent)
{
    DialogPresenter::shared().runAlert(
        {QStringLiteral("This conversation is running"),
         agent.displayName() + QStringLiteral(" says this session is active right now — maybe in another window ") +
             QStringLiteral("or another app on this machine. Wait for it to finish, or pick a different conversation."),
         {QStringLiteral("OK")},
         DialogPresenter::Style::informational});
}

void CrownSessionFlow::presentResumeFailedAlert(const AgentProvider &agent)
{
    DialogPresenter::shared().runAlert(
        {QStringLiteral("Can't continue that conversation"),
         agent.displayName() + QStringLiteral(" no longer has this session — its log may have been cleared since ") +
             QStringLiteral("the list was shown. Pick a different conversation, or start a new one."),
         {QStringLiteral("OK")},
         DialogPresenter::Style::warning});
}
