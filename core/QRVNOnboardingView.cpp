#include "QRVNOnboardingView.h"

#include "Platform/NotInThisBuild.h"

#include <QPushButton>

QRVNOnboardingView::QRVNOnboardingView(QWidget *parent)
    : QWidget(parent)
    , m_continueButton(new QPushButton(this))
{
    NotInThisBuild::logOnce(QStringLiteral("QRVNOnboardingView"));
    m_continueButton->setVisible(false);
    setVisible(false);
}

QRVNOnboardingView::~QRVNOnboardingView() = default;

void QRVNOnboardingView::present(const QString &buttonTitle)
{
    if (!isBuilt)
        return;
    m_continueButton->setText(buttonTitle);
    setVisible(true);
    raise();
    probeAndRender();
}

#include "moc_QRVNOnboardingView.cpp"
