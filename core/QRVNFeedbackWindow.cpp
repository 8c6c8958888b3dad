#include "QRVNFeedbackWindow.h"

#include "Platform/NotInThisBuild.h"
#include "Platform/ReplaceableShared.h"

QRVNFeedbackWindow::~QRVNFeedbackWindow() = default;

void QRVNFeedbackWindow::present(SessionManager *)
{
    NotInThisBuild::logOnce(QStringLiteral("QRVNFeedbackWindow"));
}

QRVNFeedbackWindow &QRVNFeedbackWindow::shared()
{
    return ReplaceableShared<QRVNFeedbackWindow>::get();
}

void QRVNFeedbackWindow::setShared(QRVNFeedbackWindow *replacement)
{
    ReplaceableShared<QRVNFeedbackWindow>::set(replacement);
}
