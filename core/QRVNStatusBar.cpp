#include "QRVNStatusBar.h"

#include "Platform/NotInThisBuild.h"
#include "QRVNUsageStatusView.h"
#include "Theme.h"

#include <QHBoxLayout>

QRVNStatusBar::QRVNStatusBar(QWidget *parent)
    : QWidget(parent)
{
    NotInThisBuild::logOnce(QStringLiteral("QRVNStatusBar"));
    // The meters draw light text for this dark bar.
    QPalette dark = palette();
    dark.setColor(QPalette::Window, Theme::surface1());
    setPalette(dark);
    setAutoFillBackground(true);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 0, 8, 0);
    layout->setSpacing(0);
    m_usage = new QRVNUsageStatusView(this);
    layout->addWidget(m_usage, 1);
}

QRVNStatusBar::~QRVNStatusBar() = default;

#include "moc_QRVNStatusBar.cpp"
