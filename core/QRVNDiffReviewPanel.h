#pragma once
// The in-window review and merge overlay of a worker's branch, made hidden. This build
// has no review yet: it logs that once when made, and a review asked for fails with that
// text, so the crown hears that nobody reviewed the branch.

#include "Orchestration/ReviewOutcome.h"

#include <QWidget>

#include <functional>

class QRVNDiffReviewPanel : public QWidget
{
    Q_OBJECT
public:
    explicit QRVNDiffReviewPanel(QWidget *parent = nullptr);
    ~QRVNDiffReviewPanel() override;

    // onComplete is called exactly once.
    virtual void present(const QString &worktreePath, const QString &branch, const QString &repoRoot,
                         bool agentProposed, std::function<void(const ReviewOutcome &)> onComplete);
    // Declines a review still pending when the window closes.
    virtual void resolvePendingOnWindowClose() {}
};
