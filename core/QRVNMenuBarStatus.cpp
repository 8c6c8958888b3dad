#include "QRVNMenuBarStatus.h"

#include "Platform/NotInThisBuild.h"
#include "Platform/ReplaceableShared.h"

QRVNMenuBarStatus::~QRVNMenuBarStatus() = default;

void QRVNMenuBarStatus::start()
{
    NotInThisBuild::logOnce(QStringLiteral("QRVNMenuBarStatus"));
}

void QRVNMenuBarStatus::stop() {}

QRVNMenuBarStatus &QRVNMenuBarStatus::shared()
{
    return ReplaceableShared<QRVNMenuBarStatus>::get();
}

void QRVNMenuBarStatus::setShared(QRVNMenuBarStatus *replacement)
{
    ReplaceableShared<QRVNMenuBarStatus>::set(replacement);
}
