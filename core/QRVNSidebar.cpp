#include "QRVNSidebar.h"

#include "Platform/NotInThisBuild.h"

QRVNSidebar::QRVNSidebar(QWidget *parent)
    : QWidget(parent)
{
    NotInThisBuild::logOnce(QStringLiteral("QRVNSidebar"));
}

QRVNSidebar::~QRVNSidebar() = default;

#include "moc_QRVNSidebar.cpp"
