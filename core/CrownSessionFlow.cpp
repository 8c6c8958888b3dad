#include "CrownSessionFlow.h"

#include "Agent/Providers/AgentProvider.h"
#include "Platform/DialogPresenter.h"
#include "Platform/MainQueue.h"

void CrownSessionFlow::presentHistoryIfAny(const AgentProvider &, const QString &,
                                           std::function<void(std::optional<CrownSessionPickerChoice>)> completion)
{
    // No past conversations are listed in this build, which is the "nothing to pick"
    // case: a new conversation.
    MainQueue::async([completion = std::move(completion)] {
        if (completion)
            completion(CrownSessionPickerChoice{});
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
