/*
 * Builds marker paths as folder, slash and upper-case UUID, choosing the folder by host mode at
 * each call.
 */
#include "Orchestration/OrchEvents.h"

#include "Host/HostMode.h"
#include "Platform/AtomicFile.h"
#include "ProductIdentity.h"


QString OrchEvents::eventsDirectory()
{
    return ProductIdentity::current().configDirPath()
           + (HostMode::isActive() ? QStringLiteral("/orch-events-host") : QStringLiteral("/orch-events"));
}

void OrchEvents::prepareDirectory()
{
    AtomicFile::makeDirs(eventsDirectory(), 0700);
}

// QUuid prints lower case, so without toUpper() the path would miss the marker on a case-sensitive
// file system.
QString OrchEvents::canonicalName(const QUuid &sessionID)
{
    return sessionID.toString(QUuid::WithoutBraces).toUpper();
}

QString OrchEvents::eventFilePath(const QUuid &sessionID)
{
    return eventsDirectory() + QLatin1Char('/') + canonicalName(sessionID);
}
