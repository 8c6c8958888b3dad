#include "QRVNRestartCrownPanel.h"

#include "Platform/NotInThisBuild.h"

QRVNRestartCrownPanel::QRVNRestartCrownPanel(QWidget *parent)
    : QWidget(parent)
{
    NotInThisBuild::logOnce(QStringLiteral("QRVNRestartCrownPanel"));
    setVisible(false);
}

QRVNRestartCrownPanel::~QRVNRestartCrownPanel() = default;

#include "moc_QRVNRestartCrownPanel.cpp"
