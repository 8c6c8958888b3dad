#include "QRVNDashboard.h"

#include "Platform/NotInThisBuild.h"

QRVNDashboard::QRVNDashboard(QWidget *parent)
    : QWidget(parent)
{
    NotInThisBuild::logOnce(QStringLiteral("QRVNDashboard"));
    setVisible(false);
}

QRVNDashboard::~QRVNDashboard() = default;

#include "moc_QRVNDashboard.cpp"
