#pragma once
// Whatever owns sessions and answers a crown on the owner's behalf: a project window or a
// project of host mode. No widget type appears here, so host mode implements it too.

#include "Orchestration/ReviewOutcome.h"

#include <QString>

#include <functional>

class SessionManager;

class OrchestrationHost
{
public:
    virtual ~OrchestrationHost() = default;

    virtual SessionManager *sessionManager() const = 0;
    // Asks the owner to decide a crown's request to merge a worker's branch; completion is
    // called exactly once.
    virtual void presentAgentMergeReview(const QString &worktreePath, const QString &branch, const QString &repoRoot,
                                         std::function<void(const ReviewOutcome &)> completion) = 0;
    // Asks the owner a yes-or-no question and blocks the calling thread until it is
    // answered; true only for the confirming answer. Never call it on the main thread.
    virtual bool confirmOrchestratorAction(const QString &title, const QString &message,
                                           const QString &confirmTitle) = 0;
    // The same question, bound on the main thread into a call that needs nothing of this
    // host: the caller asks it later on its own thread, by when the host may be gone (its
    // window closed, its project closed on the host). The default keeps the host, for
    // hosts that outlive every caller.
    virtual std::function<bool()> orchestratorConfirmation(const QString &title, const QString &message,
                                                           const QString &confirmTitle)
    {
        return [this, title, message, confirmTitle] { return confirmOrchestratorAction(title, message, confirmTitle); };
    }
};
