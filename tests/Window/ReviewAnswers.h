#pragma once
// Records what a review panel answers its caller, in order.

#include "QRVNDiffReviewPanel.h"

#include <QList>

struct ReviewAnswers
{
    QList<ReviewOutcome> got;
    QRVNDiffReviewPanel::Completion completion()
    {
        return [this](const ReviewOutcome &outcome) { got.append(outcome); };
    }
};
