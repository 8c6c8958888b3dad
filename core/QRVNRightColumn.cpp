#include "QRVNRightColumn.h"

#include "Platform/NotInThisBuild.h"

QRVNRightColumn::QRVNRightColumn(QWidget *parent)
    : QWidget(parent)
{
    NotInThisBuild::logOnce(QStringLiteral("QRVNRightColumn"));
}

QRVNRightColumn::~QRVNRightColumn() = default;

#include "moc_QRVNRightColumn.cpp"
