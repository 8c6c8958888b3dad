#include "CrownSessionFlow.h"

#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Watchers/ClaudeTranscriptLocator.h"
#include "CrownSessionJournal.h"
#include "Platform/DialogPresenter.h"
#include "Platform/MainQueue.h"

#include <QThreadPool>

void CrownSessionFlow::presentHistoryIfAny(const AgentProvider &agent, const QString &historyDir,
                                           Completion completion, Picker picker)
{
    // The worker thread holds its own reference: the caller's provider may go first.
    const AgentRegistry::ProviderRef provider = AgentRegistry::provider(agent.id());
    QThreadPool::globalInstance()->start([provider, historyDir, completion = std::move(completion),
                                          picker = std::move(picker)]() mutable {
        const auto journal = CrownSessionJournal::open(CrownSessionJournal::defaultPath());
        const QList<CrownSessionEntry> entries =
            CrownSessionHistoryBuilder::build(*provider, historyDir, *journal, ClaudeTranscriptLocator::projectsRoot())
                .value_or(QList<CrownSessionEntry>());
        MainQueue::async([entries, completion = std::move(completion), picker = std::move(picker)] {
            if (!entries.isEmpty() && picker)
                picker(entries, completion);
            else if (completion)
                completion(CrownSessionPickerChoice{});
        });
    });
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
