#include "QRVNProjectQuickStart.h"

#include "Platform/NotInThisBuild.h"

QRVNProjectQuickStart::QRVNProjectQuickStart(QWidget *parent)
    : QWidget(parent)
{
    NotInThisBuild::logOnce(QStringLiteral("QRVNProjectQuickStart"));
}

QRVNProjectQuickStart::~QRVNProjectQuickStart() = default;

#include "moc_QRVNProjectQuickStart.cpp"
