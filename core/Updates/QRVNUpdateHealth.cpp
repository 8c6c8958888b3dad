#include "Updates/QRVNUpdateHealth.h"

#include "Platform/NotInThisBuild.h"
#include "Platform/ReplaceableShared.h"

QRVNUpdateHealth::~QRVNUpdateHealth() = default;

void QRVNUpdateHealth::recordLaunch(bool) {}

void QRVNUpdateHealth::offerRollbackIfBuildLooksBroken() {}

QRVNUpdateHealth &QRVNUpdateHealth::shared()
{
    return ReplaceableShared<QRVNUpdateHealth>::get();
}

void QRVNUpdateHealth::setShared(QRVNUpdateHealth *replacement)
{
    ReplaceableShared<QRVNUpdateHealth>::set(replacement);
}
