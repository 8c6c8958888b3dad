// The running version alone, apart from the updater itself: everything that states a
// version reads it, host mode included, without linking the update machinery.

#include "Updates/QRVNUpdater.h"

#include "Platform/BuildConstants.h"

QString QRVNUpdater::currentVersion()
{
    return QString::fromUtf8(BuildConstants::version);
}
