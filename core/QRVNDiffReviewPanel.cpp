#include "QRVNDiffReviewPanel.h"

#include "Platform/NotInThisBuild.h"

QRVNDiffReviewPanel::QRVNDiffReviewPanel(QWidget *parent)
    : QWidget(parent)
{
    NotInThisBuild::logOnce(QStringLiteral("QRVNDiffReviewPanel"));
    setVisible(false);
}

QRVNDiffReviewPanel::~QRVNDiffReviewPanel() = default;

void QRVNDiffReviewPanel::present(const QString &, const QString &, const QString &, bool,
                                  std::function<void(const ReviewOutcome &)> onComplete)
{
    if (onComplete)
        onComplete(ReviewOutcome::failed(QStringLiteral("QRVNDiffReviewPanel is not available in this build")));
}

#include "moc_QRVNDiffReviewPanel.cpp"
