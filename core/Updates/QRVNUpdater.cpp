#include "Updates/QRVNUpdater.h"

#include "Platform/NotInThisBuild.h"
#include "Platform/ReplaceableShared.h"
#include "Platform/BuildConstants.h"

QRVNUpdater::~QRVNUpdater() = default;

void QRVNUpdater::start()
{
    NotInThisBuild::logOnce(QStringLiteral("QRVNUpdater"));
}

void QRVNUpdater::checkForUpdates()
{
    NotInThisBuild::logOnce(QStringLiteral("QRVNUpdater"));
}

QString QRVNUpdater::currentVersion()
{
    return QString::fromUtf8(BuildConstants::version);
}

QRVNUpdater &QRVNUpdater::shared()
{
    return ReplaceableShared<QRVNUpdater>::get();
}

void QRVNUpdater::setShared(QRVNUpdater *replacement)
{
    ReplaceableShared<QRVNUpdater>::set(replacement);
}
