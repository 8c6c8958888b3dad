#pragma once
// A window whose owner answers are the test's: the merge review and the yes-or-no
// question run the functions a test sets.

#include "CrownWindow.h"

#include <atomic>

class AnsweringHost : public RecordingHost
{
public:
    using Review = std::function<void(const QString &worktreePath, const QString &branch, const QString &root,
                                      std::function<void(const ReviewOutcome &)> completion)>;
    using Confirm = std::function<bool(const QString &title, const QString &message, const QString &confirmTitle)>;
    Review review;
    Confirm confirm;
    std::atomic<int> reviews{0};
    std::atomic<int> questions{0};

    void presentAgentMergeReview(const QString &worktreePath, const QString &branch, const QString &root,
                                 std::function<void(const ReviewOutcome &)> completion) override
    {
        ++reviews;
        if (review)
            review(worktreePath, branch, root, std::move(completion));
        else
            completion(ReviewOutcome::declined());
    }
    bool confirmOrchestratorAction(const QString &title, const QString &message, const QString &confirmTitle) override
    {
        ++questions;
        return confirm ? confirm(title, message, confirmTitle) : false;
    }
};

using ReviewWindow = BasicCrownWindow<AnsweringHost>;
